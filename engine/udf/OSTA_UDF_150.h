// The entity identifiers and character sets this system records in its UDF 1.50 structures.
#pragma once

#include <cstdint>

#include "formats/ECMA_167.h"

namespace kel::osta {

ecma167::Regid ImplementationIdentifier();
ecma167::Regid DomainIdentifier(bool inLogicalVolume);
ecma167::Regid PartitionContents();
ecma167::Regid LogicalVolumeInfoIdentifier();
ecma167::Charspec Cs0();

// Fills the tag of a descriptor of `descriptorBytes` bytes at `descriptor`: identifier, version
// 2, serial 1, location, the CRC over the `crcLength` bytes after the tag, then the checksum.
// `written`, when known, is how many bytes from the tag on may be non-zero (the rest is zero).
void FinishTag(uint8_t* descriptor, uint16_t identifier, uint32_t location, uint16_t crcLength,
               size_t written = SIZE_MAX);

}  // namespace kel::osta
