#include "pools.h"

#include "heap.h"
#include "mft.h"
#include "results.h"

namespace kd {

Pools gPools;

namespace {

// Attributes are at least a resident header long, so this many nodes (and
// the empty one that ends the list) describe any record.
uint32_t NodesFor(uint32_t recordBytes) { return recordBytes / kMinResidentHeader + 1; }

bool EnsurePool(BufferPool*& pool, uint8_t index, uint32_t size) {
  if (pool && pool->size >= size) return true;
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
  uint32_t need = NodesFor(gVolumes.maxMftBufferBytes);
  if (gPools.nodes && gPools.nodeCapacity >= need) return true;
  AttributeNode* fresh = static_cast<AttributeNode*>(HeapAllocZero(need * sizeof(AttributeNode)));
  if (!fresh) return false;
  HeapFree(gPools.nodes);
  gPools.nodes = fresh;
  gPools.nodeCapacity = need;
  return true;
}

}  // namespace

bool EnsurePools() {
  bool ok = EnsurePool(gPools.mft, 0, gVolumes.maxMftBufferBytes) &&
            EnsurePool(gPools.index, 1, gVolumes.maxIndexBufferBytes) &&
            EnsurePool(gPools.cluster, 2, gVolumes.maxClusterBytes) &&
            EnsurePool(gPools.chunk, 3, kChunkBytes) && EnsureNodes();
  if (ok) {
    gPools.mft->next = gPools.index;
    gPools.index->next = gPools.cluster;
    gPools.cluster->next = gPools.chunk;
  }
  ForgetPoolTags();
  return ok;
}

void ForgetPoolTags() {
  for (BufferPool* p = gPools.mft; p; p = p->next) p->tag = PoolTag{nullptr, kNone, kNone};
}

int AcquireVolume(VolumeRecord* volume) {
  if (volume->busy == 1 || !gPools.mft || gPools.mft->inUse) return kVolumeBusy;
  volume->busy = 1;
  for (BufferPool* p = gPools.mft; p; p = p->next) p->inUse = 1;
  return kOk;
}

void ReleaseVolume(VolumeRecord* volume) {
  for (BufferPool* p = gPools.mft; p; p = p->next) p->inUse = 0;
  volume->busy = 0;
}

}  // namespace kd
