// On-disc records of ECMA-167 (the structures of a UDF volume), byte for byte; every number is
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/ECMA119.h"

namespace kel::ecma167 {

// Maps the volume and file structures of a UDF disc onto raw bytes, so that a block buffer can be
// filled or read through named fields. Numbers go through LE's Set and Get and all other fields
// are bytes, so no member needs alignment. Volume descriptors, file sets, file entries and file
// identifiers begin with a Tag that says which structure follows. A reader goes from the anchor to
// the volume descriptor sequence, from the logical volume to the file set, and from its root ICB
// to file entries and their data. The size and offset assertions guard the layout.
template <class T>
using LE = ecma119::LE<T>;

inline constexpr uint16_t kTagPrimaryVolume = 1;
inline constexpr uint16_t kTagAnchor = 2;
inline constexpr uint16_t kTagImplementationUse = 4;
inline constexpr uint16_t kTagPartition = 5;
inline constexpr uint16_t kTagLogicalVolume = 6;
inline constexpr uint16_t kTagUnallocatedSpace = 7;
inline constexpr uint16_t kTagTerminating = 8;
inline constexpr uint16_t kTagIntegrity = 9;
inline constexpr uint16_t kTagFileSet = 256;
inline constexpr uint16_t kTagFileIdentifier = 257;
inline constexpr uint16_t kTagFileEntry = 261;

#pragma pack(push, 1)

// 3/7.2: descriptor tag.
struct Tag {
  LE<uint16_t> identifier;
  LE<uint16_t> version;
  // Byte sum, modulo 256, of the other 15 bytes of the tag. It has to be computed last, after the
  // CRC and location are set.
  uint8_t checksum;
  uint8_t reserved;
  LE<uint16_t> serialNumber;
  LE<uint16_t> crc;
  // Counts the bytes after the tag that the CRC covers, so the body must be final before the CRC
  // is taken.
  LE<uint16_t> crcLength;
  // The descriptor's own block number: a copy recorded elsewhere needs a new location and
  // checksum, while its CRC stays valid because the tag is not covered.
  LE<uint32_t> location;
};
static_assert(sizeof(Tag) == 16);

// 1/7.4: entity identifier.
struct Regid {
  uint8_t flags;
  char identifier[23];
  uint8_t suffix[8];
};
static_assert(sizeof(Regid) == 32);

// 1/7.2.1: character set specification.
struct Charspec {
  uint8_t type;
  char information[63];
};
static_assert(sizeof(Charspec) == 64);

// 1/7.3: time stamp.
struct Timestamp {
  // The top four bits are the type and the low twelve a signed offset in minutes, unlike the
  // 15-minute units of ECMA-119. Type 1 at +60 minutes is 0x103C, at -60 minutes 0x1FC4.
  LE<uint16_t> typeAndTimezone;
  LE<int16_t> year;
  uint8_t month, day, hour, minute, second;
  // Each field runs from 0 to 99: 123456 microseconds are stored as 12, 34 and 56.
  uint8_t centiseconds, hundredsOfMicroseconds, microseconds;
};
static_assert(sizeof(Timestamp) == 12);

// 3/7.1: extent descriptor.
struct ExtentAd {
  LE<uint32_t> length;
  LE<uint32_t> location;
};

// 4/14.14.1 and 4/14.14.2: short and long allocation descriptors.
struct ShortAd {
  // That leaves 30 bits for the byte count, at most 1073741823, so a larger file needs several
  // descriptors.
  LE<uint32_t> length;  // the top two bits are the extent type
  LE<uint32_t> position;
};
struct LongAd {
  // Carries the extent type in its top two bits, as in ShortAd.
  LE<uint32_t> length;
  LE<uint32_t> logicalBlock;
  // Index into the logical volume's partition maps, not a partition number; with a single map it
  // is 0.
  LE<uint16_t> partitionReference;
  uint8_t implementationUse[6];
};
static_assert(sizeof(LongAd) == 16);

// 3/10.2: anchor volume descriptor pointer.
struct AnchorVolumeDescriptorPointer {
  Tag tag;
  ExtentAd mainSequence;
  ExtentAd reserveSequence;
  uint8_t reserved[480];
};
static_assert(sizeof(AnchorVolumeDescriptorPointer) == 512);

// 3/10.1: primary volume descriptor.
struct PrimaryVolumeDescriptor {
  Tag tag;
  LE<uint32_t> sequenceNumber;
  LE<uint32_t> primaryVolumeDescriptorNumber;
  // A fixed-length string field: its last byte holds the number of bytes used, including the
  // leading compression ID. Four 8-bit characters give a count of 5 in byte 31.
  uint8_t volumeIdentifier[32];
  LE<uint16_t> volumeSequenceNumber;
  LE<uint16_t> maximumVolumeSequenceNumber;
  LE<uint16_t> interchangeLevel;
  LE<uint16_t> maximumInterchangeLevel;
  LE<uint32_t> characterSetList;
  LE<uint32_t> maximumCharacterSetList;
  uint8_t volumeSetIdentifier[128];
  Charspec descriptorCharacterSet;
  Charspec explanatoryCharacterSet;
  ExtentAd volumeAbstract;
  ExtentAd volumeCopyrightNotice;
  Regid applicationIdentifier;
  Timestamp recordingTime;
  Regid implementationIdentifier;
  uint8_t implementationUse[64];
  LE<uint32_t> predecessorLocation;
  LE<uint16_t> flags;
  uint8_t reserved[22];
};
static_assert(sizeof(PrimaryVolumeDescriptor) == 512);
static_assert(offsetof(PrimaryVolumeDescriptor, recordingTime) == 376);

// 3/10.6: logical volume descriptor with one type 1 partition map.
struct LogicalVolumeDescriptor {
  Tag tag;
  LE<uint32_t> sequenceNumber;
  Charspec descriptorCharacterSet;
  uint8_t logicalVolumeIdentifier[128];
  LE<uint32_t> logicalBlockSize;
  Regid domainIdentifier;
  LongAd fileSetLocation;
  LE<uint32_t> mapTableLength;
  LE<uint32_t> numberOfPartitionMaps;
  Regid implementationIdentifier;
  uint8_t implementationUse[128];
  ExtentAd integritySequence;
  // The one map is 6 bytes long, from here to the end of the structure, and mapTableLength counts
  // the same 6 bytes. A second map would follow directly.
  uint8_t mapType, mapLength;
  LE<uint16_t> mapVolumeSequenceNumber;
  // Matches partitionNumber of the PartitionDescriptor; this links the volume to its space.
  LE<uint16_t> mapPartitionNumber;
};
static_assert(sizeof(LogicalVolumeDescriptor) == 446);

// 3/10.5: partition descriptor.
struct PartitionDescriptor {
  Tag tag;
  LE<uint32_t> sequenceNumber;
  LE<uint16_t> flags;
  LE<uint16_t> partitionNumber;
  Regid partitionContents;
  uint8_t partitionContentsUse[128];
  LE<uint32_t> accessType;
  // Base of the block numbers in allocation descriptors: with a start of 300, logical block 5 is
  // sector 305.
  LE<uint32_t> startingLocation;
  LE<uint32_t> length;
  Regid implementationIdentifier;
  uint8_t implementationUse[128];
  uint8_t reserved[156];
};
static_assert(sizeof(PartitionDescriptor) == 512);

// 3/10.8: unallocated space descriptor without descriptors.
struct UnallocatedSpaceDescriptor {
  Tag tag;
  LE<uint32_t> sequenceNumber;
  LE<uint32_t> numberOfDescriptors;
};
static_assert(sizeof(UnallocatedSpaceDescriptor) == 24);

// 3/10.4: implementation use volume descriptor carrying the logical volume information.
struct ImplementationUseVolumeDescriptor {
  Tag tag;
  LE<uint32_t> sequenceNumber;
  Regid implementationIdentifier;
  Charspec lviCharset;
  uint8_t logicalVolumeIdentifier[128];
  uint8_t lvInfo[3][36];
  Regid lvInformationImplementation;
  uint8_t implementationUse[128];
};
static_assert(sizeof(ImplementationUseVolumeDescriptor) == 512);

// 3/10.10: logical volume integrity descriptor with one partition and its implementation use.
struct LogicalVolumeIntegrityDescriptor {
  Tag tag;
  Timestamp recordingTime;
  LE<uint32_t> integrityType;
  ExtentAd nextIntegrityExtent;
  // Together with the 24 bytes after it, this forms the 32-byte contents use field.
  LE<uint64_t> nextUniqueId;
  uint8_t logicalVolumeContentsUse[24];
  LE<uint32_t> numberOfPartitions;
  // Counts from implementationIdentifier at byte 88, past both tables: 48 bytes to the end of the
  // structure, of which the last 2 are pad.
  LE<uint32_t> lengthOfImplementationUse;
  // This table and the next have one entry per partition, so a second partition would shift every
  // later field.
  LE<uint32_t> freeSpaceTable;
  LE<uint32_t> sizeTable;
  Regid implementationIdentifier;
  LE<uint32_t> numberOfFiles;
  LE<uint32_t> numberOfDirectories;
  LE<uint16_t> minimumReadRevision;
  LE<uint16_t> minimumWriteRevision;
  LE<uint16_t> maximumWriteRevision;
  uint8_t pad[2];
};
static_assert(sizeof(LogicalVolumeIntegrityDescriptor) == 136);

// 4/14.1: file set descriptor.
struct FileSetDescriptor {
  Tag tag;
  Timestamp recordingTime;
  LE<uint16_t> interchangeLevel;
  LE<uint16_t> maximumInterchangeLevel;
  LE<uint32_t> characterSetList;
  LE<uint32_t> maximumCharacterSetList;
  LE<uint32_t> fileSetNumber;
  LE<uint32_t> fileSetDescriptorNumber;
  Charspec logicalVolumeIdentifierCharset;
  uint8_t logicalVolumeIdentifier[128];
  Charspec fileSetCharset;
  uint8_t fileSetIdentifier[32];
  uint8_t copyrightFileIdentifier[32];
  uint8_t abstractFileIdentifier[32];
  LongAd rootDirectoryIcb;
  Regid domainIdentifier;
  uint8_t rest[64];
};
static_assert(sizeof(FileSetDescriptor) == 512);
static_assert(offsetof(FileSetDescriptor, rootDirectoryIcb) == 400);

// 4/14.6: ICB tag.
struct IcbTag {
  LE<uint32_t> priorRecordedEntries;
  LE<uint16_t> strategyType;
  LE<uint16_t> strategyParameter;
  LE<uint16_t> maximumEntries;
  uint8_t reserved;
  uint8_t fileType;
  uint8_t parentIcb[6];
  // The low three bits select the form of the allocation descriptors after the file entry: 0 for
  // short, 1 for long. They must agree with what is written there.
  LE<uint16_t> flags;
};
static_assert(sizeof(IcbTag) == 20);

// 4/14.9: file entry; its allocation descriptors follow at byte 176.
struct FileEntry {
  Tag tag;
  IcbTag icbTag;
  LE<uint32_t> uid;
  LE<uint32_t> gid;
  LE<uint32_t> permissions;
  LE<uint16_t> fileLinkCount;
  uint8_t recordFormat, recordDisplayAttributes;
  LE<uint32_t> recordLength;
  LE<uint64_t> informationLength;
  // Counts whole blocks, where informationLength counts bytes: 5000 bytes in 2048-byte blocks take
  // 3.
  LE<uint64_t> logicalBlocksRecorded;
  Timestamp accessTime, modificationTime, attributeTime;
  LE<uint32_t> checkpoint;
  LongAd extendedAttributeIcb;
  Regid implementationIdentifier;
  LE<uint64_t> uniqueId;
  // Extended attributes come before the allocation descriptors, which therefore start at 176 plus
  // this length, at 176 itself only when it is 0.
  LE<uint32_t> extendedAttributesLength;
  LE<uint32_t> allocationDescriptorsLength;
};
static_assert(sizeof(FileEntry) == 176);

// 4/14.4: file identifier descriptor; the identifier follows at byte 38.
struct FileIdentifierDescriptor {
  Tag tag;
  LE<uint16_t> fileVersionNumber;
  uint8_t characteristics;
  // Includes the compression ID byte; 0 for the parent entry, which has no name.
  uint8_t identifierLength;
  LongAd icb;
  // Implementation use bytes precede the identifier and push it back from byte 38. The whole
  // record is padded to a multiple of 4: with none of them and a 5-byte identifier, 43 becomes 44.
  LE<uint16_t> implementationUseLength;
};
static_assert(sizeof(FileIdentifierDescriptor) == 38);

#pragma pack(pop)

}  // namespace kel::ecma167
