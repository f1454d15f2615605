// The USB host driver, reached over int 2Fh with EAX = 'USBD' and ES = the
// segment of a request block at offset 0 of its own paragraph.
#ifndef KARVODOS_DOS_USB_H
#define KARVODOS_DOS_USB_H

#include "core/base.h"

namespace kd {

enum UsbStatus : uint16_t { kUsbOk = 0, kUsbTooManyDrivers = 3, kUsbNoHostDriver = 6 };

// Registers UsbEvent with the host driver: the status of the registration.
// A second call answers from the first without calling the host driver.
uint16_t UsbInit();
// One 512-byte block by READ(10): the host driver's status, 0 on success.
int UsbReadBlock(uint16_t address, uint32_t lba, void* buffer);
// Makes the callback the host driver keeps return at once: done before the
// driver's memory is given back to DOS.
void NeutraliseUsbCallback();

}  // namespace kd

#endif
