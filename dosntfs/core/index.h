// A walk over a directory's $I30 index B+ tree in key order: from
// $INDEX_ROOT down through the child VCNs of the entries, so that index
// records no longer linked from the tree (freed ones keep their stale
// entries) are never listed.
#ifndef KARVODOS_CORE_INDEX_H
#define KARVODOS_CORE_INDEX_H

#include "mft.h"

namespace kd {

constexpr uint32_t kNodeExhausted = 0xFFFFFFFFu;
constexpr uint32_t kIndexEntryHeader = 0x10;
constexpr uint16_t kEntryIsLast = 0x0002;
constexpr uint16_t kEntryHasChild = 0x0001;
constexpr uint32_t kIndexRecordHeader = 0x18;
// Nodes between the root and the deepest index record the walk enters: far
// more than the directories of any volume need.
constexpr uint32_t kMaxIndexDepth = 12;
constexpr uint32_t kRootNode = 0xFFFFFFFFu;
// Index records one walk enters at most, whatever a damaged allocation size
// claims: some 2 million names, far beyond what DOS lists of a directory.
constexpr uint32_t kMaxIndexVisits = 0xFFFF;

struct IndexContext {
  uint64_t currentVcn;       // kNone while the root is walked
  uint64_t currentCluster;
  uint64_t directoryRecord;
  uint64_t rootRecord;       // the record holding $INDEX_ROOT: the base or an extension
  uint32_t nextEntry;        // from the node base; kNodeExhausted at the node's end
  uint32_t lastEntryLength;
  uint32_t endOffset;        // from the node base
  uint32_t indexRecordSize;
  uint8_t largeIndex;
  uint8_t clustersPerIndexRecord;
  uint8_t depth;             // nodes above the current one
  uint8_t childWalked;       // the entry at nextEntry has had its child walked
  // Index records entered so far: a damaged tree that links records more
  // than once ends when the walk has entered as many as there are.
  uint32_t visits;
  // The nodes above: index record numbers (kRootNode for the root) and the
  // offsets of the entries whose children are being walked.
  uint32_t aboveRecord[kMaxIndexDepth];
  uint16_t aboveEntry[kMaxIndexDepth];
};

enum IndexStep : int {
  kIndexEnd = 0,          // no more entries, or the index is damaged
  kIndexEntry = 1,
  kIndexNodeExhausted = 2,  // moved to another node
};

// Starts a walk over the directory in the MFT buffer: 0, or kRecordUnusable
// when it has no usable $I30 root.
int OpenDirectoryIndex(VolumeRecord* volume);
// The next entry of the walk (a key-carrying index entry, checked against
// its node). Callers loop while the answer is kIndexNodeExhausted.
IndexStep NextIndexEntry(VolumeRecord* volume, const uint8_t** entry);

}  // namespace kd

#endif
