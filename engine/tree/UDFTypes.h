// The UDF layout state kept in the compilation: per directory, per entry, and for the image.
#pragma once

#include <cstdint>

#include "formats/ECMA_167.h"

namespace kel {

struct TFileEntry;
struct TDirEntry;

struct UDFDirectoryInformation {
  uint16_t FileLinkCount = 0;  // 1 + subdirectories
  int64_t InformationLength = 0;  // bytes of the directory's identifier descriptors
  uint32_t DirICB_LSOffsetWRTSession = 0;
  uint32_t DirData_LSOffsetWRTSession = 0;
};

struct UDFFileInformation {
  uint32_t FileICB_LSOffsetWRTSession = 0;
  // The identifier recorded when the long name does not fit one (nil: the long name itself).
  const char16_t* Identifier = nullptr;
};

enum class FileDirWritingStatus { WritingDirICB, WritingDirData, WritingFileICB };

// Block numbers ending in WRTSession count from the start of the image; the absolute block adds
// SessionStarting_LSA.
struct UDFBridgeInformation {
  uint32_t NumberOfDirectories = 0;
  uint32_t NumberOfFiles = 0;
  uint32_t VolumeRecognitionSequence_LSAWRTSession = 0;
  uint32_t AnchorVolumeDescriptorPointer_LSAWRTSession = 256;
  uint32_t MainVolumeDescriptorSequenceExtent_LSAWRTSession = 32;
  uint32_t ReserveVolumeDescriptorSequenceExtent_LSAWRTSession = 48;
  uint32_t LogicalVolumeIntegrityDescriptor_LSAWRTSession = 64;
  uint32_t PartitionStarting_LSA = 257;
  uint32_t LengthOfPartitionPortionInSession_LBS = 0;
  uint32_t FileSetDescriptor_LSAWRTSession = 257;
  uint32_t RootDirectoryICB_LSAWRTSession = 0;
  uint32_t NumberOfBlocksRequiredForFileDirStructures = 0;
  uint32_t ISODataPortionStarting_LSAWRTSession = 0;
  uint32_t LastAnchorVolumeDescriptorPointer_LSAWRTSession = 0;
  uint32_t SessionStarting_LSA = 0;
  int64_t ICB_UniqueID = 16;
  bool IsNewPacketRequiredForLastAVDP = false;
  ecma167::Timestamp UDFTimeStamp{};
};

}  // namespace kel
