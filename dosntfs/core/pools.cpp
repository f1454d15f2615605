/*
 * Sizes, shares and locks the heap buffers that the volumes read through. EnsurePools creates them
 * or swaps in larger ones and links them into a list headed by MftBuffer, which the tag and lock
 * loops walk. AcquireVolume must succeed before a request uses the buffers, and ReleaseVolume then
 * gives up both them and the volume.
 */
#include "pools.h"

#include "heap.h"
#include "mft.h"
#include "results.h"

namespace kd {

BufferPool* MftBuffer;
BufferPool* IndexBuffer;
BufferPool* ClusterBuffer;
BufferPool* ChunkBuffer;
ParsedAttributes gParsed;

namespace {

// Attributes are at least a resident header long, so this many nodes (and
// the empty one that ends the list) describe any record.
uint32_t NodesFor(uint32_t recordBytes) { return recordBytes / kMinResidentHeader + 1; }

bool EnsurePool(BufferPool*& pool, uint8_t index, uint32_t size) {
  if (pool && pool->size >= size) return true;
  // Both new blocks are obtained before the old pool is freed, so a failed allocation leaves that
  // pool as it was. Old contents are not copied.
  BufferPool* fresh = static_cast<BufferPool*>(HeapAllocZero(sizeof(BufferPool)));
  uint8_t* buffer = fresh ? static_cast<uint8_t*>(HeapAlloc(size)) : nullptr;
  if (!buffer) {
    HeapFree(fresh);
    return false;
  }
  if (pool) {
    HeapFree(pool->buffer);
    HeapFree(pool);
  }
  fresh->index = index;
  fresh->size = size;
  fresh->buffer = buffer;
  pool = fresh;
  return true;
}

bool EnsureNodes() {
  uint32_t need = NodesFor(MaxMftBufferBytes);
  if (gParsed.nodes && gParsed.nodeCapacity >= need) return true;
  AttributeNode* fresh = static_cast<AttributeNode*>(HeapAllocZero(need * sizeof(AttributeNode)));
  if (!fresh) return false;
  HeapFree(gParsed.nodes);
  gParsed.nodes = fresh;
  gParsed.nodeCapacity = need;
  return true;
}

}  // namespace

bool EnsurePools() {
  bool ok = EnsurePool(MftBuffer, 0, MaxMftBufferBytes) &&
            EnsurePool(IndexBuffer, 1, MaxIndexBufferBytes) &&
            EnsurePool(ClusterBuffer, 2, MaxClusterBytes) &&
            EnsurePool(ChunkBuffer, 3, kChunkBytes) && EnsureNodes();
  if (ok) {
    MftBuffer->next = IndexBuffer;
    IndexBuffer->next = ClusterBuffer;
    ClusterBuffer->next = ChunkBuffer;
  }
  ForgetPoolTags();
  return ok;
}

void ForgetPoolTags() {
  for (BufferPool* p = MftBuffer; p; p = p->next) p->tag = PoolTag{nullptr, kNone, kNone};
}

int AcquireVolume(VolumeRecord* volume) {
  // The first pool's inUse speaks for all four, since they are set and cleared together. A refusal
  // changes nothing, so ReleaseVolume belongs only after kOk: after kVolumeBusy it would drop
  // another request's hold.
  if (volume->busy == 1 || volume->offline || !MftBuffer || MftBuffer->inUse) return kVolumeBusy;
  volume->busy = 1;
  for (BufferPool* p = MftBuffer; p; p = p->next) p->inUse = 1;
  return kOk;
}

void ReleaseVolume(VolumeRecord* volume) {
  for (BufferPool* p = MftBuffer; p; p = p->next) p->inUse = 0;
  volume->busy = 0;
}

}  // namespace kd
