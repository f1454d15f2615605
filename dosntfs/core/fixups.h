// Update sequence fix-ups of multi-sector records (MFT and index records).
#ifndef KARVODOS_CORE_FIXUPS_H
#define KARVODOS_CORE_FIXUPS_H

#include "base.h"

namespace kd {

// Puts the saved words back at the end of every protected stride. The stride
// follows from the record size and the array's count (512 bytes on every
// volume, whatever the disk's sector size). False when the array is damaged
// or a stride's last word does not carry the sequence number: the record was
// torn by a write that did not finish, and none of it may be used.
bool ApplyFixups(uint8_t* record, uint32_t recordBytes);

}  // namespace kd

#endif
