#include "usb_events.h"

#include "drive_letters.h"
#include "volume_list.h"

namespace kd {

int8_t UsbDeviceCount;

namespace {

struct Report {
  uint16_t address;
  uint16_t event;
};

// Written by the callback, read at safe points; the count is bumped last,
// so a report is complete before it is seen.
Report gReports[kUsbEventSlots];
volatile uint8_t gRecorded;
uint8_t gProcessed;

void TakeOffline(uint16_t address) {
  for (VolumeRecord* v = VolumeList; v && v->next; v = v->next)
    if (v->usb && v->usbAddress == address) v->offline = 1;
}

}  // namespace

void UsbEvent(uint16_t address, uint16_t event) {
  if (event != kUsbAttached && event != kUsbDetached) return;
  if (uint8_t(gRecorded - gProcessed) >= kUsbEventSlots) return;
  gReports[gRecorded % kUsbEventSlots] = Report{address, event};
  gRecorded = uint8_t(gRecorded + 1);
}

void ProcessUsbEvents() {
  while (gProcessed != gRecorded) {
    Report r = gReports[gProcessed % kUsbEventSlots];
    gProcessed = uint8_t(gProcessed + 1);
    if (r.event == kUsbAttached) {
      ScanUsbDevice(r.address);
      ++UsbDeviceCount;
    } else {
      TakeOffline(r.address);
      if (UsbDeviceCount > 0) --UsbDeviceCount;
    }
  }
}

void ResetUsbEvents() {
  gRecorded = 0;
  gProcessed = 0;
  UsbDeviceCount = 0;
}

}  // namespace kd
