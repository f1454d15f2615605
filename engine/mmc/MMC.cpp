#include "mmc/MMC.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "drive/SCSILib.h"
#include "mmc/SenseRules.h"

namespace kel {
namespace {

// A zero-filled request with its CDB template; the CDB length follows the operation code's group.
TSRB_ExecSCSICmd Request(uint8_t flags, void* buffer, uint32_t length, std::initializer_list<uint8_t> cdb) {
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = flags;
  srb.SRB_BufLen = length;
  srb.SRB_BufPointer = static_cast<uint8_t*>(buffer);
  std::copy(cdb.begin(), cdb.end(), srb.CDBByte);
  // The top three bits of the operation code give its group: READ(10), 28h, is group 1 and gets 10
  // bytes; BLANK, A1h, is group 5 and gets 12.
  uint8_t group = srb.CDBByte[0] >> 5;
  srb.SRB_CDBLen = group == 0 ? 6 : group == 5 ? 12 : 10;
  return srb;
}

bool Ok(TSCSIDevice& d, TSRB_ExecSCSICmd srb) { return ExecPatiently(d, srb) == SS_COMP; }
// For commands that may go on working after they are accepted: true here does not mean that the
// work is finished.
bool OkOrPending(TSCSIDevice& d, TSRB_ExecSCSICmd srb) {
  uint8_t s = ExecPatiently(d, srb);
  return s == SS_COMP || s == SS_PENDING;
}

uint8_t Hi(uint32_t v) { return uint8_t(v >> 8); }
uint8_t Lo(uint32_t v) { return uint8_t(v); }

}  // namespace

bool TestUnitReady(TSCSIDevice& d) { return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::TEST_UNIT_READY})); }

bool RezeroUnit(TSCSIDevice& d) { return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::REZERO_UNIT})); }

bool Inquiry(TSCSIDevice& d, uint8_t* buffer64) {
  return Ok(d, Request(SRB_DIR_IN, buffer64, 64, {op::INQUIRY, 0, 0, 0, 64}));
}

bool LoadMedium(TSCSIDevice& d, bool Immediate) {
  // Byte 4 carries LoEj (2) and Start (1): 3 loads the medium, while the 2 in EjectMedium ejects
  // it.
  return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::START_STOP_UNIT, uint8_t(Immediate), 0, 0, 3}));
}

bool EjectMedium(TSCSIDevice& d, bool Immediate) {
  return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::START_STOP_UNIT, uint8_t(Immediate), 0, 0, 2}));
}

bool LockMedium(TSCSIDevice& d) { return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::PREVENT_ALLOW, 0, 0, 0, 1})); }

bool UnlockMedium(TSCSIDevice& d) {
  return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::PREVENT_ALLOW, 0, 0, 0, 0}));
}

bool FormatUnit(TSCSIDevice& d, uint8_t byte1, const uint8_t* list, uint32_t length) {
  // The command block has no length field for the list; `length` only sizes the transfer, so the
  // list's own header has to agree with it.
  return OkOrPending(d, Request(SRB_DIR_OUT, const_cast<uint8_t*>(list), length, {op::FORMAT_UNIT, byte1}));
}

bool ReadTOC(TSCSIDevice& d, uint8_t format, uint8_t number, bool msf, uint8_t* buffer, uint8_t length) {
  return Ok(d, Request(SRB_DIR_IN, buffer, length,
                       {op::READ_TOC, uint8_t(msf ? 2 : 0), format, 0, 0, 0, number, 0, length}));
}

bool GetConfiguration(TSCSIDevice& d, void* buffer, uint16_t length, uint16_t feature) {
  // The 2 in byte 1 asks for the one feature named, not for the list starting at it.
  return Ok(d, Request(SRB_DIR_IN, buffer, length,
                       {op::GET_CONFIGURATION, 2, Hi(feature), Lo(feature), 0, 0, 0, Hi(length), Lo(length)}));
}

bool ReadDiscStructure(TSCSIDevice& d, uint8_t mediaType, uint8_t format, uint8_t* buffer, uint16_t length) {
  return Ok(d, Request(SRB_DIR_IN, buffer, length,
                       {op::READ_DISC_STRUCTURE, uint8_t(mediaType & 0x0F), 0, 0, 0, 0, 0, format, Hi(length),
                        Lo(length)}));
}

bool ReadDiscInformation(TSCSIDevice& d, void* buffer, uint16_t length) {
  return Ok(d, Request(SRB_DIR_IN, buffer, length,
                       {op::READ_DISC_INFORMATION, 0, 0, 0, 0, 0, 0, Hi(length), Lo(length)}));
}

bool ReadTrackInformation(TSCSIDevice& d, uint8_t track) {
  TTrackInformation& t = d.TrackInformation;
  // Byte 1 set to 1 makes the address a track number. On failure the structure is left without
  // byte swapping, so its fields are not to be used.
  if (!Ok(d, Request(SRB_DIR_IN, &t, sizeof t, {op::READ_TRACK_INFORMATION, 1, 0, 0, 0, track, 0, 0, 38})))
    return false;
  // The swaps are done in place, so they must run exactly once per reply.
  t.DataLength = SwapBE16(t.DataLength);
  for (uint32_t* f : {&t.TrackStartAddress, &t.NextWritableAddress, &t.FreeBlocks, &t.FixedPacketSize,
                      &t.TrackSize, &t.LastRecordedAddress})
    *f = SwapBE32(*f);
  return true;
}

bool ReadCapacity(TSCSIDevice& d, uint32_t& blocks) {
  uint8_t reply[8] = {};
  // Both fields must have come: a block length other than 2048 makes the count no count of blocks.
  if (!Ok(d, Request(SRB_DIR_IN, reply, sizeof reply, {op::READ_CAPACITY})) || d.LastTransferred < sizeof reply ||
      GetBE32(reply + 4) != uint32_t(kBlockSize))
    return false;
  // The drive reports the address of the last block, so 2295103 becomes a count of 2295104.
  // `blocks` keeps its old value when the call fails.
  blocks = GetBE32(reply) + 1;
  return true;
}

bool ReserveTrack(TSCSIDevice& d, uint32_t blocks) {
  return Ok(d, Request(SRB_DIR_NONE, nullptr, 0,
                       {op::RESERVE_TRACK, 0, 0, 0, 0, uint8_t(blocks >> 24), uint8_t(blocks >> 16),
                        uint8_t(blocks >> 8), uint8_t(blocks)}));
}

bool ModeSelect10(TSCSIDevice& d, uint8_t* buffer, uint16_t length) {
  return OkOrPending(d, Request(SRB_DIR_OUT, buffer, length,
                                {op::MODE_SELECT_10, 0x10, 0, 0, 0, 0, 0, Hi(length), Lo(length)}));
}

bool ModeSense10(TSCSIDevice& d, uint8_t* buffer, uint16_t length, uint8_t page, bool defaults) {
  // The top two bits of byte 2 choose which values come back; 80h asks for the defaults, so page
  // 2Ah is requested as AAh.
  return OkOrPending(d, Request(SRB_DIR_IN, buffer, length,
                                {op::MODE_SENSE_10, 0, uint8_t(page | (defaults ? 0x80 : 0)), 0, 0, 0, 0,
                                 Hi(length), Lo(length)}));
}

bool CloseTrackSession(TSCSIDevice& d, bool Immed, uint8_t function, uint8_t number) {
  return OkOrPending(d, Request(SRB_DIR_NONE, nullptr, 0,
                                {op::CLOSE_TRACK_SESSION, uint8_t(Immed), function, 0, 0, number}));
}

bool CloseTrackOrSession(TSCSIDevice& d, bool CloseTrack, bool Immed, uint8_t number) {
  // Function 1 closes a track and 2 a session. Unlike CloseTrackSession, a pending status counts
  // as failure here.
  return Ok(d, Request(SRB_DIR_NONE, nullptr, 0,
                       {op::CLOSE_TRACK_SESSION, uint8_t(Immed), uint8_t(CloseTrack ? 1 : 2), 0, 0, number}));
}

bool ReadBufferCapacity(TSCSIDevice& d) {
  // The reply goes through the device's shared tmpBuffer, so anything a caller still needs there
  // is overwritten.
  if (!Ok(d, Request(SRB_DIR_IN, d.tmpBuffer, 32, {op::READ_BUFFER_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 32})))
    return false;
  d.DeviceBufferSize = GetBE32(d.tmpBuffer + 4);
  d.DeviceBufferPosition = GetBE32(d.tmpBuffer + 8);
  return true;
}

bool SynchronizeCache(TSCSIDevice& d, bool Immed) {
  // The immediate flag is bit 1 in this command, not bit 0 as in START STOP UNIT.
  return OkOrPending(d, Request(SRB_DIR_NONE, nullptr, 0, {op::SYNCHRONIZE_CACHE, uint8_t(Immed ? 2 : 0)}));
}

bool Blank(TSCSIDevice& d, bool minimal) {
  return OkOrPending(d, Request(SRB_DIR_NONE, nullptr, 0, {op::BLANK, uint8_t(0x10 | (minimal ? 1 : 0))}));
}

bool SetStreaming(TSCSIDevice& d, const uint8_t* descriptor28) {
  return Ok(d, Request(SRB_DIR_OUT, const_cast<uint8_t*>(descriptor28), 28,
                       {op::SET_STREAMING, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28}));
}

bool SetCDSpeed(TSCSIDevice& d, uint16_t readSpeed, uint16_t writeSpeed) {
  // 0 stands for no limit: FFFFh asks the drive for its highest speed.
  uint16_t r = readSpeed ? readSpeed : 0xFFFF, w = writeSpeed ? writeSpeed : 0xFFFF;
  return Ok(d, Request(SRB_DIR_NONE, nullptr, 0, {op::SET_CD_SPEED, 1, Hi(r), Lo(r), Hi(w), Lo(w)}));
}

bool SendDVDStructure(TSCSIDevice& d, uint8_t format, const uint8_t* list, uint16_t length) {
  return Ok(d, Request(SRB_DIR_OUT, const_cast<uint8_t*>(list), length,
                       {op::SEND_DVD_STRUCTURE, 0, 0, 0, 0, 0, 0, format, Hi(length), Lo(length)}));
}

void MakePerformanceDescriptor(uint32_t endLBA, uint32_t readSize, uint32_t writeSize, uint8_t out[28]) {
  // Clearing first leaves the flags and the start address at 0, so the descriptor covers the range
  // from block 0 to `endLBA`. Each size is paired with a time of 1000 ms, which makes it an amount
  // per second.
  std::memset(out, 0, 28);
  PutBE32(out + 8, endLBA);
  PutBE32(out + 12, readSize);
  PutBE32(out + 16, 1000);
  PutBE32(out + 20, writeSize);
  PutBE32(out + 24, 1000);
}

// The time stamp is the 14 characters "YYYYMMDDhhmmss" of the UTC time, as MMC's time stamp
// descriptor spells dates.
void MakeTimestampStructure(const SYSTEMTIME& utc, uint8_t out[22]) {
  std::memset(out, 0, 22);
  // The length field does not count its own two bytes: 22 - 2 = 20, or 14h.
  PutBE16(out, 0x0014);
  char text[15];
  // The remainders hold each field to its width, so the text is 14 characters plus the terminator,
  // which is not copied.
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", unsigned(utc.wYear % 10000), unsigned(utc.wMonth % 100),
                unsigned(utc.wDay % 100), unsigned(utc.wHour % 100), unsigned(utc.wMinute % 100),
                unsigned(utc.wSecond % 100));
  std::memcpy(out + 8, text, 14);
}

// ---- Block transfers ------------------------------------------------------------------------------

namespace {

TSRB_ExecSCSICmd TransferRequest(uint8_t opcode, uint8_t flags, uint32_t LBA, uint16_t Count,
                                 const void* Buffer, uint32_t Bytes) {
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = flags;
  srb.SRB_BufLen = Bytes;
  srb.SRB_BufPointer = static_cast<uint8_t*>(const_cast<void*>(Buffer));
  srb.SRB_CDBLen = 10;
  srb.CDBByte[0] = opcode;
  PutBE32(srb.CDBByte + 2, LBA);
  PutBE16(srb.CDBByte + 7, Count);
  return srb;
}

uint16_t AverageSpeed(double bytes, double totalMs) {
  // The unit is 1024 bytes per second: 4194304 bytes in 2000 ms give 4096 / 2 = 2048. No elapsed
  // time gives 0, and the cap keeps the value within 16 bits.
  return totalMs / 1000 > 0 ? uint16_t(std::min(65535.0, std::round((bytes / 1024) / (totalMs / 1000)))) : 0;
}


// The bookkeeping fields of one direction.
struct TransferFields {
  uint8_t opcode, flags;
  double TSCSIDevice::*start;
  double TSCSIDevice::*stop;
  double TSCSIDevice::*total;
  double TSCSIDevice::*size;
  uint8_t TSCSIDevice::*counter;
  uint16_t TSCSIDevice::*average;
  bool TSCSIDevice::*seeded;
  uint16_t TModePage2A::*current;
  bool sampleBeforeStop;  // a write's sample is taken before its closing tick, a read's after
};

constexpr TransferFields kRead{op::READ_10, SRB_DIR_IN, &TSCSIDevice::bmRStart, &TSCSIDevice::bmRStop,
                               &TSCSIDevice::bmRTotal, &TSCSIDevice::bmRSize, &TSCSIDevice::bmRCounter,
                               &TSCSIDevice::bmAvgReadSpeed, &TSCSIDevice::bmRSeeded, &TModePage2A::CurReadSpeed,
                               false};
constexpr TransferFields kWrite{op::WRITE_10, SRB_DIR_OUT, &TSCSIDevice::bmWStart, &TSCSIDevice::bmWStop,
                                &TSCSIDevice::bmWTotal, &TSCSIDevice::bmWSize, &TSCSIDevice::bmWCounter,
                                &TSCSIDevice::bmAvgWriteSpeed, &TSCSIDevice::bmWSeeded, &TModePage2A::CurWriteSpeed,
                                true};

// Before the first transfer of a selection the average starts at the drive's current speed; it
// is asked once, not before every transfer while the average is still 0.
bool Transfer(TSCSIDevice& d, const TransferFields& f, uint32_t LBA, uint16_t Count, const void* Buffer,
              uint32_t Bytes) {
  d.*f.start = platform::GetTickCount();
  if (d.*f.average == 0 && !(d.*f.seeded)) {
    // Set before asking, so a drive that reports speed 0 is not asked again.
    d.*f.seeded = true;
    ReadCapabilities(d);
    d.*f.average = d.ModePage2A.*f.current;
  }
  // Started after the capability query, so the ring sample leaves that query out, while the total,
  // counted from `start`, includes it.
  uint64_t t0 = platform::QueryPerformanceCounter();
  TSRB_ExecSCSICmd srb = TransferRequest(f.opcode, f.flags, LBA, Count, Buffer, Bytes);
  d.*f.size += Bytes;
  bool ok = ExecPatiently(d, srb) == SS_COMP;
  auto sample = [&] { AddTransferSample(d, int64_t(platform::QueryPerformanceCounter() - t0), Bytes); };
  if (f.sampleBeforeStop) sample();
  d.*f.stop = platform::GetTickCount();
  d.*f.total += d.*f.stop - d.*f.start;
  // This replaces the seeded speed. While the total is still 0 ms the average falls back to 0, and
  // the seeded flag is what stops another query then.
  d.*f.average = AverageSpeed(d.*f.size, d.*f.total);
  ++(d.*f.counter);
  if (!f.sampleBeforeStop) sample();
  return ok;
}

}  // namespace

bool Read10(TSCSIDevice& d, uint32_t LBA, uint16_t Count, void* Buffer) {
  // `Buffer` must hold Count * 2048 bytes; widening before the multiplication keeps the product
  // unsigned, at most 134215680.
  return Transfer(d, kRead, LBA, Count, Buffer, uint32_t(Count) * 2048);
}

bool Write10(TSCSIDevice& d, uint32_t LBA, uint16_t Count, const void* Buffer, uint32_t Bytes) {
  return Transfer(d, kWrite, LBA, Count, Buffer, Bytes);
}

void ResetTransferSamples(TSCSIDevice& d) {
  std::fill(std::begin(d.qTime), std::end(d.qTime), 0);
  std::fill(std::begin(d.qBytes), std::end(d.qBytes), 0);
  d.qIndex = 0;
  // Milliseconds per counter tick: a 10 MHz counter gives 0.0001.
  d.QPFreq = 1000.0 / double(platform::QueryPerformanceFrequency());
}

void AddTransferSample(TSCSIDevice& d, int64_t Ticks, int64_t Bytes) {
  // The index may rest one past the last slot after a call; it wraps here, on the next one, and
  // the oldest sample is then overwritten.
  if (d.qIndex >= kSampleSlots || d.qIndex < 0) d.qIndex = 0;
  d.qTime[d.qIndex] = Ticks;
  d.qBytes[d.qIndex] = Bytes;
  ++d.qIndex;
}

uint32_t CurrentTransferRate(const TSCSIDevice& d) {
  int64_t ticks = 0, bytes = 0;
  // Slots not yet filled add 0 to both sums, so a partly filled ring still gives a true rate. Time
  // between transfers is not counted.
  for (int i = 0; i < kSampleSlots; ++i) {
    ticks += d.qTime[i];
    bytes += d.qBytes[i];
  }
  double ms = double(ticks) * d.QPFreq;
  if (ms <= 0 || bytes == 0) return 0;
  // 1048576 bytes in 100 ms give 10485760. The cap comes before the cast because converting a
  // double too large for the type is undefined.
  return uint32_t(std::min(4294967295.0, std::ceil(double(bytes) / ms * 1000)));
}

}  // namespace kel
