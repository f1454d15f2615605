#include "file_data.h"

#include "attributes.h"
#include "lznt1.h"
#include "partitions.h"
#include "results.h"
#include "runlist.h"

namespace kd {

namespace {

uint32_t Smaller(uint64_t a, uint32_t b) { return a < b ? uint32_t(a) : b; }

struct DataMapping {
  VcnMapping map;
  uint64_t dataSize;  // 0 when this extent does not carry the size
};

// Maps a VCN of the file's $DATA, finding the extent that covers it anew.
int MapFileVcn(uint64_t reference, uint64_t vcn, VolumeRecord* v, DataMapping* out) {
  if (LoadMftRecord(reference, v) != kOk) return kRecordUnusable;
  const AttributeNode* extent = FindAttributeAt(kData, nullptr, vcn, v);
  if (!extent) return kNoExtent;
  out->map = MapVcn(extent, vcn);
  out->dataSize = LowestVcn(extent) == 0 ? ValueSize(extent) : 0;
  // The extent claims the VCN, so a run list that does not map it is damage.
  return out->map.remainder ? kOk : kVcnNotMapped;
}

// The bytes of clusters [vcn, vcn + n) that lie below the data size.
uint64_t ValidPart(uint64_t vcn, uint32_t n, uint64_t dataSize, uint32_t clusterBytes) {
  uint64_t from = vcn * clusterBytes;
  uint64_t bytes = uint64_t(n) * clusterBytes;
  if (dataSize == 0) return bytes;
  if (from >= dataSize) return 0;
  return dataSize - from < bytes ? dataSize - from : bytes;
}

int ReadPlain(uint64_t reference, uint64_t vcn, uint32_t count, uint8_t* buffer, uint64_t* valid,
              VolumeRecord* v) {
  while (count) {
    DataMapping m;
    int r = MapFileVcn(reference, vcn, v, &m);
    if (r != kOk) return r;
    uint32_t n = Smaller(m.map.remainder, count);
    if (m.map.sparse) FillBytes(buffer, 0, n * v->clusterSize);
    else if (ReadClusters(m.map.cluster, buffer, n, v) != kOk) return kReadFailed;
    *valid += ValidPart(vcn, n, m.dataSize, v->clusterSize);
    vcn += n;
    count -= n;
    buffer += n * v->clusterSize;
  }
  return kOk;
}

// One compression unit: its allocated clusters in order. Fewer than 16
// followed by a hole mean a compressed unit, none a unit of zeros.
struct Unit {
  uint64_t firstVcn;
  uint64_t clusters[kCompressionUnitClusters];
  uint32_t allocated;
  uint64_t dataSize;
};

int ClassifyUnit(uint64_t reference, Unit* u, VolumeRecord* v) {
  u->allocated = 0;
  u->dataSize = 0;
  for (uint32_t i = 0; i < kCompressionUnitClusters;) {
    DataMapping m;
    int r = MapFileVcn(reference, u->firstVcn + i, v, &m);
    // The allocation may end inside the last unit of the file.
    if (r == kNoExtent && i > 0) return kOk;
    if (r != kOk) return r;
    if (m.dataSize) u->dataSize = m.dataSize;
    if (m.map.sparse) return kOk;
    uint32_t n = Smaller(m.map.remainder, kCompressionUnitClusters - i);
    for (uint32_t k = 0; k < n; ++k) u->clusters[u->allocated++] = m.map.cluster + k;
    i += n;
  }
  return kOk;
}

// Feeds the unit's compressed clusters through the cluster buffer.
struct UnitInput {
  const Unit* unit;
  uint32_t next;
  VolumeRecord* volume;
  int error;
};

int RefillFromUnit(ByteStream* s) {
  UnitInput* in = static_cast<UnitInput*>(s->context);
  if (in->next >= in->unit->allocated) return kDecompressFailed;
  uint8_t* buffer = ClusterBuffer->buffer;
  ClusterBuffer->tag = PoolTag{nullptr, kNone, kNone};
  if (ReadClusters(in->unit->clusters[in->next++], buffer, 1, in->volume) != kOk) {
    in->error = kReadFailed;
    return kReadFailed;
  }
  s->cur = buffer;
  s->end = buffer + in->volume->clusterSize;
  return kOk;
}

// Decompresses the wanted clusters [first, first + n) of a compressed unit,
// starting at the chunk that holds the first of them.
int ExpandUnit(const Unit& u, uint32_t first, uint32_t n, uint8_t* out, VolumeRecord* v) {
  UnitInput input{&u, 0, v, kOk};
  ByteStream s{nullptr, nullptr, RefillFromUnit, &input};
  uint32_t from = first * v->clusterSize;
  uint32_t to = from + n * v->clusterSize;
  uint8_t* chunk = ChunkBuffer->buffer;
  bool ended = false;
  for (uint32_t at = 0; at < to; at += kLznt1ChunkBytes) {
    bool wanted = at + kLznt1ChunkBytes > from;
    ChunkResult r = ended ? kChunkEndOfStream : DecompressChunk(&s, chunk, !wanted);
    if (r == kChunkDamaged) return input.error != kOk ? input.error : kDecompressFailed;
    if (r == kChunkEndOfStream) {
      ended = true;
      FillBytes(chunk, 0, kLznt1ChunkBytes);
    }
    if (!wanted) continue;
    uint32_t lo = at > from ? at : from;
    uint32_t hi = at + kLznt1ChunkBytes < to ? at + kLznt1ChunkBytes : to;
    CopyBytes(out + (lo - from), chunk + (lo - at), hi - lo);
  }
  return kOk;
}

int ReadUnitClusters(const Unit& u, uint32_t first, uint32_t n, uint8_t* out, VolumeRecord* v) {
  for (uint32_t i = 0; i < n; ++i, out += v->clusterSize)
    if (ReadClusters(u.clusters[first + i], out, 1, v) != kOk) return kReadFailed;
  return kOk;
}

int ReadCompressed(uint64_t reference, uint64_t vcn, uint32_t count, uint8_t* buffer, uint64_t* valid,
                   VolumeRecord* v) {
  while (count) {
    Unit u;
    u.firstVcn = vcn - vcn % kCompressionUnitClusters;
    int r = ClassifyUnit(reference, &u, v);
    if (r != kOk) return r;
    uint32_t first = uint32_t(vcn - u.firstVcn);
    uint32_t n = Smaller(count, kCompressionUnitClusters - first);
    if (u.allocated == 0) FillBytes(buffer, 0, n * v->clusterSize);
    else if (u.allocated == kCompressionUnitClusters) r = ReadUnitClusters(u, first, n, buffer, v);
    else r = ExpandUnit(u, first, n, buffer, v);
    if (r != kOk) return r;
    *valid += ValidPart(vcn, n, u.dataSize, v->clusterSize);
    vcn += n;
    count -= n;
    buffer += n * v->clusterSize;
  }
  return kOk;
}

// Reads whole clusters for a file read: holes of the extents and bytes
// beyond the valid data read as zeros. Clusters past the allocation (the
// directory entry may promise more than the attribute holds) read as zeros
// too; a VCN inside the allocation that no extent covers is damage, and
// must not pass for a file of zeros.
int ReadFileClusters(uint64_t reference, uint64_t vcn, uint32_t n, uint8_t* out, uint64_t allocated,
                     VolumeRecord* v) {
  uint64_t valid = 0;
  uint32_t bytes = n * v->clusterSize;
  int r = ReadDataClusters(reference, vcn, n, out, &valid, v);
  if (r == kNoExtent && vcn * v->clusterSize >= allocated) valid = 0;
  else if (r != kOk) return r;
  if (valid < bytes) FillBytes(out + valid, 0, bytes - uint32_t(valid));
  return kOk;
}

int ReadResident(const AttributeNode* data, uint64_t position, uint32_t count, uint8_t* buffer) {
  // The size DOS was given comes from the directory entry; the value may be
  // shorter, and nothing past its end is copied.
  uint32_t length = ResidentLength(data);
  uint32_t have = position < length ? Smaller(length - position, count) : 0;
  CopyBytes(buffer, ResidentValue(data) + position, have);
  FillBytes(buffer + have, 0, count - have);
  return kOk;
}

int ReadNonResident(uint64_t reference, uint64_t position, uint32_t count, uint8_t* buffer,
                    uint64_t allocated, VolumeRecord* v) {
  uint32_t c = v->clusterSize;
  // Head and tail go through the index buffer: a file read does not use it
  // otherwise, and the cluster and chunk buffers carry compressed input and
  // output meanwhile.
  uint8_t* bounce = IndexBuffer->buffer;
  IndexBuffer->tag = PoolTag{nullptr, kNone, kNone};
  while (count) {
    uint64_t vcn = position / c;
    uint32_t offset = uint32_t(position % c);
    int r;
    uint32_t n;
    if (offset == 0 && count >= c) {
      uint32_t clusters = count / c;
      r = ReadFileClusters(reference, vcn, clusters, buffer, allocated, v);
      n = clusters * c;
    } else {
      r = ReadFileClusters(reference, vcn, 1, bounce, allocated, v);
      n = Smaller(c - offset, count);
      CopyBytes(buffer, bounce + offset, n);
    }
    if (r != kOk) return r;
    position += n;
    buffer += n;
    count -= n;
  }
  return kOk;
}

}  // namespace

int ReadAttributeClusters(const AttributeNode* extent, uint64_t vcn, uint32_t count, uint8_t* buffer,
                          VolumeRecord* v) {
  if (AttributeFlags(extent) != 0) return kAttributeFlags;
  while (count) {
    VcnMapping m = MapVcn(extent, vcn);
    if (m.remainder == 0 || m.sparse) return kVcnNotMapped;
    uint32_t n = Smaller(m.remainder, count);
    if (ReadClusters(m.cluster, buffer, n, v) != kOk) return kReadFailed;
    vcn += n;
    count -= n;
    buffer += n * v->clusterSize;
  }
  return kOk;
}

// Left to the implementer, decided: only attributes flagged compressed take
// the LZNT1 path; sparse-only ones read plainly with their holes as zeros,
// and encrypted ones are refused, since their bytes would be ciphertext.
int ReadDataClusters(uint64_t reference, uint64_t vcn, uint32_t count, uint8_t* buffer,
                     uint64_t* validBytes, VolumeRecord* v) {
  if (LoadMftRecord(reference, v) != kOk) return kRecordUnusable;
  const AttributeNode* data = FindAttributeAt(kData, nullptr, vcn, v);
  if (!data) return kNoExtent;
  uint16_t flags = AttributeFlags(data);
  if (flags & kFlagEncrypted) return kAttributeFlags;
  if (flags & kFlagCompressionMask) return ReadCompressed(reference, vcn, count, buffer, validBytes, v);
  return ReadPlain(reference, vcn, count, buffer, validBytes, v);
}

int ReadFileData(uint64_t reference, uint64_t* position, uint32_t count, uint64_t size, uint8_t* buffer,
                 VolumeRecord* v, uint32_t* delivered) {
  *delivered = 0;
  if (*position >= size) return kOk;
  if (count > size - *position) count = uint32_t(size - *position);
  if (LoadMftRecord(reference, v) != kOk) return kRecordUnusable;
  // Every file has an unnamed $DATA, and only its first extent knows the
  // sizes: without it nothing can be read.
  const AttributeNode* data = FindAttributeAt(kData, nullptr, 0, v);
  if (!data || (IsNonResident(data) && LowestVcn(data) != 0)) return kNoExtent;
  int r;
  if (!IsNonResident(data)) r = ReadResident(data, *position, count, buffer);
  else r = ReadNonResident(reference, *position, count, buffer, AllocatedSize(data), v);
  if (r != kOk) return r;
  *delivered = count;
  *position += count;
  return kOk;
}

}  // namespace kd
