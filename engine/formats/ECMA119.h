// On-disc records of ECMA-119 (ISO 9660), laid out byte for byte, with the both-endian and
// single-endian number fields the standard uses.
#pragma once

#include <cstdint>
#include <cstring>

namespace kel::ecma119 {

// 7.2.1 / 7.3.1: little-endian fields.
template <class T>
struct LE {
  uint8_t b[sizeof(T)];
  void Set(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(uint64_t(v) >> (8 * i));
  }
  T Get() const {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(b[i]) << (8 * i);
    return T(v);
  }
};

// 7.2.2 / 7.3.2: big-endian fields.
template <class T>
struct BE {
  uint8_t b[sizeof(T)];
  void Set(T v) {
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(uint64_t(v) >> (8 * (sizeof(T) - 1 - i)));
  }
  T Get() const {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | b[i];
    return T(v);
  }
};

// 7.2.3 / 7.3.3: both-byte orders, little-endian first.
template <class T>
struct Both {
  LE<T> le;
  BE<T> be;
  void Set(T v) {
    le.Set(v);
    be.Set(v);
  }
  T Get() const { return le.Get(); }
};

#pragma pack(push, 1)

// 9.1.5: recording date and time of a directory record.
struct RecordingDateTime {
  uint8_t years;  // since 1900
  uint8_t month, day, hour, minute, second;
  int8_t offset;  // from GMT in 15-minute intervals
};
static_assert(sizeof(RecordingDateTime) == 7);

inline constexpr uint8_t kFlagHidden = 0x01;
inline constexpr uint8_t kFlagDirectory = 0x02;
inline constexpr uint8_t kFlagMultiExtent = 0x80;

// 9.1: directory record without its identifier (which follows at byte 33).
struct DirectoryRecord {
  uint8_t length;
  uint8_t extAttrLength;
  Both<uint32_t> extent;
  Both<uint32_t> dataLength;
  RecordingDateTime date;
  uint8_t flags;
  uint8_t fileUnitSize;
  uint8_t interleaveGap;
  Both<uint16_t> volumeSequenceNumber;
  uint8_t identifierLength;
};
static_assert(sizeof(DirectoryRecord) == 33);

// 9.4: path table record without its identifier (which follows at byte 8).
template <template <class> class Endian>
struct PathTableRecord {
  uint8_t identifierLength;
  uint8_t extAttrLength;
  Endian<uint32_t> extent;
  Endian<uint16_t> parent;
};
static_assert(sizeof(PathTableRecord<LE>) == 8);

// 8.4.26.1: a date and time of a volume descriptor, as digits: year, month, day, hour, minute,
// second and hundredths ("YYYYMMDDHHMMSSCC"), then the offset from GMT in 15-minute intervals.
// All digits '0' with offset 0 mean "not specified".
struct DecimalDateTime {
  char digits[16];
  int8_t offset;
};
static_assert(sizeof(DecimalDateTime) == 17);

inline constexpr uint8_t kTypePrimary = 1;
inline constexpr uint8_t kTypeSupplementary = 2;
inline constexpr uint8_t kTypeTerminator = 255;

// 8.4 (primary) and 8.5 (supplementary and enhanced) volume descriptors share this layout.
struct VolumeDescriptor {
  uint8_t type;
  char standardId[5];  // "CD001"
  uint8_t version;
  uint8_t flags;
  char systemId[32];
  uint8_t volumeId[32];
  uint8_t unused72[8];
  Both<uint32_t> volumeSpaceSize;
  uint8_t escapeSequences[32];
  Both<uint16_t> volumeSetSize;
  Both<uint16_t> volumeSequenceNumber;
  Both<uint16_t> logicalBlockSize;
  Both<uint32_t> pathTableSize;
  LE<uint32_t> typeLPathTable;
  LE<uint32_t> optTypeLPathTable;
  BE<uint32_t> typeMPathTable;
  BE<uint32_t> optTypeMPathTable;
  DirectoryRecord rootRecord;
  uint8_t rootIdentifier;
  uint8_t volumeSetId[128];
  uint8_t publisherId[128];
  uint8_t dataPreparerId[128];
  uint8_t applicationId[128];
  uint8_t copyrightFileId[37];
  uint8_t abstractFileId[37];
  uint8_t bibliographicFileId[37];
  DecimalDateTime creation;
  DecimalDateTime modification;
  DecimalDateTime expiration;
  DecimalDateTime effective;
  uint8_t fileStructureVersion;
  uint8_t rest[1166];
};
static_assert(sizeof(VolumeDescriptor) == 2048);
static_assert(offsetof(VolumeDescriptor, rootRecord) == 156);
static_assert(offsetof(VolumeDescriptor, creation) == 813);
static_assert(offsetof(VolumeDescriptor, fileStructureVersion) == 881);

#pragma pack(pop)

}  // namespace kel::ecma119
