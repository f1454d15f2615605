#include "iso/ElTorito.h"

#include <cstring>

namespace kel {
namespace {

void PutLE(uint8_t* at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = uint8_t(v >> (8 * i));
}

}  // namespace

BootEmulation BootEmulationFor(int64_t size) {
  switch (size) {
    case 1228800:
      return {1, 1};
    case 1474560:
      return {2, 1};
    case 2949120:
      return {3, 1};
    default:
      return {0, 4};
  }
}

// Addresses on the medium add FirstWritableSector like every other address, so a boot image in a
// later session is found where it was recorded.
void WriteBootRecord(const TCDFiles& cd, uint8_t* block) {
  std::memset(block, 0, kBlockSize);
  block[0] = 0;
  std::memcpy(block + 1, "CD001", 5);
  block[6] = 1;
  std::memcpy(block + 7, "EL TORITO SPECIFICATION", 23);
  PutLE(block + 71, cd.BootCatalogLocation + cd.FirstWritableSector, 4);
}

void WriteBootCatalog(const TCDFiles& cd, uint8_t* block) {
  std::memset(block, 0, kBlockSize);
  block[0] = 1;  // validation entry, platform 80x86
  std::memcpy(block + 4, "Qadex CD/DVD Burner", 19);
  block[30] = 0x55;
  block[31] = 0xAA;
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = uint16_t(sum + (block[i] | block[i + 1] << 8));
  PutLE(block + 28, uint16_t(-sum), 2);

  BootEmulation emulation = BootEmulationFor(cd.BootImageSize);
  block[32] = 0x88;  // bootable
  block[33] = emulation.mediaType;
  PutLE(block + 38, emulation.sectorCount, 2);
  PutLE(block + 40, cd.BootImageLocation + cd.FirstWritableSector, 4);
}

}  // namespace kel
