// The UDF 1.50 bridge: the volume structures that sit in the image header beside the ISO 9660
// descriptors, and the closing anchor at the end of the image.
#pragma once

#include <cstdint>
#include <string_view>

#include "tree/TreeTypes.h"

namespace kel {

inline constexpr uint32_t kUdfRecognitionBlocks = 3;  // after the ISO 9660 terminator
inline constexpr uint32_t kUdfMainSequence = 32;
inline constexpr uint32_t kUdfReserveSequence = 48;
inline constexpr uint32_t kUdfIntegrity = 64;
inline constexpr uint32_t kUdfAnchor = 256;
inline constexpr uint32_t kUdfFileSet = 257;
inline constexpr uint32_t kUdfHeaderEnd = 259;  // first block after the file set's terminator
inline constexpr size_t kUdfLabelUnits = 15;

// The label as every UDF identifier of the volume records it.
std::u16string_view UdfLabel(const TCDFiles& cd);

// Prepare's steps: the start of the volume (the recognition sequence follows the ISO 9660
// descriptor set terminator at `terminator`) and the end, once the image size is final.
void UDFVolumeStart(TCDFiles& cd, uint32_t terminator);
void UDFEnd(TCDFiles& cd);

// Writes the image-relative block `block` (below kUdfHeaderEnd, after the ISO 9660 descriptor set)
// of the UDF volume structures at `out`: a zero block between them.
void WriteUDFVolumeBlock(const TCDFiles& cd, uint32_t block, uint8_t* out);
// The closing anchor for the image-relative `block`, written into one block at `out`.
void WriteClosingAnchor(const TCDFiles& cd, uint32_t block, uint8_t* out);
// An anchor at the medium's block `mediumBlock` pointing at this session's descriptor sequences.
void WriteAnchorAt(const TCDFiles& cd, uint32_t mediumBlock, uint8_t* out);

}  // namespace kel
