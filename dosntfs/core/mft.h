// MFT records: where a record lies, loading it with its fix-ups, and the
// checked list of its attributes.
#ifndef KARVODOS_CORE_MFT_H
#define KARVODOS_CORE_MFT_H

#include "pools.h"

namespace kd {

constexpr uint32_t kMinResidentHeader = 0x18;
constexpr uint32_t kMinNonResidentHeader = 0x40;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFFu;
constexpr uint64_t kRecordMask = 0x0000FFFFFFFFFFFFull;
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordIsDirectory = 0x0002;
constexpr uint64_t kMftRecord = 0;
constexpr uint64_t kVolumeRecord = 3;

enum AttributeType : uint32_t {
  kStandardInformation = 0x10,
  kAttributeList = 0x20,
  kFileName = 0x30,
  kVolumeName = 0x60,
  kData = 0x80,
  kIndexRoot = 0x90,
  kIndexAllocation = 0xA0,
  kBitmap = 0xB0,
};

// One attribute of the record in the MFT buffer, by its offset in the
// record (8 bytes whatever the pointer size, so the list costs the same on
// every build). The header has been checked against the record: its name,
// value and run list lie inside it. Valid only while the buffer still holds
// that record; offset 0 ends the list.
struct AttributeNode {
  uint32_t type;
  uint16_t offset;
};

inline const uint8_t* AttributeHeader(const AttributeNode* a) { return gParsed.record + a->offset; }

struct MftContext {
  uint64_t record;   // last record loaded for this volume, kNone when none
  uint64_t cluster;  // first cluster of it
  uint32_t slot;     // byte offset of the record in the MFT buffer
};

// 0, or kRecordUnusable: the record is missing, not in use, or damaged.
int LoadMftRecord(uint64_t record, VolumeRecord* volume);
// The record loaded last; only meaningful right after LoadMftRecord.
const uint8_t* LoadedRecord();
uint64_t LoadedRecordNumber();
const AttributeNode* LoadedAttributes();

// Accessors of a checked attribute header.
inline bool IsNonResident(const AttributeNode* a) { return AttributeHeader(a)[8] != 0; }
inline uint16_t AttributeFlags(const AttributeNode* a) { return Le16(AttributeHeader(a) + 0x0C); }
inline uint16_t AttributeId(const AttributeNode* a) { return Le16(AttributeHeader(a) + 0x0E); }
inline uint32_t AttributeLength(const AttributeNode* a) { return Le32(AttributeHeader(a) + 4); }
inline uint8_t AttributeNameLength(const AttributeNode* a) { return AttributeHeader(a)[9]; }
inline const uint8_t* AttributeName(const AttributeNode* a) { return AttributeHeader(a) + Le16(AttributeHeader(a) + 0x0A); }
inline uint32_t ResidentLength(const AttributeNode* a) { return Le32(AttributeHeader(a) + 0x10); }
inline const uint8_t* ResidentValue(const AttributeNode* a) { return AttributeHeader(a) + Le16(AttributeHeader(a) + 0x14); }
inline uint64_t LowestVcn(const AttributeNode* a) { return Le64(AttributeHeader(a) + 0x10); }
inline uint64_t HighestVcn(const AttributeNode* a) { return Le64(AttributeHeader(a) + 0x18); }
inline const uint8_t* RunList(const AttributeNode* a) { return AttributeHeader(a) + Le16(AttributeHeader(a) + 0x20); }
inline const uint8_t* AttributeEnd(const AttributeNode* a) { return AttributeHeader(a) + AttributeLength(a); }
// Bytes allocated to a non-resident attribute (in its first extent).
inline uint64_t AllocatedSize(const AttributeNode* a) { return Le64(AttributeHeader(a) + 0x28); }
// Bytes of the value: the resident length, or the data size of a
// non-resident attribute.
inline uint64_t ValueSize(const AttributeNode* a) {
  return IsNonResident(a) ? Le64(AttributeHeader(a) + 0x30) : ResidentLength(a);
}

}  // namespace kd

#endif
