// Disk images standing in for BIOS disks and USB devices on the host.
#ifndef KARVODOS_HOST_IMAGE_DISK_H
#define KARVODOS_HOST_IMAGE_DISK_H

#include <cstdint>
#include <string>

namespace kdhost {

enum class DiskKind { kBios, kUsb };

// Forgets all images and points the core's platform at them.
void ResetImageDisks();
// BIOS images become drives 80h, 81h, ... and USB images addresses 1, 2, ...
// in the order attached. A sector size of 0 is taken from the image: the
// boot sector of a bare volume, or where the partition table's signature is.
bool AttachImage(const std::string& path, DiskKind kind, uint16_t sectorSize, std::string* error);
int UsbImageCount();

}  // namespace kdhost

#endif
