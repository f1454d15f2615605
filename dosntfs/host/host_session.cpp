/*
 * Turns file requests into the byte layouts the redirector reads, runs the handler and reads the
 * answer back. Start has to run first, because it resets the driver state and fills the CDS array
 * from which drive letters are given out. A request then writes its path into the SDA with
 * SetPath, passes through Call to kd::HandleRedirector, and finds its results in the registers or
 * in dta. That one buffer holds both the find block and file data, so a Read between FindFirst and
 * FindNext overwrites the search.
 */
#include "host/host_session.h"

#include <cstdio>
#include <cstring>

#include "core/dos_time.h"
#include "core/drive_letters.h"
#include "core/driver_state.h"
#include "core/names.h"
#include "core/partitions.h"
#include "host/image_disk.h"

namespace kdhost {

namespace {

constexpr uint8_t kHostBlockDevices = 2;  // A: and B:

// Returns the count as it was before the decrement, so 1 tells the caller that this was the last
// reference. A count of 0 stays 0 instead of wrapping to 0xFFFF.
uint16_t DecrementReference(uint8_t* sft) {
  uint16_t before = kd::Le16(sft + kd::sft::kReferenceCount);
  if (before) kd::Put16(sft + kd::sft::kReferenceCount, uint16_t(before - 1));
  return before;
}

std::string ExpandStars(const std::string& component) {
  std::string name = component;
  std::string ext;
  bool dotted = false;
  if (size_t dot = component.find('.'); dot != std::string::npos) {
    name = component.substr(0, dot);
    ext = component.substr(dot + 1);
    dotted = true;
  }
  auto expand = [](std::string part, size_t width) {
    if (size_t star = part.find('*'); star != std::string::npos)
      part = part.substr(0, star) + std::string(width > star ? width - star : 0, '?');
    return part;
  };
  return expand(name, 8) + (dotted ? "." + expand(ext, 3) : "");
}

// The host's DTA is the session's near buffer.
uint8_t* gReadTarget;

// The offset counts from the start of dta, which Call puts in gReadTarget before it runs the
// handler.
void StoreRead(kd::RedirectorRequest*, uint32_t offset, const uint8_t* bytes, uint32_t n) {
  std::memcpy(gReadTarget + offset, bytes, n);
}

}  // namespace

std::string CanonicalDosPath(const std::string& path) {
  std::string p;
  for (char c : path) p += c == '/' ? '\\' : char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  size_t cut = p.rfind('\\');
  // Without a backslash the stars stay as they are; only the component after a backslash is
  // expanded.
  if (cut == std::string::npos) return p;
  return p.substr(0, cut + 1) + ExpandStars(p.substr(cut + 1));
}

// Date bits are year since 1980 (7), month (4), day (5); time bits are hour (5), minute (6),
// seconds halved (5). Date 0x5A21 with time 0x6C2F gives 2025-01-01 13:33:30.
std::string FormatDosDateTime(uint16_t date, uint16_t time) {
  char text[] = "YYYY-MM-DD hh:mm:ss";
  auto put = [&text](int at, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + i] = char('0' + value % 10);
  };
  put(0, 1980u + (date >> 9), 4);
  put(5, (date >> 5) & 15u, 2);
  put(8, date & 31u, 2);
  put(11, unsigned(time >> 11), 2);
  put(14, (time >> 5) & 63u, 2);
  put(17, (time & 31u) * 2, 2);
  return text;
}

void HostSession::Start() {
  kd::ResetDriverState();
  kd::gDosServices.decrementSftReference = DecrementReference;
  kd::gDosServices.storeRead = StoreRead;
  // The array must be complete before UseNearCdsArray hands it over and the scans run. A: and B:
  // are marked physical, and the zero flags of the others leave them free for volumes.
  for (uint32_t i = 0; i < kd::kDriveCount; ++i) {
    uint8_t* entry = cdsArray.data() + i * kd::cds::kEntryBytes;
    char root[4] = {char('A' + i), ':', '\\', 0};
    std::memcpy(entry + kd::cds::kPath, root, 4);
    kd::Put16(entry + kd::cds::kFlags, i < kHostBlockDevices ? kd::cds::kPhysical : 0);
  }
  kd::UseNearCdsArray(cdsArray.data(), kHostBlockDevices, uint8_t(kd::kDriveCount));
  uint16_t found = kd::ScanBiosDisks();
  if (found) kd::AssignDriveLetters(0, found, kd::kStopBeforeZ);
  for (int address = 1; address <= UsbImageCount(); ++address) kd::ScanUsbDevice(uint16_t(address));
}

int HostSession::Call(uint8_t function, uint8_t* sft, uint8_t* cds, kd::RedirectorRegs* regs) {
  // The request works on a copy of the registers. With a null regs the handler starts from zeros
  // and what it returns in them is dropped.
  kd::RedirectorRequest rq{function, regs ? *regs : kd::RedirectorRegs{}, sda.data(), sft, cds, dta.data()};
  gReadTarget = dta.data();
  int r = kd::HandleRedirector(&rq);
  if (regs) *regs = rq.regs;
  return r;
}

void HostSession::SetPath(const std::string& path) {
  std::string p = CanonicalDosPath(path);
  // Clearing first keeps the tail of a longer, earlier path from showing behind this one. The copy
  // stops one byte short, so the name stays zero-terminated even when cut.
  std::memset(sda.data() + kd::sda::kFirstName, 0, kd::sda::kFirstNameBytes);
  std::memcpy(sda.data() + kd::sda::kFirstName, p.data(), std::min<size_t>(p.size(), kd::sda::kFirstNameBytes - 1));
}

// Reads the find block in dta, so it means something only right after a search call that returned
// 0.
FoundEntry HostSession::Found() const {
  char name[kd::kDosNameChars + 1];
  kd::FcbToName(name, reinterpret_cast<const char*>(dta.data() + kd::find::kFoundName));
  return FoundEntry{name, kd::Le32(dta.data() + kd::find::kFoundSize), dta[kd::find::kFoundAttribute],
                    kd::Le16(dta.data() + kd::find::kFoundDate), kd::Le16(dta.data() + kd::find::kFoundTime)};
}

int HostSession::FindFirst(const std::string& path, uint8_t attributes, FoundEntry* found) {
  SetPath(path);
  sda[kd::sda::kSearchAttribute] = attributes;
  int r = Call(kd::kFindFirst, nullptr, nullptr, nullptr);
  // DOS keeps the search attribute in the find block for find-next.
  dta[kd::find::kSearchAttribute] = attributes;
  if (r == 0) *found = Found();
  return r;
}

// Takes no path: the search goes on from what FindFirst left in dta. On an error *found keeps its
// old contents.
int HostSession::FindNext(FoundEntry* found) {
  int r = Call(kd::kFindNext, nullptr, nullptr, nullptr);
  if (r == 0) *found = Found();
  return r;
}

int HostSession::Open(const std::string& path, Sft* sft) {
  SetPath(path);
  sft->fill(0);
  // The new SFT starts with one holder, which is the count DecrementReference takes down.
  kd::Put16(sft->data() + kd::sft::kReferenceCount, 1);
  return Call(kd::kOpenFile, sft->data(), nullptr, nullptr);
}

// CX carries the wanted count in and the count delivered out. Success with *got at 0 means the end
// of the file, and out must have room for count bytes.
int HostSession::Read(Sft* sft, uint16_t count, uint8_t* out, uint16_t* got) {
  kd::RedirectorRegs regs{};
  regs.cx = count;
  int r = Call(kd::kReadFile, sft->data(), nullptr, &regs);
  *got = r == 0 ? regs.cx : 0;
  if (r == 0) std::memcpy(out, dta.data(), regs.cx);
  return r;
}

int HostSession::Close(Sft* sft) { return Call(kd::kCloseFile, sft->data(), nullptr, nullptr); }

// The offset travels as CX:DX and the new position returns as DX:AX, high word first: 0x00012345
// goes in as CX 1, DX 0x2345. Use *position only when the result is 0.
int HostSession::SeekFromEnd(Sft* sft, uint32_t offset, uint32_t* position) {
  kd::RedirectorRegs regs{};
  regs.cx = uint16_t(offset >> 16);
  regs.dx = uint16_t(offset);
  int r = Call(kd::kSeekFromEnd, sft->data(), nullptr, &regs);
  *position = (uint32_t(regs.dx) << 16) | regs.ax;
  return r;
}

int HostSession::GetAttributes(const std::string& path, kd::RedirectorRegs* regs) {
  SetPath(path);
  // With this mask hidden and system files and directories are found too, not just plain files.
  sda[kd::sda::kSearchAttribute] = 0x16;
  return Call(kd::kGetAttributes, nullptr, nullptr, regs);
}

int HostSession::ChangeDirectory(const std::string& path) {
  SetPath(path);
  return Call(kd::kChangeDirectory, nullptr, nullptr, nullptr);
}

int HostSession::DiskSpace(char letter, kd::RedirectorRegs* regs) {
  // The letter must be upper case and within the array: 'C' selects the entry at index 2.
  uint8_t* entry = cdsArray.data() + uint32_t(letter - 'A') * kd::cds::kEntryBytes;
  return Call(kd::kDiskSpace, nullptr, entry, regs);
}

}  // namespace kdhost
