// What a long-name companion is told of a file: its long (Win32) name and
// its short (DOS) name, from the file's first two $FILE_NAME attributes.
#ifndef KARVODOS_CORE_COMPANION_H
#define KARVODOS_CORE_COMPANION_H

#include "volume_list.h"

namespace kd {

constexpr uint32_t kMaxNameChars = 255;

struct CompanionNames {
  uint8_t longName[2 * kMaxNameChars];  // UTF-16, not NUL-terminated
  uint16_t longLength;                  // characters; 0 when absent
  char shortFcb[11];                    // 11-character form; blanks when absent
  uint16_t shortLength;                 // characters; 0 when absent
};

// The names of the loaded record. False when its first $FILE_NAME is of
// the namespace shared by DOS and Win32 (3): the name is short already and
// the companion has nothing to learn.
bool CollectCompanionNames(VolumeRecord* volume, CompanionNames* names);

}  // namespace kd

#endif
