#include "attributes.h"

#include "file_data.h"
#include "pools.h"
#include "results.h"

namespace kd {

namespace {

constexpr uint32_t kMinListEntry = 0x1A;

struct ListEntry {
  uint32_t type;
  uint64_t lowestVcn;
  uint64_t reference;
  uint16_t id;
};

const AttributeNode* FindNode(uint32_t type, const char* name, uint32_t occurrence) {
  for (const AttributeNode* a = LoadedAttributes(); a->offset; ++a)
    if (a->type == type && AttributeNameIs(AttributeName(a), AttributeNameLength(a), name) &&
        occurrence-- == 0)
      return a;
  return nullptr;
}

bool Covers(const AttributeNode* a, uint64_t vcn) {
  return IsNonResident(a) ? LowestVcn(a) <= vcn && vcn <= HighestVcn(a) : vcn == 0;
}

// An entry holds a name of at most 255 characters.
constexpr uint32_t kMaxListEntry = 0x20 + 2 * 255;

// The list's bytes: in the record when resident, else read a cluster at a
// time into the chunk buffer, which is free whenever attributes are looked
// up (decompression maps all clusters of a unit before it expands into that
// buffer). Lists of any length are read this way.
struct AttributeListView {
  const AttributeNode* list;
  VolumeRecord* volume;
  uint64_t length;
  uint64_t loadedVcn;

  // Copies `n` bytes at `at` of the list: false when they cannot be read.
  bool Copy(uint64_t at, uint32_t n, uint8_t* out) {
    if (!IsNonResident(list)) {
      CopyBytes(out, ResidentValue(list) + at, n);
      return true;
    }
    uint32_t c = volume->clusterSize;
    while (n) {
      uint64_t vcn = at / c;
      uint32_t offset = uint32_t(at % c);
      if (vcn != loadedVcn) {
        loadedVcn = kNone;
        if (ReadAttributeClusters(list, vcn, 1, ChunkBuffer->buffer, volume) != kOk) return false;
        ChunkBuffer->tag = PoolTag{nullptr, kNone, kNone};
        loadedVcn = vcn;
      }
      uint32_t part = c - offset < n ? c - offset : n;
      CopyBytes(out, ChunkBuffer->buffer + offset, part);
      at += part;
      out += part;
      n -= part;
    }
    return true;
  }
};

AttributeListView OpenList(const AttributeNode* list, VolumeRecord* v) {
  return AttributeListView{list, v, ValueSize(list), kNone};
}

// Walks the list's entries of one type and name; `visit` answers true to
// stop. An entry that cannot be read or is damaged ends the walk.
template <typename Visit>
void ForEachEntry(AttributeListView& view, uint32_t type, const char* name, Visit visit) {
  uint8_t e[kMaxListEntry];
  for (uint64_t at = 0; at + kMinListEntry <= view.length;) {
    if (!view.Copy(at, kMinListEntry, e)) return;
    uint32_t length = Le16(e + 4);
    if (length < kMinListEntry || length > kMaxListEntry || length > view.length - at ||
        !view.Copy(at, length, e) || !Fits(e[7], 2u * e[6], length))
      return;
    if (Le32(e) == type && AttributeNameIs(e + e[7], e[6], name) &&
        visit(ListEntry{type, Le64(e + 8), Le64(e + 0x10), Le16(e + 0x18)}))
      return;
    at += length;
  }
}

// Loads the record an entry names and takes the attribute it describes.
const AttributeNode* Resolve(const ListEntry& entry, const char* name, VolumeRecord* v) {
  if (LoadMftRecord(entry.reference, v) != kOk) return nullptr;
  for (const AttributeNode* a = LoadedAttributes(); a->offset; ++a)
    if (a->type == entry.type && AttributeId(a) == entry.id &&
        AttributeNameIs(AttributeName(a), AttributeNameLength(a), name))
      return a;
  return nullptr;
}

// Picks one entry from the list of the loaded record, then resolves it.
template <typename Pick>
const AttributeNode* FindThroughList(const AttributeNode* list, uint32_t type, const char* name,
                                     VolumeRecord* v, Pick pick) {
  AttributeListView view = OpenList(list, v);
  ListEntry chosen{0, 0, kNone, 0};
  ForEachEntry(view, type, name, [&](const ListEntry& e) { return pick(e, &chosen); });
  return chosen.reference == kNone ? nullptr : Resolve(chosen, name, v);
}

}  // namespace

bool AttributeNameIs(const uint8_t* name, uint8_t length, const char* wanted) {
  if (!wanted) return length == 0;
  for (uint32_t i = 0; i < length; ++i)
    if (!wanted[i] || name[2 * i] != uint8_t(wanted[i])) return false;
  return wanted[length] == 0;
}

// Entries of type 20h in a list are not followed: a sound list never names
// itself, and following one could only lead in circles.
const AttributeNode* FindAttribute(uint32_t type, const char* name, uint32_t occurrence,
                                   VolumeRecord* v) {
  const AttributeNode* list = FindNode(kAttributeList, nullptr, 0);
  if (!list || type == kAttributeList) return FindNode(type, name, occurrence);
  return FindThroughList(list, type, name, v, [&](const ListEntry& e, ListEntry* chosen) {
    if (occurrence-- != 0) return false;
    *chosen = e;
    return true;
  });
}

const AttributeNode* FindAttributeAt(uint32_t type, const char* name, uint64_t vcn, VolumeRecord* v) {
  const AttributeNode* list = FindNode(kAttributeList, nullptr, 0);
  if (!list || type == kAttributeList) {
    for (uint32_t i = 0;; ++i) {
      const AttributeNode* a = FindNode(type, name, i);
      if (!a || Covers(a, vcn)) return a;
    }
  }
  const AttributeNode* a =
      FindThroughList(list, type, name, v, [&](const ListEntry& e, ListEntry* chosen) {
        if (e.lowestVcn > vcn) return false;
        if (chosen->reference == kNone || e.lowestVcn > chosen->lowestVcn) *chosen = e;
        return e.lowestVcn == vcn;
      });
  return a && Covers(a, vcn) ? a : nullptr;
}

}  // namespace kd
