// The four buffers shared by all volumes, each tagged with what it holds so
// that a buffer overwritten for another volume or record is read again.
#ifndef KARVODOS_CORE_POOLS_H
#define KARVODOS_CORE_POOLS_H

#include "volume_list.h"

namespace kd {

constexpr uint32_t kChunkBytes = 4096;

struct PoolTag {
  const VolumeRecord* volume;   // null: the buffer holds nothing usable
  uint64_t cluster;
  uint64_t number;              // MFT record or index VCN
};

struct BufferPool {
  uint8_t index;
  uint8_t inUse;
  uint32_t size;
  uint8_t* buffer;
  BufferPool* next;
  PoolTag tag;
};

struct AttributeNode;

extern BufferPool* MftBuffer;
extern BufferPool* IndexBuffer;
extern BufferPool* ClusterBuffer;
extern BufferPool* ChunkBuffer;

// The parsed attributes of the record in the MFT buffer.
struct ParsedAttributes {
  const uint8_t* record;
  AttributeNode* nodes;
  uint32_t nodeCapacity;
};
extern ParsedAttributes gParsed;

// Creates the pools, or enlarges those smaller than what the volumes found
// so far need. Left to the implementer, decided: a USB volume found later
// with larger clusters or records enlarges the pools at its mount (no
// volume is ever read into a smaller buffer); only when the heap cannot
// give the larger buffers is its mount refused. Only called while no
// request holds them. False when the heap cannot give it.
bool EnsurePools();
void ForgetPoolTags();

// Brackets every request on a volume: kOk, or kVolumeBusy ("drive not
// ready") when the volume is offline, or it or the shared buffers are
// already held (a re-entered call fails instead of spinning for ever).
int AcquireVolume(VolumeRecord* volume);
void ReleaseVolume(VolumeRecord* volume);

}  // namespace kd

#endif
