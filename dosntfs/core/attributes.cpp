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

struct AttributeListView {
  const uint8_t* data;
  uint32_t length;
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

// The list's bytes: in the record when resident, else read into the chunk
// buffer, which is free whenever attributes are looked up (decompression
// maps all clusters of a unit before it expands into that buffer).
bool OpenList(const AttributeNode* list, VolumeRecord* v, AttributeListView* view) {
  if (!IsNonResident(list)) {
    *view = AttributeListView{ResidentValue(list), ResidentLength(list)};
    return true;
  }
  uint64_t size = ValueSize(list);
  if (size > kMaxAttributeListBytes) return false;
  uint32_t clusters = uint32_t((size + v->clusterSize - 1) / v->clusterSize);
  uint8_t* buffer = ChunkBuffer->buffer;
  if (ReadAttributeClusters(list, 0, clusters, buffer, v) != kOk) return false;
  *view = AttributeListView{buffer, uint32_t(size)};
  return true;
}

// Walks the list's entries of one type and name; `visit` answers true to stop.
template <typename Visit>
void ForEachEntry(const AttributeListView& view, uint32_t type, const char* name, Visit visit) {
  for (uint32_t at = 0; Fits(at, kMinListEntry, view.length);) {
    const uint8_t* e = view.data + at;
    uint32_t length = Le16(e + 4);
    if (length < kMinListEntry || !Fits(at, length, view.length) ||
        !Fits(e[7], 2u * e[6], length))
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
  AttributeListView view;
  if (!OpenList(list, v, &view)) return nullptr;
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
