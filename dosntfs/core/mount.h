// Mounting a discovered volume: pools, contexts, root directory and label.
#ifndef KARVODOS_CORE_MOUNT_H
#define KARVODOS_CORE_MOUNT_H

#include "volume_list.h"

namespace kd {

// 0, or 5 (no such volume, unreadable $MFT or root, no memory, or the
// shared buffers are held by a request).
int MountVolume(uint8_t letter, uint8_t volumeIndex);

}  // namespace kd

#endif
