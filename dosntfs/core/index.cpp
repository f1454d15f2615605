#include "index.h"

#include "attributes.h"
#include "file_data.h"
#include "fixups.h"
#include "pools.h"
#include "results.h"
#include "runlist.h"

namespace kd {

namespace {

const char kI30[] = "$I30";
constexpr uint8_t kLargeIndex = 0x01;
constexpr uint32_t kFileNameKeyMinimum = 0x42;

const uint8_t* NodeBase(const IndexContext* ctx) {
  return ctx->currentVcn == kNone ? LoadedRecord() : IndexBuffer->buffer;
}

// Index records are read cluster run by cluster run, finding the extent
// that covers each part anew.
int ReadIndexRecord(VolumeRecord* v, IndexContext* ctx, uint64_t vcn) {
  uint8_t* out = IndexBuffer->buffer;
  uint32_t total = ctx->clustersPerIndexRecord;
  for (uint32_t done = 0; done < total;) {
    if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return kRecordUnusable;
    const AttributeNode* a = FindAttributeAt(kIndexAllocation, kI30, vcn + done, v);
    // A resident allocation is damage; a non-resident one covers the VCN,
    // so every pass reads at least one cluster.
    if (!a || !IsNonResident(a)) return kVcnNotMapped;
    uint64_t inExtent = HighestVcn(a) - (vcn + done) + 1;
    uint32_t n = inExtent < total - done ? uint32_t(inExtent) : total - done;
    int r = ReadAttributeClusters(a, vcn + done, n, out + done * v->clusterSize, v);
    if (r != kOk) return r;
    done += n;
  }
  return kOk;
}

// Loads the index record at the context's VCN into the index buffer and
// makes it the node being walked.
bool LoadIndexNode(VolumeRecord* v, IndexContext* ctx) {
  IndexBuffer->tag = PoolTag{nullptr, kNone, kNone};
  if (ReadIndexRecord(v, ctx, ctx->currentVcn) != kOk) return false;
  uint8_t* r = IndexBuffer->buffer;
  if (!SameBytes(r, "INDX", 4) || !ApplyFixups(r, ctx->indexRecordSize)) return false;
  uint32_t first = kIndexRecordHeader + Le32(r + kIndexRecordHeader);
  uint32_t end = kIndexRecordHeader + Le32(r + kIndexRecordHeader + 4);
  if (end > ctx->indexRecordSize || first >= end) return false;
  if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return false;
  const AttributeNode* a = FindAttributeAt(kIndexAllocation, kI30, ctx->currentVcn, v);
  ctx->currentCluster = a ? MapVcn(a, ctx->currentVcn).cluster : kNone;
  IndexBuffer->tag = PoolTag{v, ctx->currentCluster, ctx->currentVcn};
  ctx->nextEntry = first;
  ctx->endOffset = end;
  return true;
}

bool BitSet(const uint8_t* bits, uint64_t bit) { return bits[bit / 8] & (1u << (bit % 8)); }

// The first set bit of the $I30 bitmap from `bit` on, below `limit`, or kNone.
uint64_t NextSetBit(VolumeRecord* v, const IndexContext* ctx, uint64_t bit, uint64_t limit) {
  if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return kNone;
  const AttributeNode* bitmap = FindAttribute(kBitmap, kI30, 0, v);
  if (!bitmap) return kNone;
  uint64_t bits = ValueSize(bitmap) * 8;
  if (bits > limit) bits = limit;
  if (!IsNonResident(bitmap)) {
    for (; bit < bits; ++bit)
      if (BitSet(ResidentValue(bitmap), bit)) return bit;
    return kNone;
  }
  uint64_t clusterBits = uint64_t(v->clusterSize) * 8;
  uint8_t* buffer = ClusterBuffer->buffer;
  for (uint64_t loaded = kNone; bit < bits; ++bit) {
    uint64_t vcn = bit / clusterBits;
    if (vcn != loaded) {
      // Reading may pull the directory's extension records in; the bitmap
      // node has to be found again for the next cluster.
      if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return kNone;
      const AttributeNode* extent = FindAttributeAt(kBitmap, kI30, vcn, v);
      if (!extent) return kNone;
      // Walking a large directory asks for the same bitmap cluster once per
      // index record; the cluster buffer's tag spares the re-reads.
      uint64_t cluster = MapVcn(extent, vcn).cluster;
      PoolTag& tag = ClusterBuffer->tag;
      if (tag.volume != v || tag.cluster != cluster || cluster == kNone) {
        tag = PoolTag{nullptr, kNone, kNone};
        if (ReadAttributeClusters(extent, vcn, 1, buffer, v) != kOk) return kNone;
        tag = PoolTag{v, cluster, vcn};
      }
      loaded = vcn;
    }
    if (BitSet(buffer, bit % clusterBits)) return bit;
  }
  return kNone;
}

// Moves the walk to the next in-use index record: kOk, or kNoMoreIndexBlocks.
int NextIndexBlock(VolumeRecord* v, IndexContext* ctx) {
  uint64_t from = ctx->currentVcn == kNone ? 0 : ctx->currentVcn / ctx->clustersPerIndexRecord + 1;
  // A damaged bitmap may claim far more bits than there are index records.
  if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return kNoMoreIndexBlocks;
  const AttributeNode* allocation = FindAttribute(kIndexAllocation, kI30, 0, v);
  uint64_t records = allocation ? ValueSize(allocation) / ctx->indexRecordSize : 0;
  uint64_t bit = records ? NextSetBit(v, ctx, from, records) : kNone;
  if (LoadMftRecord(ctx->directoryRecord, v) != kOk || bit == kNone) return kNoMoreIndexBlocks;
  ctx->currentVcn = bit * ctx->clustersPerIndexRecord;
  return kOk;
}

// An entry that does not fit its node, or a key too short for its name, is
// damage: the walk ends there.
bool EntrySound(const uint8_t* node, uint32_t at, uint32_t end) {
  if (at % 8 != 0 || !Fits(at, kIndexEntryHeader, end)) return false;
  const uint8_t* e = node + at;
  uint32_t length = Le16(e + 8);
  if (length < kIndexEntryHeader || length % 8 != 0 || !Fits(at, length, end)) return false;
  if (Le16(e + 0x0C) & kEntryIsLast) return true;
  uint32_t key = Le16(e + 0x0A);
  return key >= kFileNameKeyMinimum && key <= length - kIndexEntryHeader &&
         kFileNameKeyMinimum + 2u * e[0x50] <= key;
}

}  // namespace

int OpenDirectoryIndex(VolumeRecord* v) {
  const AttributeNode* root = FindAttribute(kIndexRoot, kI30, 0, v);
  if (!root || IsNonResident(root) || ResidentLength(root) < 0x20) return kRecordUnusable;
  const uint8_t* value = ResidentValue(root);
  const uint8_t* record = LoadedRecord();
  IndexContext* ctx = v->indexContext;
  uint32_t header = uint32_t(value - record) + 0x10;
  uint32_t valueEnd = uint32_t(value - record) + ResidentLength(root);
  ctx->indexRecordSize = Le32(value + 8);
  ctx->clustersPerIndexRecord = value[0x0C];
  ctx->largeIndex = value[0x10 + 0x0C] & kLargeIndex;
  ctx->nextEntry = header + Le32(value + 0x10);
  ctx->endOffset = header + Le32(value + 0x14);
  ctx->currentVcn = kNone;
  ctx->currentCluster = kNone;
  ctx->directoryRecord = LoadedRecordNumber();
  ctx->lastEntryLength = 0;
  bool sound = ctx->endOffset <= valueEnd && ctx->nextEntry < ctx->endOffset;
  if (ctx->largeIndex)
    sound = sound && ctx->clustersPerIndexRecord != 0 && ctx->indexRecordSize <= IndexBuffer->size &&
            ctx->indexRecordSize == uint32_t(ctx->clustersPerIndexRecord) * v->clusterSize;
  return sound ? kOk : kRecordUnusable;
}

IndexStep NextIndexEntry(VolumeRecord* v, const uint8_t** entry) {
  IndexContext* ctx = v->indexContext;
  if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return kIndexEnd;
  const PoolTag& tag = IndexBuffer->tag;
  // The VCN alone does not tell two directories' index records apart; the
  // cluster does.
  if (ctx->currentVcn != kNone && ctx->nextEntry != kNodeExhausted &&
      (tag.volume != v || tag.number != ctx->currentVcn || tag.cluster != ctx->currentCluster)) {
    uint32_t resume = ctx->nextEntry;
    if (!LoadIndexNode(v, ctx)) return kIndexEnd;
    ctx->nextEntry = resume;
  }
  if (ctx->nextEntry == kNodeExhausted) {
    if (!ctx->largeIndex || NextIndexBlock(v, ctx) != kOk || !LoadIndexNode(v, ctx)) return kIndexEnd;
  }
  const uint8_t* node = NodeBase(ctx);
  if (!EntrySound(node, ctx->nextEntry, ctx->endOffset)) return kIndexEnd;
  const uint8_t* e = node + ctx->nextEntry;
  if (Le16(e + 0x0C) & kEntryIsLast) {
    ctx->nextEntry = kNodeExhausted;
    return ctx->largeIndex ? kIndexNodeExhausted : kIndexEnd;
  }
  ctx->lastEntryLength = Le16(e + 8);
  ctx->nextEntry += ctx->lastEntryLength;
  if (ctx->nextEntry >= ctx->endOffset) ctx->nextEntry = kNodeExhausted;
  *entry = e;
  return kIndexEntry;
}

}  // namespace kd
