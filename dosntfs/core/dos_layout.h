// DOS's internal structures at their DOS 4.0+ offsets.
#ifndef KARVODOS_CORE_DOS_LAYOUT_H
#define KARVODOS_CORE_DOS_LAYOUT_H

#include "base.h"

namespace kd {

namespace lol {  // List of Lists
constexpr uint32_t kCdsArray = 0x16;
constexpr uint32_t kBlockDevices = 0x20;
constexpr uint32_t kLastDrive = 0x21;
}  // namespace lol

namespace cds {  // Current Directory Structure entry
constexpr uint32_t kEntryBytes = 0x58;
constexpr uint32_t kPath = 0x00;
constexpr uint32_t kPathBytes = 67;
constexpr uint32_t kFlags = 0x43;
constexpr uint16_t kPhysical = 0x4000;
constexpr uint16_t kRedirected = 0xC000;
}  // namespace cds

namespace sda {  // swappable data area
constexpr uint32_t kDta = 0x0C;
constexpr uint32_t kFirstName = 0x9E;
constexpr uint32_t kFirstNameBytes = 128;
constexpr uint32_t kSearchAttribute = 0x24D;
constexpr uint32_t kExtendedOpenMode = 0x2E1;
constexpr uint32_t kBytes = 0x2E3;
}  // namespace sda

namespace sft {  // System File Table entry
constexpr uint32_t kReferenceCount = 0x00;
constexpr uint32_t kOpenMode = 0x02;
constexpr uint32_t kAttribute = 0x04;
constexpr uint32_t kDeviceInfo = 0x05;
constexpr uint32_t kSize = 0x11;
constexpr uint32_t kPosition = 0x15;
constexpr uint32_t kDriveLetter = 0x1B;
constexpr uint32_t kHandle = 0x1F;
constexpr uint32_t kName = 0x20;
constexpr uint32_t kBytes = 0x3B;
constexpr uint16_t kOpenedMode = 0x0020;
constexpr uint16_t kRemote = 0x8000;
}  // namespace sft

namespace find {  // find block in the DTA
constexpr uint32_t kDrive = 0x00;
constexpr uint32_t kTemplate = 0x01;
constexpr uint32_t kSearchAttribute = 0x0C;
constexpr uint32_t kFoundName = 0x15;
constexpr uint32_t kFoundAttribute = 0x20;
constexpr uint32_t kFoundTime = 0x2B;
constexpr uint32_t kFoundDate = 0x2D;
constexpr uint32_t kFoundSize = 0x31;
constexpr uint32_t kBytes = 0x35;
constexpr uint8_t kRemoteDrive = 0x80;
}  // namespace find

constexpr uint32_t kDriveCount = 26;

}  // namespace kd

#endif
