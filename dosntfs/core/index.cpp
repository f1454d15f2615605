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

// Makes the $I30 root of the record in the MFT buffer the node being walked,
// at its first entry: its value, or null when it has no usable root.
const uint8_t* EnterRoot(VolumeRecord* v, IndexContext* ctx) {
  const AttributeNode* root = FindAttribute(kIndexRoot, kI30, 0, v);
  if (!root || IsNonResident(root) || ResidentLength(root) < 0x20) return nullptr;
  const uint8_t* value = ResidentValue(root);
  ctx->rootRecord = LoadedRecordNumber();
  uint32_t at = uint32_t(value - LoadedRecord());
  uint32_t header = at + 0x10;
  ctx->nextEntry = header + Le32(value + 0x10);
  ctx->endOffset = header + Le32(value + 0x14);
  ctx->currentVcn = kNone;
  ctx->currentCluster = kNone;
  bool sound = ctx->endOffset <= at + ResidentLength(root) && ctx->nextEntry < ctx->endOffset;
  return sound ? value : nullptr;
}

uint32_t NodeRecord(const IndexContext* ctx) {
  return ctx->currentVcn == kNone ? kRootNode : uint32_t(ctx->currentVcn / ctx->clustersPerIndexRecord);
}

// A child is entered only when it is an index record of the allocation that
// the bitmap marks in use, is not one of the nodes above (a loop), and the
// walk has not yet entered as many records as there are.
bool ChildUsable(VolumeRecord* v, const IndexContext* ctx, uint64_t vcn) {
  if (!ctx->largeIndex || ctx->depth == kMaxIndexDepth || vcn % ctx->clustersPerIndexRecord) return false;
  if (LoadMftRecord(ctx->directoryRecord, v) != kOk) return false;
  const AttributeNode* allocation = FindAttribute(kIndexAllocation, kI30, 0, v);
  uint64_t records = allocation ? ValueSize(allocation) / ctx->indexRecordSize : 0;
  uint64_t record = vcn / ctx->clustersPerIndexRecord;
  if (record >= records || record >= kRootNode || ctx->visits >= records || ctx->visits >= kMaxIndexVisits ||
      record == NodeRecord(ctx))
    return false;
  for (uint32_t i = 0; i < ctx->depth; ++i)
    if (ctx->aboveRecord[i] == record) return false;
  return NextSetBit(v, ctx, record, record + 1) == record;
}

// Back to the node above, at the entry whose child was walked: false when
// the root is done or the node cannot be read again.
bool Ascend(VolumeRecord* v, IndexContext* ctx) {
  if (ctx->depth == 0) return false;
  --ctx->depth;
  uint32_t record = ctx->aboveRecord[ctx->depth];
  ctx->childWalked = 1;
  if (record == kRootNode) {
    if (LoadMftRecord(ctx->directoryRecord, v) != kOk || !EnterRoot(v, ctx)) return false;
  } else {
    ctx->currentVcn = uint64_t(record) * ctx->clustersPerIndexRecord;
    if (!LoadIndexNode(v, ctx)) return false;
  }
  ctx->nextEntry = ctx->aboveEntry[ctx->depth];
  return true;
}

// Enters the child of the entry at nextEntry, or stays on that entry when
// the child is unusable: false when the walk cannot go on.
bool Descend(VolumeRecord* v, IndexContext* ctx, uint64_t vcn) {
  ctx->childWalked = 1;
  if (!ChildUsable(v, ctx, vcn)) return true;
  ctx->aboveRecord[ctx->depth] = NodeRecord(ctx);
  ctx->aboveEntry[ctx->depth] = uint16_t(ctx->nextEntry);
  ++ctx->depth;
  ++ctx->visits;
  ctx->currentVcn = vcn;
  if (!LoadIndexNode(v, ctx)) return Ascend(v, ctx);
  ctx->childWalked = 0;
  return true;
}

// An entry that does not fit its node, or a key too short for its name, is
// damage: its node ends there.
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
  IndexContext* ctx = v->indexContext;
  ctx->directoryRecord = LoadedRecordNumber();
  const uint8_t* value = EnterRoot(v, ctx);
  if (!value) return kRecordUnusable;
  ctx->indexRecordSize = Le32(value + 8);
  ctx->clustersPerIndexRecord = value[0x0C];
  ctx->largeIndex = value[0x10 + 0x0C] & kLargeIndex;
  ctx->lastEntryLength = 0;
  ctx->depth = 0;
  ctx->childWalked = 0;
  ctx->visits = 0;
  bool sound = true;
  if (ctx->largeIndex)
    sound = ctx->clustersPerIndexRecord != 0 && ctx->indexRecordSize <= IndexBuffer->size &&
            ctx->indexRecordSize == uint32_t(ctx->clustersPerIndexRecord) * v->clusterSize;
  return sound ? kOk : kRecordUnusable;
}

IndexStep NextIndexEntry(VolumeRecord* v, const uint8_t** entry) {
  IndexContext* ctx = v->indexContext;
  // The root's entries lie in the record that holds it.
  uint64_t record = ctx->currentVcn == kNone ? ctx->rootRecord : ctx->directoryRecord;
  if (LoadMftRecord(record, v) != kOk) return kIndexEnd;
  const PoolTag& tag = IndexBuffer->tag;
  // The VCN alone does not tell two directories' index records apart; the
  // cluster does.
  if (ctx->currentVcn != kNone && ctx->nextEntry != kNodeExhausted &&
      (tag.volume != v || tag.number != ctx->currentVcn || tag.cluster != ctx->currentCluster)) {
    uint32_t resume = ctx->nextEntry;
    if (!LoadIndexNode(v, ctx)) return kIndexEnd;
    ctx->nextEntry = resume;
  }
  if (ctx->nextEntry == kNodeExhausted) return Ascend(v, ctx) ? kIndexNodeExhausted : kIndexEnd;
  const uint8_t* node = NodeBase(ctx);
  // A damaged entry ends its node; the walk goes on above it.
  if (!EntrySound(node, ctx->nextEntry, ctx->endOffset)) {
    ctx->nextEntry = kNodeExhausted;
    return kIndexNodeExhausted;
  }
  const uint8_t* e = node + ctx->nextEntry;
  uint16_t flags = Le16(e + 0x0C);
  uint32_t length = Le16(e + 8);
  // An entry's child holds the keys before it: the child comes first.
  if ((flags & kEntryHasChild) && !ctx->childWalked && length >= kIndexEntryHeader + 8)
    return Descend(v, ctx, Le64(e + length - 8)) ? kIndexNodeExhausted : kIndexEnd;
  ctx->childWalked = 0;
  if (flags & kEntryIsLast) {
    ctx->nextEntry = kNodeExhausted;
    return kIndexNodeExhausted;
  }
  ctx->lastEntryLength = length;
  ctx->nextEntry += length;
  if (ctx->nextEntry >= ctx->endOffset) ctx->nextEntry = kNodeExhausted;
  *entry = e;
  return kIndexEntry;
}

}  // namespace kd
