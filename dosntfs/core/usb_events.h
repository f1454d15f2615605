// Attach and detach reports of the USB host driver. The host driver calls
// at times it chooses, possibly inside DOS, so its callback only records
// the report; scanning, mounting, drive-table changes and messages wait for
// the next safe point, a redirector entry while no request holds a volume.
#ifndef KARVODOS_CORE_USB_EVENTS_H
#define KARVODOS_CORE_USB_EVENTS_H

#include "base.h"

namespace kd {

enum UsbEventKind : uint16_t { kUsbAttached = 1, kUsbDetached = 2 };
constexpr uint32_t kUsbEventSlots = 8;

// Devices attached and not detached.
extern int8_t UsbDeviceCount;

// The body of the host driver's callback: AX = device address, BX = event.
// Reports beyond the free slots are dropped.
void UsbEvent(uint16_t address, uint16_t event);
// Carries out the recorded reports: an attach scans the device and enters
// its volumes, a detach takes the device's volumes offline (their requests
// then fail with "drive not ready").
void ProcessUsbEvents();
void ResetUsbEvents();

}  // namespace kd

#endif
