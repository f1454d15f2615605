// A flat walk over a directory's $I30 index: the entries of $INDEX_ROOT,
// then those of every in-use index record in VCN order.
#ifndef KARVODOS_CORE_INDEX_H
#define KARVODOS_CORE_INDEX_H

#include "mft.h"

namespace kd {

constexpr uint32_t kNodeExhausted = 0xFFFFFFFFu;
constexpr uint32_t kIndexEntryHeader = 0x10;
constexpr uint16_t kEntryIsLast = 0x0002;
constexpr uint32_t kIndexRecordHeader = 0x18;

struct IndexContext {
  uint64_t currentVcn;       // kNone while the root is walked
  uint64_t currentCluster;
  uint64_t directoryRecord;
  uint32_t nextEntry;        // from the node base; kNodeExhausted at the node's end
  uint32_t lastEntryLength;
  uint32_t endOffset;        // from the node base
  uint32_t indexRecordSize;
  uint8_t largeIndex;
  uint8_t clustersPerIndexRecord;
};

enum IndexStep : int {
  kIndexEnd = 0,          // no more entries, or the index is damaged
  kIndexEntry = 1,
  kIndexNodeExhausted = 2,
};

// Starts a walk over the directory in the MFT buffer: 0, or kRecordUnusable
// when it has no usable $I30 root.
int OpenDirectoryIndex(VolumeRecord* volume);
// The next entry of the walk (a key-carrying index entry, checked against
// its node). Callers loop while the answer is kIndexNodeExhausted.
IndexStep NextIndexEntry(VolumeRecord* volume, const uint8_t** entry);

}  // namespace kd

#endif
