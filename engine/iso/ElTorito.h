// El Torito: the boot record volume descriptor and the boot catalog with one default entry.
#pragma once

#include <cstdint>

#include "tree/TreeTypes.h"

namespace kel {

struct BootEmulation {
  uint8_t mediaType;     // 0 no emulation, 1-3 the 1.2, 1.44 and 2.88 MB diskettes
  uint16_t sectorCount;  // 512-byte sectors loaded at start-up
};

// The emulation of a boot image of `size` bytes (one of the accepted sizes).
BootEmulation BootEmulationFor(int64_t size);

void WriteBootRecord(const TCDFiles& cd, uint8_t* block);
void WriteBootCatalog(const TCDFiles& cd, uint8_t* block);

}  // namespace kel
