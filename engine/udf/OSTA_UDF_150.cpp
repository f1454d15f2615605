/*
 * Builds the entity identifiers and the character set that the volume and file structures embed,
 * and completes descriptor tags. FinishTag has to come last for a descriptor, because the CRC and
 * the checksum cover bytes the caller has filled in before.
 */
#include "udf/OSTA_UDF_150.h"

#include <cstring>
#include <initializer_list>

#include "udf/UDF_CRC.h"

namespace kel::osta {
namespace {

// strncpy pads the identifier with zeros, and leaves no terminator when the text fills the field.
// Unset suffix bytes stay zero.
ecma167::Regid MakeRegid(const char* identifier, std::initializer_list<uint8_t> suffix) {
  ecma167::Regid r{};
  std::strncpy(r.identifier, identifier, sizeof r.identifier);
  size_t i = 0;
  for (uint8_t b : suffix) r.suffix[i++] = b;
  return r;
}

}  // namespace

ecma167::Regid ImplementationIdentifier() { return MakeRegid("*Qadexsystem QadexUDF", {6}); }

ecma167::Regid DomainIdentifier(bool inLogicalVolume) {
  // The revision 0x0150 is stored low byte first, hence 0x50, 0x01.
  return MakeRegid("*OSTA UDF Compliant", {0x50, 0x01, uint8_t(inLogicalVolume ? 0x03 : 0x00)});
}

ecma167::Regid PartitionContents() { return MakeRegid("+NSR02", {0x50, 0x01, 0x06}); }

ecma167::Regid LogicalVolumeInfoIdentifier() { return MakeRegid("*UDF LV Info", {0x50, 0x01, 0x06}); }

ecma167::Charspec Cs0() {
  ecma167::Charspec c{};
  std::strncpy(c.information, "OSTA Compressed Unicode", sizeof c.information);
  return c;
}

void FinishTag(uint8_t* descriptor, uint16_t identifier, uint32_t location, uint16_t crcLength, size_t written) {
  auto* tag = reinterpret_cast<ecma167::Tag*>(descriptor);
  tag->identifier.Set(identifier);
  tag->version.Set(2);
  tag->reserved = 0;
  tag->serialNumber.Set(1);
  tag->location.Set(location);
  tag->crcLength.Set(crcLength);
  size_t tagged = written == SIZE_MAX ? crcLength : written - sizeof(ecma167::Tag);
  tag->crc.Set(UdfCrc(descriptor + sizeof(ecma167::Tag), crcLength, tagged));
  uint8_t sum = 0;
  // Byte 4 is the checksum itself and stays out of the sum. The sum covers the CRC, which must
  // therefore be stored first.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = uint8_t(sum + descriptor[i]);
  tag->checksum = sum;
}

}  // namespace kel::osta
