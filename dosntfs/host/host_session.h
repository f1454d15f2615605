// The driver core as DOS would drive it: discovery and drive letters over a
// CDS array, and every file request through the redirector handlers with
// SDA, SFT and find block laid out at their DOS offsets.
#ifndef KARVODOS_HOST_HOST_SESSION_H
#define KARVODOS_HOST_HOST_SESSION_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dos_layout.h"
#include "core/redirector.h"

namespace kdhost {

struct FoundEntry {
  std::string name;     // as DOS shows it, "NAME.EXT"
  uint32_t size;
  uint8_t attributes;
  uint16_t date;
  uint16_t time;
};

using Sft = std::array<uint8_t, kd::sft::kBytes>;

// "c:/dir/*.txt" as DOS hands it to a redirector: upper case, backslashes,
// "*" expanded to "?" in the last component.
std::string CanonicalDosPath(const std::string& path);
std::string FormatDosDateTime(uint16_t date, uint16_t time);

class HostSession {
 public:
  // Discovers the volumes of the attached images and enters them from C:
  // on, as if no other drive existed.
  void Start();
  int FindFirst(const std::string& path, uint8_t attributes, FoundEntry* found);
  int FindNext(FoundEntry* found);
  int Open(const std::string& path, Sft* sft);
  int Read(Sft* sft, uint16_t count, uint8_t* out, uint16_t* got);
  int Close(Sft* sft);
  int SeekFromEnd(Sft* sft, uint32_t offset, uint32_t* position);
  int GetAttributes(const std::string& path, kd::RedirectorRegs* regs);
  int ChangeDirectory(const std::string& path);
  int DiskSpace(char letter, kd::RedirectorRegs* regs);
  int Call(uint8_t function, uint8_t* sft, uint8_t* cds, kd::RedirectorRegs* regs);

  std::vector<uint8_t> sda = std::vector<uint8_t>(kd::sda::kBytes);
  std::vector<uint8_t> dta = std::vector<uint8_t>(0x10000);
  std::vector<uint8_t> cdsArray = std::vector<uint8_t>(kd::kDriveCount * kd::cds::kEntryBytes);

 private:
  void SetPath(const std::string& path);
  FoundEntry Found() const;
};

}  // namespace kdhost

#endif
