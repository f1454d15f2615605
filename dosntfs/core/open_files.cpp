/*
 * Tracks open files in a doubly linked list with one entry per file and drive, counting how many
 * opens share it. Opening reuses or adds an entry, and the last close unlinks and frees it, which
 * releases its handle for reuse.
 */
#include "open_files.h"

#include "directory.h"
#include "heap.h"
#include "results.h"

namespace kd {

OpenFileEntry* OpenFileList;

namespace {

bool HandleUsed(uint16_t handle) { return FindOpenFile(handle) != nullptr; }

}  // namespace

OpenFileEntry* FindOpenFile(uint16_t handle) {
  for (OpenFileEntry* e = OpenFileList; e; e = e->next)
    if (e->handle == handle) return e;
  return nullptr;
}

int AddOpenFile(const FindResult& found, uint8_t letter, OpenFileEntry** out) {
  for (OpenFileEntry* e = OpenFileList; e; e = e->next)
    if (e->reference == found.reference && e->driveLetter == letter) {
      ++e->opens;
      *out = e;
      return kOk;
    }
  // Takes the lowest gap: with 1, 2 and 4 in use, the new handle is 3.
  uint16_t handle = 1;
  while (handle <= kMaxHandle && HandleUsed(handle)) ++handle;
  if (handle > kMaxHandle) return kTooManyOpenFiles;
  // Zeroed memory gives position 0 and a null previous, which CloseFile reads as the list head.
  OpenFileEntry* e = static_cast<OpenFileEntry*>(HeapAllocZero(sizeof(OpenFileEntry)));
  if (!e) return kOutOfMemory;
  e->handle = handle;
  e->reference = found.reference;
  e->size = found.size;
  e->attributes = found.attributes;
  e->driveLetter = letter;
  e->opens = 1;
  e->next = OpenFileList;
  if (OpenFileList) OpenFileList->previous = e;
  OpenFileList = e;
  *out = e;
  return kOk;
}

int CloseFile(OpenFileEntry* e) {
  if (--e->opens) return kOk;
  // Unlinked before the free, so the entry has left the list even if HeapFree reports an error.
  if (e->previous) e->previous->next = e->next;
  else OpenFileList = e->next;
  if (e->next) e->next->previous = e->previous;
  return HeapFree(e);
}

}  // namespace kd
