// Update sequence fix-ups of multi-sector records (MFT and index records).
#ifndef KARVODOS_CORE_FIXUPS_H
#define KARVODOS_CORE_FIXUPS_H

#include "base.h"

namespace kd {

// Puts the saved words back at the end of every protected stride. The stride
// follows from the record size and the array's count (512 bytes on every
// volume, whatever the disk's sector size). A word that does not carry the
// sequence number stays as it is. False when the array itself is damaged.
bool ApplyFixups(uint8_t* record, uint32_t recordBytes);

}  // namespace kd

#endif
