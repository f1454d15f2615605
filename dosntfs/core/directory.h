// Name lookup in directories and the volume's current directory.
#ifndef KARVODOS_CORE_DIRECTORY_H
#define KARVODOS_CORE_DIRECTORY_H

#include "index.h"

namespace kd {

constexpr uint8_t LabelSearch = 0x08;
constexpr uint32_t kNtfsDirectoryFlag = 0x10000000u;
constexpr uint32_t kDosNameChars = 12;   // "NAME.EXT"
constexpr uint32_t kMaxPatternChars = 127;

struct FindResult {
  uint32_t attributes;        // NTFS flags of the entry (08h for the label)
  uint64_t size;
  uint64_t reference;
  uint64_t modificationTime;
  // Names DOS sees are 8.3 names; a longer name claiming the DOS namespace
  // is damage and never matches, so the name lives here rather than in
  // a heap block that could fail.
  char name[kDosNameChars + 1];
  IndexContext savedWalk;
};

// 0 found, 2 none, 5 no such volume, 15 the current directory cannot be
// opened, kVolumeBusy when re-entered.
int FindInDirectory(uint8_t letter, const char* pattern, uint8_t searchAttribute, FindResult* result);
// Resumes the walk saved in the result: 0 found, 5 none or failure.
int FindNextInDirectory(uint8_t letter, const char* pattern, uint8_t searchAttribute, FindResult* result);
// One path component ("\", "..", or a name): 0, 3 not found (also for a
// component that is not a directory), 10 record failure, kVolumeBusy.
int EnterDirectory(uint8_t letter, const char* component);

}  // namespace kd

#endif
