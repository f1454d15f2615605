// The component's recording side: recording a compilation or an image file to the selected drive,
// and erasing its medium.
#include "component/Component.h"

#include "mmc/SenseRules.h"
#include "record/DriveWriter.h"
#include "record/Erase.h"

namespace kel {

bool ROVERoderaZav::Burn() { return kel::Burn(CDFiles, Device, this, FOnWriteDone); }

bool ROVERoderaZav::BurnISOImage(std::string_view FileName) {
  return kel::BurnISOImage(CDFiles, Device, FileName, this, FOnWriteDone);
}

bool ROVERoderaZav::BurnISOImageW(const std::u16string& FileName) {
  return kel::BurnISOImageW(CDFiles, Device, FileName, this, FOnWriteDone);
}

uint32_t ROVERoderaZav::GrownVolumeSize() { return AskPatiently(Device, kel::GrownVolumeSize); }

uint32_t ROVERoderaZav::ImageCapacity() { return AskPatiently(Device, kel::ImageCapacity); }

bool ROVERoderaZav::EraseDisc(bool Quick) { return kel::EraseDisc(CDFiles, Device, Quick, FOnEraseDone, eraseThread_); }

}  // namespace kel
