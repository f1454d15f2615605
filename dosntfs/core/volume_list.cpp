#include "volume_list.h"

#include "heap.h"

namespace kd {

VolumeRecord* VolumeList;
uint16_t VolumeCount;
uint32_t MaxClusterBytes;
uint32_t MaxMftBufferBytes;
uint32_t MaxIndexBufferBytes;

namespace {

VolumeRecord* NewSentinel() {
  return static_cast<VolumeRecord*>(HeapAllocZero(sizeof(VolumeRecord)));
}

// Record sizes: a positive byte counts clusters, a negative one n gives 2^-n
// bytes (F6h = 1024, F4h = 4096). 0 when the size is not one the core can
// read; such volumes are refused with a warning, never misread.
uint32_t DecodeRecordBytes(uint8_t raw, uint32_t clusterBytes) {
  int8_t n = int8_t(raw);
  uint32_t bytes = n > 0 ? uint32_t(n) * clusterBytes : (n < -30 || n == 0) ? 0 : 1u << -n;
  if (Log2Exact(bytes) < 9 || bytes > kMaxRecordBytes) return 0;
  return bytes;
}

uint32_t Larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

}  // namespace

bool ResetVolumeList() {
  VolumeCount = 0;
  MaxClusterBytes = MaxMftBufferBytes = MaxIndexBufferBytes = 0;
  VolumeList = NewSentinel();
  return VolumeList != nullptr;
}

VolumeRecord* AddVolume(const uint8_t* boot, uint16_t sectorSize, uint64_t partitionStart) {
  uint32_t clusterBytes = uint32_t(sectorSize) * boot[0x0D];
  uint32_t mftBytes = DecodeRecordBytes(boot[0x40], clusterBytes);
  uint32_t indexBytes = DecodeRecordBytes(boot[0x44], clusterBytes);
  // Index records smaller than a cluster are addressed in other units; no
  // volume the core supports has them.
  if (mftBytes == 0 || indexBytes < clusterBytes) return nullptr;
  VolumeRecord* v = VolumeList;
  while (v && v->next) v = v->next;
  if (!v) return nullptr;
  VolumeRecord* sentinel = NewSentinel();
  if (!sentinel) return nullptr;
  v->volumeIndex = uint8_t(VolumeCount++);
  v->sectorSize = sectorSize;
  v->clusterSize = uint16_t(clusterBytes);
  v->mftRecordBytes = uint16_t(mftBytes);
  v->indexRecordBytes = uint16_t(indexBytes);
  v->clustersPerMftRecord = mftBytes > clusterBytes ? mftBytes / clusterBytes : 1;
  v->clustersPerIndexRecord = indexBytes / clusterBytes;
  v->partitionStart = partitionStart;
  v->mftStartCluster = Le64(boot + 0x30);
  v->next = sentinel;
  MaxClusterBytes = Larger(MaxClusterBytes, clusterBytes);
  MaxMftBufferBytes = Larger(MaxMftBufferBytes, Larger(mftBytes, clusterBytes));
  MaxIndexBufferBytes = Larger(MaxIndexBufferBytes, indexBytes);
  return v;
}

VolumeRecord* FindVolumeByIndex(uint8_t index) {
  for (VolumeRecord* v = VolumeList; v && v->next; v = v->next)
    if (v->volumeIndex == index) return v;
  return nullptr;
}

VolumeRecord* FindVolumeByLetter(uint8_t letter) {
  if (letter == 0) return nullptr;
  for (VolumeRecord* v = VolumeList; v && v->next; v = v->next)
    if (v->driveLetter == letter) return v;
  return nullptr;
}

}  // namespace kd
