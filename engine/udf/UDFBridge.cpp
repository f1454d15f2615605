/*
 * Builds the fixed volume structures of a UDF bridge image one block at a time from the numbers in
 * UDFBridgeInfo. UDFVolumeStart runs first, because it resets the counters that the file layout
 * then adds to; UDFEnd follows once the image size is known, and only then can the blocks be
 * written. WriteUDFVolumeBlock maps an image-relative block number to its writer. The writers of
 * tagged descriptors zero the block, fill in the fields and finish the tag last, as its CRC covers
 * those fields.
 */
#include "udf/UDFBridge.h"

#include <cstring>
#include <iterator>

#include "formats/ECMA_167.h"
#include "udf/OSTA_UDF_150.h"
#include "udf/UDFTime.h"
#include "udf/UDFUnicode.h"

namespace kel {
namespace {

using namespace ecma167;

// From the partition's start to the block before the closing anchor of this session.
uint32_t PartitionLength(const UDFBridgeInformation& u) {
  // For 1000 blocks in a first session the portion is 742 and the partition starts at 257, so the
  // length is 742: blocks 257 to 998. A start lowered to 200 by UDFEnd adds the 57 blocks in
  // between.
  return u.SessionStarting_LSA + u.LengthOfPartitionPortionInSession_LBS + (kUdfFileSet - u.PartitionStarting_LSA);
}

// Overlays D on the raw block, so D must be no larger than a block. Fields a writer does not set
// stay zero, reserved ones included.
template <class D>
D& Clear(uint8_t* at) {
  std::memset(at, 0, kBlockSize);
  return *reinterpret_cast<D*>(at);
}

// 2/9.1: beginning, NSR and terminating extended area descriptors, one block each.
constexpr const char* kRecognitionSequence[] = {"BEA01", "NSR02", "TEA01"};
static_assert(std::size(kRecognitionSequence) == kUdfRecognitionBlocks);
// Five descriptors and the terminator, as the cases of WriteSequenceDescriptor; the rest of each
// 16-block extent stays zero.
constexpr uint32_t kSequenceBlocks = 6;

void WriteRecognition(uint32_t index, uint8_t* at) {
  std::memset(at, 0, kBlockSize);
  std::memcpy(at + 1, kRecognitionSequence[index], 5);
  at[6] = 1;
}

void WritePrimary(const TCDFiles& cd, uint8_t* at, uint32_t location) {
  auto& d = Clear<PrimaryVolumeDescriptor>(at);
  d.sequenceNumber.Set(1);
  PutDstring(UdfLabel(cd), 16, d.volumeIdentifier, sizeof d.volumeIdentifier);
  d.volumeSequenceNumber.Set(1);
  d.maximumVolumeSequenceNumber.Set(1);
  d.interchangeLevel.Set(2);
  d.maximumInterchangeLevel.Set(3);
  d.characterSetList.Set(1);
  d.maximumCharacterSetList.Set(1);
  PutDstring(u"0CFE90CB", 8, d.volumeSetIdentifier, sizeof d.volumeSetIdentifier);
  d.descriptorCharacterSet = osta::Cs0();
  d.explanatoryCharacterSet = osta::Cs0();
  d.recordingTime = cd.UDFBridgeInfo.UDFTimeStamp;
  d.implementationIdentifier = osta::ImplementationIdentifier();
  osta::FinishTag(at, kTagPrimaryVolume, location, 496);
}

void WriteLogicalVolume(const TCDFiles& cd, uint8_t* at, uint32_t location) {
  const UDFBridgeInformation& u = cd.UDFBridgeInfo;
  auto& d = Clear<LogicalVolumeDescriptor>(at);
  d.sequenceNumber.Set(2);
  d.descriptorCharacterSet = osta::Cs0();
  PutDstring(UdfLabel(cd), 16, d.logicalVolumeIdentifier, sizeof d.logicalVolumeIdentifier);
  d.logicalBlockSize.Set(kBlockSize);
  d.domainIdentifier = osta::DomainIdentifier(true);
  // Two blocks: the file set descriptor and the terminator after it.
  d.fileSetLocation.length.Set(4096);
  // The file set is addressed within the partition, whereas the integrity sequence below takes a
  // block of the medium.
  d.fileSetLocation.logicalBlock.Set(u.SessionStarting_LSA + u.FileSetDescriptor_LSAWRTSession - u.PartitionStarting_LSA);
  d.mapTableLength.Set(6);
  d.numberOfPartitionMaps.Set(1);
  d.implementationIdentifier = osta::ImplementationIdentifier();
  d.integritySequence.length.Set(8192);
  d.integritySequence.location.Set(u.SessionStarting_LSA + kUdfIntegrity);
  d.mapType = 1;
  d.mapLength = 6;
  d.mapVolumeSequenceNumber.Set(1);
  // Matches the partition number that WritePartition leaves at zero.
  d.mapPartitionNumber.Set(0);
  // The CRC takes in the partition map: 440 fixed bytes and 6 of map, less the 16 of the tag.
  osta::FinishTag(at, kTagLogicalVolume, location, 430);
}

void WritePartition(const TCDFiles& cd, uint8_t* at, uint32_t location) {
  auto& d = Clear<PartitionDescriptor>(at);
  d.sequenceNumber.Set(3);
  d.flags.Set(1);
  d.partitionContents = osta::PartitionContents();
  d.accessType.Set(1);
  d.startingLocation.Set(cd.UDFBridgeInfo.PartitionStarting_LSA);
  d.length.Set(PartitionLength(cd.UDFBridgeInfo));
  d.implementationIdentifier = osta::ImplementationIdentifier();
  osta::FinishTag(at, kTagPartition, location, 496);
}

void WriteUnallocatedSpace(uint8_t* at, uint32_t location) {
  auto& d = Clear<UnallocatedSpaceDescriptor>(at);
  d.sequenceNumber.Set(4);
  // No extents are listed, so the descriptor is 24 bytes long and 8 remain after the tag.
  osta::FinishTag(at, kTagUnallocatedSpace, location, 8);
}

void WriteImplementationUse(const TCDFiles& cd, uint8_t* at, uint32_t location) {
  auto& d = Clear<ImplementationUseVolumeDescriptor>(at);
  d.sequenceNumber.Set(5);
  d.implementationIdentifier = osta::LogicalVolumeInfoIdentifier();
  d.lviCharset = osta::Cs0();
  PutDstring(UdfLabel(cd), 16, d.logicalVolumeIdentifier, sizeof d.logicalVolumeIdentifier);
  d.lvInformationImplementation = osta::ImplementationIdentifier();
  osta::FinishTag(at, kTagImplementationUse, location, 496);
}

// The terminating descriptor's tag location is its own block, the one after what it ends.
void WriteTerminating(uint8_t* at, uint32_t location) {
  Clear<Tag>(at);
  osta::FinishTag(at, kTagTerminating, location, 496);
}

// The descriptor `index` of a volume descriptor sequence, at the medium's block `location`.
void WriteSequenceDescriptor(const TCDFiles& cd, uint32_t index, uint8_t* at, uint32_t location) {
  // The main and reserve sequences both come through here with the same contents; only the tag,
  // which holds the block's own location, differs.
  switch (index) {
    case 0:
      return WritePrimary(cd, at, location);
    case 1:
      return WriteLogicalVolume(cd, at, location);
    case 2:
      return WritePartition(cd, at, location);
    case 3:
      return WriteUnallocatedSpace(at, location);
    case 4:
      return WriteImplementationUse(cd, at, location);
    default:
      return WriteTerminating(at, location);
  }
}

void WriteIntegrity(const TCDFiles& cd, uint8_t* at) {
  const UDFBridgeInformation& u = cd.UDFBridgeInfo;
  auto& d = Clear<LogicalVolumeIntegrityDescriptor>(at);
  d.recordingTime = u.UDFTimeStamp;
  d.integrityType.Set(1);
  // Unique ids run from 16 and the root takes 0, so 3 directories and 10 files use 16 to 27; the
  // 29 recorded here lies above them all.
  d.nextUniqueId.Set(uint64_t(u.NumberOfDirectories) + u.NumberOfFiles + 16);
  d.numberOfPartitions.Set(1);
  d.lengthOfImplementationUse.Set(48);
  d.freeSpaceTable.Set(0);
  d.sizeTable.Set(PartitionLength(u));
  d.implementationIdentifier = osta::ImplementationIdentifier();
  d.numberOfFiles.Set(u.NumberOfFiles);
  d.numberOfDirectories.Set(u.NumberOfDirectories);
  d.minimumReadRevision.Set(0x0150);
  d.minimumWriteRevision.Set(0x0150);
  d.maximumWriteRevision.Set(0x0150);
  // 136 bytes less the tag: 80 fixed, 4 for each of the two tables and 48 of implementation use.
  osta::FinishTag(at, kTagIntegrity, u.SessionStarting_LSA + kUdfIntegrity, 120);
}

// Descriptors inside the partition carry partition-relative tag locations, unlike the volume
// descriptors, whose tags hold the medium's block. In a first session a partition start of 257
// gives 0, and one lowered to 200 gives 57.
uint32_t FileSetLogical(const UDFBridgeInformation& u) {
  return u.SessionStarting_LSA + u.FileSetDescriptor_LSAWRTSession - u.PartitionStarting_LSA;
}

void WriteFileSet(const TCDFiles& cd, uint8_t* at) {
  const UDFBridgeInformation& u = cd.UDFBridgeInfo;
  auto& d = Clear<FileSetDescriptor>(at);
  d.recordingTime = u.UDFTimeStamp;
  d.interchangeLevel.Set(3);
  d.maximumInterchangeLevel.Set(3);
  d.characterSetList.Set(1);
  d.maximumCharacterSetList.Set(1);
  d.logicalVolumeIdentifierCharset = osta::Cs0();
  PutDstring(UdfLabel(cd), 16, d.logicalVolumeIdentifier, sizeof d.logicalVolumeIdentifier);
  d.fileSetCharset = osta::Cs0();
  PutDstring(UdfLabel(cd), 16, d.fileSetIdentifier, sizeof d.fileSetIdentifier);
  d.rootDirectoryIcb.length.Set(kBlockSize);
  // The root's block comes from LayoutUDFFileStructures, which has to run before this block is
  // written.
  d.rootDirectoryIcb.logicalBlock.Set(u.RootDirectoryICB_LSAWRTSession + u.SessionStarting_LSA - u.PartitionStarting_LSA);
  d.domainIdentifier = osta::DomainIdentifier(false);
  osta::FinishTag(at, kTagFileSet, FileSetLogical(u), 496);
}

void WriteAnchor(const UDFBridgeInformation& u, uint8_t* at, uint32_t location) {
  auto& d = Clear<AnchorVolumeDescriptorPointer>(at);
  d.mainSequence.length.Set(32768);
  d.mainSequence.location.Set(u.SessionStarting_LSA + kUdfMainSequence);
  d.reserveSequence.length.Set(32768);
  d.reserveSequence.location.Set(u.SessionStarting_LSA + kUdfReserveSequence);
  osta::FinishTag(at, kTagAnchor, location, 496);
}

}  // namespace

std::u16string_view UdfLabel(const TCDFiles& cd) {
  // Fifteen units at two bytes, the compression id and the length byte make 32, which just fills a
  // 32-byte dstring. The view borrows the label's text.
  return CutUnits(std::u16string_view(cd.VolumeLabelW), kUdfLabelUnits);
}

void UDFVolumeStart(TCDFiles& cd, uint32_t terminator) {
  UDFBridgeInformation& u = cd.UDFBridgeInfo;
  u.UDFTimeStamp = MakeUdfTimestamp(platform::FileTimeToSystemTime(cd.BuildTime));
  // The root is counted here, since LayoutDirectory counts the entries it finds and no entry lists
  // the root.
  u.NumberOfDirectories = 1;
  u.NumberOfFiles = 0;
  u.ICB_UniqueID = 16;
  u.NumberOfBlocksRequiredForFileDirStructures = 0;
  u.VolumeRecognitionSequence_LSAWRTSession = terminator + 1;
  u.AnchorVolumeDescriptorPointer_LSAWRTSession = kUdfAnchor;
  u.MainVolumeDescriptorSequenceExtent_LSAWRTSession = kUdfMainSequence;
  u.ReserveVolumeDescriptorSequenceExtent_LSAWRTSession = kUdfReserveSequence;
  u.LogicalVolumeIntegrityDescriptor_LSAWRTSession = kUdfIntegrity;
  u.PartitionStarting_LSA = kUdfFileSet;
  u.FileSetDescriptor_LSAWRTSession = kUdfFileSet;
}

void UDFEnd(TCDFiles& cd) {
  UDFBridgeInformation& u = cd.UDFBridgeInfo;
  // Files of an earlier session recorded below the usual partition start would get negative
  // logical blocks: the partition then starts at the lowest of them.
  for (pFileEntry e : cd.Files)
    if (e->Imported && e->FileSize > 0 && e->Address < u.PartitionStarting_LSA) u.PartitionStarting_LSA = e->Address;
  u.LastAnchorVolumeDescriptorPointer_LSAWRTSession = cd.TotalImageSize - 1;
  // The partition portion runs from 257 to the block before the closing anchor: 1000 blocks give
  // 999 - 256 - 1 = 742.
  u.LengthOfPartitionPortionInSession_LBS = (cd.TotalImageSize - 1) - kUdfAnchor - 1;
  u.ISODataPortionStarting_LSAWRTSession = cd.FirstDataSector;
}

void WriteUDFVolumeBlock(const TCDFiles& cd, uint32_t block, uint8_t* out) {
  const UDFBridgeInformation& u = cd.UDFBridgeInfo;
  uint32_t medium = u.SessionStarting_LSA + block;
  uint32_t recognition = u.VolumeRecognitionSequence_LSAWRTSession;
  // Comparing first keeps the unsigned subtraction from wrapping for blocks below the start.
  if (block >= recognition && block - recognition < std::size(kRecognitionSequence))
    return WriteRecognition(block - recognition, out);
  for (uint32_t sequence : {kUdfMainSequence, kUdfReserveSequence})
    if (block >= sequence && block - sequence < kSequenceBlocks)
      return WriteSequenceDescriptor(cd, block - sequence, out, medium);
  if (block == kUdfIntegrity) return WriteIntegrity(cd, out);
  if (block == kUdfIntegrity + 1) return WriteTerminating(out, medium);
  if (block == kUdfAnchor) return WriteAnchor(u, out, medium);
  if (block == u.FileSetDescriptor_LSAWRTSession) return WriteFileSet(cd, out);
  // This terminator lies in the partition too, so its tag gets the logical block after the file
  // set's.
  if (block == u.FileSetDescriptor_LSAWRTSession + 1) return WriteTerminating(out, FileSetLogical(u) + 1);
  std::memset(out, 0, kBlockSize);
}

void WriteClosingAnchor(const TCDFiles& cd, uint32_t block, uint8_t* out) {
  WriteAnchorAt(cd, block + cd.UDFBridgeInfo.SessionStarting_LSA, out);
}

void WriteAnchorAt(const TCDFiles& cd, uint32_t mediumBlock, uint8_t* out) {
  // Only the tag depends on mediumBlock; both extents are still derived from SessionStarting_LSA.
  WriteAnchor(cd.UDFBridgeInfo, out, mediumBlock);
}

}  // namespace kel
