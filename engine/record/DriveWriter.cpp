#include "record/DriveWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "check/BlockSource.h"
#include "check/VolumeUse.h"
#include "drive/SCSILib.h"
#include "iso/ISO9660.h"
#include "mmc/MMC.h"
#include "udf/UDFBridge.h"

namespace kel {
namespace {

// A next writable address of exactly 1000 is taken as that of a blank disc: the session starts
// at block 0.
constexpr uint32_t kBlankDiscAddress = 1000;
// An answer of READ BUFFER CAPACITY that leaves this sense behind is not to be trusted.
constexpr uint8_t kRecordedEntityNotFound = 0x14;

bool IsOneOf(TMedium m, std::initializer_list<TMedium> set) {
  return std::find(set.begin(), set.end(), m) != set.end();
}

// Overwritable media report one session however often they were recorded: a new session goes
// behind the volume already there (ExistingVolumeSize), and the volume grows over both.
bool GrowsVolume(TMedium m) { return IsOneOf(m, {mtDVDPLUSRW, mtDVDRAM, mtBDRE, mtDVDRWRO}); }

// Media whose drives can simulate a recording: MMC gives only these a Test Write bit. A drive
// ignores the bit on the others and would record for real.
bool Simulates(TMedium m) { return IsOneOf(m, {mtCDR, mtCDRW, mtDVDR, mtDVDRWSR}); }

// Media whose session can be closed for good through the multi-session field of the write
// parameters.
bool ClosesByWriteParameters(TMedium m) { return IsOneOf(m, {mtDVDPLUSR, mtDVDR, mtDVDRWSR}); }

// Media whose start is rewritten, so that readers, which look at block 0 (and 256 for UDF), find
// the newest session. BD-RE belongs here as much as the others; a sequential DVD-RW cannot be
// written behind its next writable address.
bool RewritesStart(TMedium m) { return IsOneOf(m, {mtDVDRAM, mtDVDRWRO, mtDVDPLUSRW, mtBDRE}); }

bool Streams(TMedium m) {
  return IsOneOf(m, {mtDVDR, mtDVDRWRO, mtDVDRWSR, mtDVDPLUSRW, mtDVDPLUSR, mtDVDPLUSRDL, mtBDRSR, mtBDRRR, mtBDRE,
                     mtHDDVDR, mtHDDVDRAM});
}

bool WriteOnce(TMedium m) {
  return IsOneOf(m, {mtCDR, mtDVDR, mtDVDPLUSR, mtDVDPLUSRDL, mtBDRSR, mtBDRRR, mtHDDVDR, mtDDCDR});
}

bool ReadDiscInformation42(TSCSIDevice& d, void* into) { return ReadDiscInformation(d, into, 42); }

bool HoldsNothing(TSCSIDevice& d) {
  return ReadDiscInformation(d, &d.DiscInformation, 64) && (d.DiscInformation.info & 3) == 0;
}

// The medium as users know it.
const char* Spelled(TMedium m) {
  static const char* const kNames[kMediumCount] = {
      "an unknown medium", "a CD-ROM", "a CD-R", "a CD-RW", "a DVD-ROM", "a DVD-R", "a DVD-RAM", "a DVD-RW",
      "a DVD-RW (restricted overwrite)", "a DVD-RW", "a DVD+RW", "a DVD+R", "a DVD+R DL", "a BD-ROM", "a BD-R",
      "a BD-R", "a BD-RE", "an HD DVD-ROM", "an HD DVD-R", "an HD DVD-RAM", "a DDCD-ROM", "a DDCD-R", "a DDCD-RW"};
  return unsigned(m) < unsigned(kMediumCount) ? kNames[m] : kNames[0];
}

bool Refuse(TCDFiles& cd, const std::string& why) { return Describe(cd, why + "; nothing was written"); }

// Refuses a run whose medium the drive did not show. Where the drive's own answer says why (no
// medium, still at work) that answer, which DeviceError keeps, is the error, as for a run it
// failed; otherwise a text says what the drive would not tell.
bool RefuseUntold(TCDFiles& cd, TSCSIDevice& d) {
  auto answered = [&] {
    cd.ErrorNumber = kErrorNone;
    return false;
  };
  if (d.PatienceSpent) {
    if (d.LastSenseInfo.AddSenseCode != 0) return answered();
    return Refuse(cd, "the drive stayed busy and did not tell which medium it holds");
  }
  if (MediumAbsent(d)) return answered();
  if (d.LastWinError != 0) return Refuse(cd, "the drive does not answer (" + TransportProblem(d) + ")");
  if (d.ProfileRefused)
    return Refuse(cd, "the drive did not tell which medium it holds: it refused GET CONFIGURATION, and neither an "
                      "ATIP nor a DVD or BD structure showed the kind");
  uint16_t profile = d.ConfigHeader.CurrentProfile;
  if (profile == 0) return Refuse(cd, "the drive does not know the medium it holds");
  char text[80];
  std::snprintf(text, sizeof text, "the drive reports a medium of profile %04Xh, which is not recorded here", profile);
  return Refuse(cd, text);
}

// What a run may do with the medium in the drive; false after saying why not. A medium is
// recorded only as a kind it was shown to be: the sequence follows the kind.
bool MayRecord(TCDFiles& cd, TSCSIDevice& d, bool image) {
  if (ReadsOnly(d)) return Refuse(cd, "the drive cannot record: it only reads media");
  if (d.Medium == mtUNKNOWN) return RefuseUntold(cd, d);
  if (d.Medium == mtDVDRW)
    return Refuse(cd, "the drive did not tell whether the DVD-RW records sequentially or in restricted overwrite");
  std::string medium = Spelled(d.Medium);
  if (d.TestWrite && !Simulates(d.Medium))
    return Refuse(cd, "a test write is not possible on " + medium +
                          ": drives simulate recording only on CD-R, CD-RW, DVD-R and sequential DVD-RW and "
                          "would record this medium for real");
  if (image && !GrowsVolume(d.Medium) && !HoldsNothing(d))
    return Refuse(cd, "an image file starts at block 0, so it goes only to a blank disc or to an overwritable "
                      "one, and this is " + medium + " that already holds data or is closed");
  return true;
}

// The drive taken for the run, then the medium in it, asked with the patience of the run to come:
// the run that may record it, or nothing. The medium is asked only once no other program can
// change it.
std::unique_ptr<TDriveTarget> ReadyToRecord(TCDFiles& cd, TSCSIDevice& d, bool image) {
  auto target = std::make_unique<TDriveTarget>(cd, d);
  if (!target->Held()) {
    Refuse(cd, DriveInUseText(d));
    return nullptr;
  }
  d.Medium = DiscIs(d);
  if (!MayRecord(cd, d, image)) return nullptr;
  return target;
}

SYSTEMTIME UtcNow() { return platform::FileTimeToSystemTime(platform::GetSystemTimeAsFileTime()); }

}  // namespace

// ---- Run start ------------------------------------------------------------------------------------

bool TDriveTarget::MayStart() {
  m_ = d_.Medium;
  return GrowsVolume(m_) ? MayGrowVolume() : CloseOpenSession();
}

// Readers find a volume by its descriptors from block 16 (and, with UDF, the anchor at block 256),
// so those are the blocks of the earlier volume that the new one rewrites: only where the earlier
// one keeps no data. The set cannot move, as readers look nowhere else, so an append that needs a
// block holding data is refused.
bool TDriveTarget::MayGrowVolume() {
  uint32_t volume = ExistingVolumeSize(d_);
  if (volume == 0) return true;
  TDriveSource source(d_);
  oldSetEnd_ = DescriptorSetEnd(source);
  uint32_t end = VolumeDescriptorSetEnd(cd_);
  std::vector<uint32_t> blocks;
  for (uint32_t b = kFirstVolumeDescriptor; b < end; ++b) blocks.push_back(b);
  bool anchor = cd_.UDFBridge && volume > kUdfAnchor;
  if (anchor) blocks.push_back(kUdfAnchor);
  TKeptBlock kept;
  if (!FindKeptBlock(source, volume, blocks, kept)) return true;
  std::string where = "the new volume's descriptors go to blocks 16 to " + std::to_string(end - 1) +
                      (anchor ? " and 256" : "") + " of the disc, but ";
  std::string block = std::to_string(kept.block);
  if (kept.what.empty())
    return Refuse(cd_, where + "parts of the earlier volume cannot be read, and block " + block + " may hold their data");
  return Refuse(cd_, where + "block " + block + " holds data of " + platform::WideToAnsi(kept.what) + " of the earlier volume");
}

// A session an earlier run began and did not close would take the new one's blocks into it, where
// readers never look: it is closed first, the disc left open, and the new session goes behind it.
bool TDriveTarget::CloseOpenSession() {
  TOpenSession open;
  if (!OpenSessionOnDisc(d_, open)) return true;
  std::string which = "the disc holds session " + std::to_string(open.number) + " (from block " +
                      std::to_string(open.start) + ", " + std::to_string(open.recorded) +
                      " blocks recorded), which an earlier recording began and did not close";
  if (d_.TestWrite) return Refuse(cd_, which + "; only a real recording closes it, and a test write changes nothing");
  q_ = SessionsOnDisc(d_);
  SetWriteParameters(d_, false, d_.BurnProof, m_, ClosesByWriteParameters(m_));
  bool closed = CloseByMedium(false) && !syncFailed_ && AwaitDiscInformation();
  // What the close went through is no outcome of the run to come.
  failure_.Reset();
  syncFailed_ = false;
  if (closed && !OpenSessionOnDisc(d_, open)) return true;
  return Refuse(cd_, which + ", and the drive did not close it");
}

void TDriveTarget::SetUp(TCDFiles& cd) {
  m_ = d_.Medium;
  ResetTransferSamples(d_);
  if (cd.BurnISOImage) return;
  SetWriteParameters(d_, d_.TestWrite, d_.BurnProof, m_, false);
  // The quick format (15h) would lose what a sequential DVD-RW holds: only one known to be blank
  // is formatted, and none whose session is to be closed for good, which needs sequential
  // recording. Growing the last session (13h) keeps the data. A test write formats nothing: a
  // drive formats for real.
  bool blank = HoldsNothing(d_);
  bool formats = !d_.TestWrite && ((m_ == mtDVDRWSR && !d_.FinalizeDisc && blank) || m_ == mtDVDRWRO);
  if (formats && m_ == mtDVDRWSR && !FormatUnit(d_, kFormatUnitByte1, kFormatDVDRWSequential, 12))
    FormatUnit(d_, kFormatUnitByte1, kFormatDVDRWSequentialRetry, 12);
  if (formats && m_ == mtDVDRWRO) FormatUnit(d_, kFormatUnitByte1, kFormatDVDRWRestricted, 12);
  if (formats) {
    WaitWhileInProgress(d_, [&] { return ReadDiscInformation42(d_, &d_.BGFDI); });
    // A format may have changed the recording mode, and the sequence follows the medium as it is.
    m_ = d_.Medium = DiscIs(d_);
  }
  cd.VDImageSize = 0;
  if (GrowsVolume(m_)) {
    cd.FirstWritableSector = cd.VDImageSize = ExistingVolumeSize(d_);
  } else if (ReadTrackInformation(d_, uint8_t(LastTrackInLastSession(d_)))) {
    uint32_t nwa = d_.TrackInformation.NextWritableAddress;
    cd.FirstWritableSector = nwa == kBlankDiscAddress ? 0 : nwa;
  } else if (ReadTrackInformation(d_, 1)) {
    cd.FirstWritableSector = d_.TrackInformation.TrackStartAddress;
  }
}

// ---- Writer start ---------------------------------------------------------------------------------

void TDriveTarget::Start() {
  started_ = true;
  d_.DeviceBufferPosition = d_.DeviceBufferSize = 0;
  SYSTEMTIME utc = UtcNow();
  SynchronizeCache(d_, false);
  RezeroUnit(d_);
  SetWriteParameters(d_, d_.TestWrite, d_.BurnProof, m_, false);
  ReadDiscInformation(d_, &d_.DiscInformation, 64);
  if (ReadBufferCapacity(d_) && d_.LastSenseInfo.AddSenseCode == kRecordedEntityNotFound) polling_ = false;
  p_ = cd_.BurnISOImage ? 0 : cd_.FirstWritableSector;
  SetWriteParameters(d_, d_.TestWrite, d_.BurnProof, m_, ClosesByWriteParameters(m_) && !d_.FinalizeDisc);
  SetCDSpeed(d_, d_.ReadSpeed, d_.WriteSpeed);
  if (Streams(m_)) {
    uint16_t write = WriteSpeed(d_), read = ReadSpeed(d_);
    if (!ReadTrackInformation(d_, uint8_t(LastTrackInLastSession(d_))))
      d_.TrackInformation.TrackSize = cd_.TotalImageSize + p_;
    uint8_t descriptor[28];
    MakePerformanceDescriptor(d_.TrackInformation.TrackSize, read, write, descriptor);
    SetStreaming(d_, descriptor);
  }
  q_ = SessionsOnDisc(d_);
  if (m_ == mtDVDR) {
    uint8_t stamp[22];
    MakeTimestampStructure(utc, stamp);
    SendDVDStructure(d_, 0x0F, stamp, sizeof stamp);
    ReserveTrack(d_, cd_.TotalImageSize);
  }
  // The handle stays open while streaming.
  d_.CloseFH = false;
}

// ---- Writing --------------------------------------------------------------------------------------

bool TDriveTarget::Write(const uint8_t* data, uint32_t size) {
  uint32_t blocks = size / kBlockSize;
  bool written = false;
  if (std::exchange(firstPacket_, false) && RewritesStart(m_)) {
    HoldDescriptors(data, size);
    // A session at block 0 goes through the start rules, which also format an unformatted DVD+RW;
    // its descriptor set stays zero until the end.
    if (p_ == 0) {
      std::vector<uint8_t> start(data, data + size);
      std::fill_n(start.begin() + kFirstVolumeDescriptor * kBlockSize, descriptors_.size(), 0);
      if (!RewriteStart(start.data(), size)) return false;
      written = true;
    }
  }
  if (!written && !WriteWithRetries(p_, data, size, false)) return false;
  PollBuffer();
  p_ += blocks;
  written_ += blocks;
  return true;
}

// On an overwritable medium the new volume becomes visible with its descriptor set at block 16:
// that is kept aside and written last. Over an earlier volume the blocks of its set that the new
// one does not take are cleared with it, so that no reader finds the rest of the old set behind
// the new one.
void TDriveTarget::HoldDescriptors(const uint8_t* data, uint32_t size) {
  uint32_t blocks = size / kBlockSize;
  TMemorySource packet(data, 0, blocks);
  uint32_t end = DescriptorSetEnd(packet, std::min(blocks, kDescriptorAreaEnd));
  uint32_t hold = p_ > 0 ? std::max(end, oldSetEnd_) : end;
  if (hold <= kFirstVolumeDescriptor) return;
  descriptors_.assign(size_t(hold - kFirstVolumeDescriptor) * kBlockSize, 0);
  std::copy(data + kFirstVolumeDescriptor * kBlockSize, data + end * kBlockSize, descriptors_.begin());
}

bool TDriveTarget::WriteWithRetries(uint32_t lba, const uint8_t* data, uint32_t size, bool firstPacket) {
  std::span<const TSenseRule> rules = firstPacket ? kFirstPacketRules : kStreamRules;
  bool formatTried = false;
  for (uint32_t tries = 1;; ++tries) {
    if (Write10(d_, lba, uint16_t(size / kBlockSize), data, size)) return true;
    // A command the transport could not deliver finds no drive to wait for.
    bool delivered = d_.LastWinError == 0;
    const TSenseRule* rule = delivered ? FindRecovery(rules, d_, tries, m_ == mtDVDPLUSRW && !formatTried) : nullptr;
    if (!rule) return failure_.Keep();
    if (rule->recovery == TRecovery::FormatAndRetry) {
      formatTried = true;
      FormatUnformattedDVDPlusRW();
    }
    platform::Sleep(rule->sleepMs);
  }
}

bool TDriveTarget::RewriteStart(const uint8_t* data, uint32_t size) {
  Sync(false);
  if (!WriteWithRetries(0, data, size, true)) return false;
  Sync(false);
  return true;
}

// Once every other block of the session is on the medium and the drive has flushed its cache, the
// blocks that make it visible: until then readers find what the medium held before, so a run that
// fails anywhere leaves the earlier volume whole. Over an earlier volume its own descriptor set is
// replaced first; what follows it may hold its path tables and folders, which are written over only
// once no descriptor is left to lead to them. A UDF reader finds the volume through the anchor at
// block 256, which points at the new session when that block lies in the earlier volume.
bool TDriveTarget::Commit() {
  bool anchor = cd_.UDFBridge && !cd_.BurnISOImage && cd_.FirstWritableSector > kUdfAnchor;
  uint32_t blocks = uint32_t(descriptors_.size() / kBlockSize);
  uint32_t first = oldSetEnd_ > kFirstVolumeDescriptor ? std::min(oldSetEnd_ - kFirstVolumeDescriptor, blocks) : blocks;
  auto write = [&](uint32_t from, uint32_t count) {
    return WriteWithRetries(kFirstVolumeDescriptor + from, descriptors_.data() + size_t(from) * kBlockSize,
                            count * kBlockSize, false);
  };
  auto flushed = [&] {
    Sync(false);
    return !syncFailed_;
  };
  if (blocks == 0 && !anchor) return true;
  if (!flushed() || (first > 0 && !write(0, first))) return false;
  if (first == blocks && !anchor) return true;
  if (!flushed()) return false;
  if (anchor) {
    alignas(16) uint8_t block[kBlockSize];
    WriteAnchorAt(cd_, kUdfAnchor, block);
    if (!WriteWithRetries(kUdfAnchor, block, kBlockSize, false)) return false;
  }
  return first == blocks || write(first, blocks - first);
}

void TDriveTarget::FormatUnformattedDVDPlusRW() {
  if (FormatUnit(d_, kFormatUnitByte1, kFormatDVDPlusRW, 12))
    WaitWhileInProgress(d_, [&] { return ReadDiscInformation42(d_, d_.tmpBuffer); });
}

// The drive buffer is read after the third packet and then after every sixth.
void TDriveTarget::PollBuffer() {
  if (--bufferPoll_ >= 0) return;
  if (polling_) ReadBufferCapacity(d_);
  bufferPoll_ = 5;
}

// ---- Closing --------------------------------------------------------------------------------------

bool TDriveTarget::Close() {
  bool ok = CloseSequence();
  failure_.Settle();
  patience_.End();
  // Given back after the last command, so that the system finds the medium as it is now.
  access_.Release();
  return ok;
}

bool TDriveTarget::CloseSequence() {
  d_.CloseFH = true;
  // A run stopped before the writer started has written nothing: the medium is left as it was.
  if (!started_) return true;
  d_.DeviceBufferPosition = d_.DeviceBufferSize = 0;
  // Only a session written whole becomes visible; after any other run the medium shows what it
  // showed before. An overwritable one keeps the earlier volume's descriptors; on other media the
  // session stays open (readers see only closed ones), and the next recording closes it and goes
  // behind it.
  bool wroteAll = written_ == cd_.TotalImageSize && !cd_.Aborted;
  bool ok = !wroteAll || Commit();
  if ((wroteAll && ok) || GrowsVolume(m_)) ok = CloseByMedium(d_.FinalizeDisc) && !syncFailed_ && ok;
  if (m_ != mtDVDRAM) ok = AwaitDiscInformation() && ok;
  UnlockMedium(d_);
  LoadMedium(d_, false);
  RezeroUnit(d_);
  TestUnitReady(d_);
  return ok;
}

bool TDriveTarget::CloseByMedium(bool finalize) {
  auto close = [&](bool immed, uint8_t function, int32_t number) {
    return CloseTrackSession(d_, immed, function, uint8_t(number));
  };
  switch (m_) {
    case mtDVDR: {
      Sync(false);
      bool track = close(false, 1, q_ + 1);
      bool next = close(false, 1, q_ + 2);
      bool session = close(false, 2, q_ + 3);
      return CloseWriteOnce(track || next || session);
    }
    // No write parameters page on DVD+R, DVD+R DL and BD-R: closing the session (2) leaves the
    // disc appendable, finalising (6) closes it for good.
    case mtDVDPLUSR:
    case mtDVDPLUSRDL:
    case mtBDRSR:
    case mtBDRRR: {
      Sync(false);
      bool track = close(false, 1, q_ + 1);
      bool session = close(false, finalize ? 6 : 2, m_ == mtDVDPLUSR ? 255 : 0);
      return CloseWriteOnce(track || session);
    }
    case mtDVDPLUSRW:
      Sync(false);
      close(false, 3, 255);
      return true;
    case mtDVDRWRO:
    case mtDVDRWSR: {
      Sync(false);
      close(false, 1, m_ == mtDVDRWSR ? q_ + 1 : 1);
      close(true, 2, 0);
      return AwaitDiscInformation();
    }
    default: return CloseOther(finalize);
  }
}

bool TDriveTarget::Await(const std::function<bool()>& query) {
  return WaitWhileInProgress(d_, query) || failure_.Keep();
}

bool TDriveTarget::AwaitDiscInformation() {
  return Await([&] { return ReadDiscInformation42(d_, d_.tmpBuffer); });
}

void TDriveTarget::Sync(bool immed) {
  if (SynchronizeCache(d_, immed)) return;
  syncFailed_ = true;
  failure_.Keep();
}

bool TDriveTarget::CloseOther(bool finalize) {
  Sync(true);
  bool ok = true;
  if (m_ != mtDVDRAM) {
    ok = AwaitDiscInformation() && ok;
    ok = Await([&] { return TestUnitReady(d_); }) && ok;
  }
  bool multiSession = !finalize;
  if (m_ == mtCDR || m_ == mtCDRW) {
    SetWriteParameters(d_, d_.TestWrite, d_.BurnProof, m_, multiSession);
    bool closed = CloseTrackOrSession(d_, false, true, 0) || CloseTrackOrSession(d_, true, true, 0);
    return CloseWriteOnce(closed) && ok;
  }
  bool track = CloseTrackOrSession(d_, true, false, 0) || CloseTrackOrSession(d_, true, true, 0);
  SetWriteParameters(d_, d_.TestWrite, d_.BurnProof, m_, multiSession);
  bool session = CloseTrackOrSession(d_, false, true, 0) || CloseTrackOrSession(d_, false, false, 0);
  return CloseWriteOnce(track || session) && ok;
}

// Rewritable media need no close, so their refusals are ignored; a write-once medium none of
// whose closes was accepted is not readable as recorded.
bool TDriveTarget::CloseWriteOnce(bool anyAccepted) {
  return anyAccepted || !WriteOnce(m_) || failure_.Keep();
}

// ---- Entry points -------------------------------------------------------------------------------

bool Burn(TCDFiles& cd, TSCSIDevice& d, TObject* component, const TWriteDoneEvent& onWriteDone) {
  // Nothing is sent for a compilation without a current layout: formatting a DVD-RW for a run
  // that cannot start would lose its contents for nothing.
  if (!cd.Prepared) {
    cd.ErrorNumber = kErrorNotPrepared;
    return false;
  }
  JoinWorkers(cd);
  cd.SaveToISOImage = false;
  cd.BurnISOImage = false;
  cd.ISOFileName.clear();
  std::unique_ptr<TDriveTarget> target = ReadyToRecord(cd, d, false);
  return target && target->MayStart() && StartRecording(cd, std::move(target), component, onWriteDone);
}

namespace {

// Why `image` cannot be recorded as an image, or nothing. Its whole size must be known before the
// session is opened (a pipe's is not), and it must hold a volume: a volume descriptor of ISO 9660
// or a UDF recognition sequence at block 16, where every reader looks for one.
std::string ImageProblem(platform::File& image) {
  if (!image.Regular()) return "the image is not a regular file; a pipe or a device cannot be checked before recording";
  constexpr int64_t kFirstDescriptor = 16 * int64_t(kBlockSize);
  int64_t size = image.Size();
  if (size < kFirstDescriptor + kBlockSize)
    return "the image holds " + std::to_string(std::max<int64_t>(size, 0)) +
           " bytes, fewer than the 17 blocks of the smallest volume";
  uint8_t block[kBlockSize];
  if (image.ReadAt(block, kBlockSize, kFirstDescriptor) != kBlockSize) return "block 16 of the image cannot be read";
  std::string_view id(reinterpret_cast<const char*>(block) + 1, 5);
  if (id != "CD001" && id != "BEA01" && id != "NSR02" && id != "NSR03")
    return "the image holds no volume: block 16 is no volume descriptor";
  return {};
}

}  // namespace

bool BurnISOImageW(TCDFiles& cd, TSCSIDevice& d, const std::u16string& fileName, TObject* component,
                   const TWriteDoneEvent& onWriteDone) {
  JoinWorkers(cd);
  cd.ISOFileName = fileName;
  cd.SaveToISOImage = false;
  cd.BurnISOImage = true;
  cd.ISOImage = platform::OpenFile(fileName, platform::FileMode::ReadExisting);
  if (!cd.ISOImage) {
    cd.FileName = fileName;
    cd.ErrorNumber = kErrorOpeningFile;
    return false;
  }
  if (std::string why = ImageProblem(*cd.ISOImage); !why.empty()) {
    cd.ISOImage.reset();
    return Describe(cd, why + "; nothing was written");
  }
  // The image's size takes the place of the layout's, so the compilation must be prepared anew
  // before it can be recorded.
  cd.TotalImageSize = 0;
  cd.Prepared = false;
  std::unique_ptr<TDriveTarget> target = ReadyToRecord(cd, d, true);
  if (!target) {
    cd.ISOImage.reset();
    return false;
  }
  return StartRecording(cd, std::move(target), component, onWriteDone);
}

bool BurnISOImage(TCDFiles& cd, TSCSIDevice& d, std::string_view fileName, TObject* component,
                  const TWriteDoneEvent& onWriteDone) {
  return BurnISOImageW(cd, d, platform::AnsiToWide(fileName), component, onWriteDone);
}

uint32_t GrownVolumeSize(TSCSIDevice& d) { return GrowsVolume(DiscIs(d)) ? ExistingVolumeSize(d) : 0; }

uint32_t ImageCapacity(TSCSIDevice& d) {
  return GrowsVolume(DiscIs(d)) && Writable(d) ? TotalBlocksOnDisc(d) : FreeBlocksOnDisc(d);
}

}  // namespace kel
