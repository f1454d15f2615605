/*
 * Locates an MFT record on disk, reads it into the one shared buffer, repairs and checks it, and
 * lists its attributes in gParsed. The buffer's tag names the volume and record it holds, so a
 * repeated load costs no read. Locating a record can itself load record 0 into that same buffer,
 * which is why the place is worked out completely before the wanted record is read. Pointers into
 * the buffer or the list therefore go stale with the next load of a different record.
 */
#include "mft.h"

#include "attributes.h"
#include "fixups.h"
#include "partitions.h"
#include "results.h"
#include "runlist.h"

namespace kd {

namespace {

constexpr uint32_t kMaxClustersPerRecord = kMaxRecordBytes / 512;
// Loading a record can map it through $MFT's own attribute list, which loads
// other records: a damaged volume must not recurse without end.
constexpr uint32_t kMaxLoadDepth = 3;

uint32_t gLoadDepth;

struct RecordPlace {
  uint64_t clusters[kMaxClustersPerRecord];
  uint32_t count;
  uint32_t slot;
};

// Where an MFT record lies: the clusters to read and its offset in them.
bool RecordToCluster(uint64_t record, VolumeRecord* v, RecordPlace* place) {
  record &= kRecordMask;
  uint64_t vcn;
  // With 512-byte clusters and 1024-byte records, record 5 takes VCNs 10 and 11. With 4096-byte
  // clusters it shares VCN 1 with three others, at slot 1024.
  if (v->mftRecordBytes >= v->clusterSize) {
    place->count = v->mftRecordBytes / v->clusterSize;
    place->slot = 0;
    vcn = record * place->count;
  } else {
    uint32_t perCluster = v->clusterSize / v->mftRecordBytes;
    place->count = 1;
    place->slot = uint32_t(record % perCluster) * v->mftRecordBytes;
    vcn = record / perCluster;
  }
  uint32_t recordZeroClusters = v->mftRecordBytes >= v->clusterSize ? place->count : 1;
  for (uint32_t i = 0; i < place->count; ++i) {
    // The start of the table is addressed straight from mftStartCluster. Mapping it through $MFT's
    // own run list would need record 0, the very record being located.
    if (vcn + i < recordZeroClusters) {
      place->clusters[i] = v->mftStartCluster + vcn + i;
      continue;
    }
    // Repeated for each cluster, since the attribute lookup may have left another record in the
    // buffer; if record 0 is still there, the tag makes this cheap.
    if (LoadMftRecord(kMftRecord, v) != kOk) return false;
    const AttributeNode* data = FindAttributeAt(kData, nullptr, vcn + i, v);
    VcnMapping m = data ? MapVcn(data, vcn + i) : VcnMapping{kNone, 0, false};
    if (m.remainder == 0 || m.sparse) return false;
    place->clusters[i] = m.cluster;
  }
  return true;
}

bool ReadRecordClusters(const RecordPlace& place, VolumeRecord* v) {
  uint8_t* out = MftBuffer->buffer;
  for (uint32_t i = 0; i < place.count; ++i, out += v->clusterSize)
    if (ReadClusters(place.clusters[i], out, 1, v) != kOk) return false;
  return true;
}

bool CheckName(const uint8_t* h, uint32_t length) {
  uint32_t nameLength = 2u * h[9];
  return nameLength == 0 || Fits(Le16(h + 0x0A), nameLength, length);
}

// Checks one attribute header against the end of the used part of the record.
bool CheckAttribute(const uint8_t* h, uint32_t room) {
  uint32_t length = Le32(h + 4);
  bool nonResident = h[8] != 0;
  uint32_t minimum = nonResident ? kMinNonResidentHeader : kMinResidentHeader;
  // The minimum also rules out a zero length, so the walk in ParseAttributes moves forward with
  // each attribute.
  if (length < minimum || length > room || length % 8 != 0 || !CheckName(h, length)) return false;
  if (nonResident) return Fits(Le16(h + 0x20), 1, length);
  if (!Fits(Le16(h + 0x14), Le32(h + 0x10), length)) return false;
  // A $FILE_NAME value must hold its own name.
  if (Le32(h) == kFileName) {
    uint32_t valueLength = Le32(h + 0x10);
    // The name starts at 42h and its length in characters is at 40h: an 8-character name needs a
    // value of at least 52h bytes. The first test keeps the length byte itself inside the value.
    return valueLength >= 0x42 && 0x42u + 2u * h[Le16(h + 0x14) + 0x40] <= valueLength;
  }
  return true;
}

bool ParseAttributes(const uint8_t* record, uint32_t recordBytes) {
  uint32_t inUse = Le32(record + 0x18);
  uint32_t at = Le16(record + 0x14);
  if (inUse > recordBytes || at % 8 != 0) return false;
  uint32_t n = 0;
  for (;;) {
    // The end marker may be the last 4 bytes in use, so the length field is required only once the
    // type proves to be something else.
    if (!Fits(at, 4, inUse)) return false;
    uint32_t type = Le32(record + at);
    if (type == kAttributeEnd) break;
    if (!Fits(at, 8, inUse) || !CheckAttribute(record + at, inUse - at)) return false;
    // Keeps one node free for the terminator written after the loop.
    if (n + 1 >= gParsed.nodeCapacity) return false;
    gParsed.nodes[n++] = AttributeNode{type, uint16_t(at)};
    at += Le32(record + at + 4);
  }
  gParsed.nodes[n] = AttributeNode{0, 0};
  gParsed.record = record;
  return true;
}

int LoadRecord(uint64_t record, VolumeRecord* v) {
  MftContext* ctx = v->mftContext;
  PoolTag& tag = MftBuffer->tag;
  if (tag.volume == v && tag.number == record) return kOk;
  RecordPlace place;
  if (!RecordToCluster(record, v, &place)) return kRecordUnusable;
  // Cleared before the read overwrites the buffer, so a failed read or check cannot leave a tag
  // that a later call would take for a valid record. It must follow RecordToCluster, which may set
  // the tag by loading record 0.
  tag = PoolTag{nullptr, kNone, kNone};
  if (!ReadRecordClusters(place, v)) return kRecordUnusable;
  uint8_t* r = MftBuffer->buffer + place.slot;
  // The fix-ups must be applied before the flags and attributes are read, because they restore the
  // bytes replaced at the sector ends.
  if (!SameBytes(r, "FILE", 4) || !ApplyFixups(r, v->mftRecordBytes) ||
      !(Le16(r + 0x16) & kRecordInUse) || !ParseAttributes(r, v->mftRecordBytes))
    return kRecordUnusable;
  tag = PoolTag{v, place.clusters[0], record};
  ctx->record = record;
  ctx->cluster = place.clusters[0];
  ctx->slot = place.slot;
  return kOk;
}

}  // namespace

int LoadMftRecord(uint64_t record, VolumeRecord* v) {
  // Tested before the increment, so a refused call leaves the depth balanced.
  if (!v->mftContext || !MftBuffer || gLoadDepth >= kMaxLoadDepth) return kRecordUnusable;
  ++gLoadDepth;
  int result = LoadRecord(record & kRecordMask, v);
  --gLoadDepth;
  return result;
}

const uint8_t* LoadedRecord() { return gParsed.record; }
uint64_t LoadedRecordNumber() { return MftBuffer->tag.number; }
const AttributeNode* LoadedAttributes() { return gParsed.nodes; }

}  // namespace kd
