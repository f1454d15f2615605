// The files opened through the driver.
#ifndef KARVODOS_CORE_OPEN_FILES_H
#define KARVODOS_CORE_OPEN_FILES_H

#include "base.h"

namespace kd {

struct FindResult;

// Left to the implementer, decided: the SFT keeps the handle in one byte,
// so a 256th distinct open file is refused with "too many open files".
constexpr uint16_t kMaxHandle = 255;

struct OpenFileEntry {
  uint16_t handle;
  uint64_t reference;
  uint64_t position;
  uint64_t size;           // from the directory entry, as DOS was shown it
  OpenFileEntry* next;
  OpenFileEntry* previous;
  uint32_t attributes;
  uint8_t driveLetter;
  uint16_t opens;          // opens of the same file sharing this entry
};

// The list lives from installation on; mounting a volume leaves it alone.
extern OpenFileEntry* OpenFileList;

OpenFileEntry* FindOpenFile(uint16_t handle);
// Opens the file of a FindResult: shares an entry of the same file on the
// same drive, or adds one with the smallest free handle. 0, 4 (no handle
// left) or kOutOfMemory.
int AddOpenFile(const FindResult& found, uint8_t letter, OpenFileEntry** entry);
// One open fewer; the entry goes away with the last. kOk, or kOutOfMemory
// when the heap finds the entry damaged.
int CloseFile(OpenFileEntry* entry);

}  // namespace kd

#endif
