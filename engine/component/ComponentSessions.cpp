// The component's verifying, duplicate detection and previous-session operations.
#include "component/Component.h"
#include "check/SessionImport.h"
#include "check/SmartReferences.h"
#include "check/Verify.h"

namespace kel {

bool ROVERoderaZav::VerifyDisc(bool StopOnMismatch, bool FireVerifyEventOnAllFiles) {
  return kel::VerifyDisc(CDFiles, Device, StopOnMismatch, FireVerifyEventOnAllFiles, FOnVerifyDone);
}

bool ROVERoderaZav::GenerateSmartReferences() { return kel::GenerateSmartReferences(CDFiles, FOnSmartRefGenDone); }

int32_t ROVERoderaZav::ImportSession(uint8_t SessionNo, std::string_view DestPath) {
  return ImportSessionW(SessionNo, platform::AnsiToWide(DestPath));
}

int32_t ROVERoderaZav::ImportSessionW(uint8_t SessionNo, std::u16string_view DestPath) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::ImportSessionW(CDFiles, Device, SessionNo, DestPath);
}

bool ROVERoderaZav::MountISOImage(std::string_view ISOFileName) {
  return MountISOImageW(platform::AnsiToWide(ISOFileName));
}

bool ROVERoderaZav::MountISOImageW(const std::u16string& ISOFileName) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return ImportImageFile(CDFiles, ISOFileName, u"\\");
}

std::u16string ROVERoderaZav::ReadVolumeLabelOfDisc(uint8_t SessionNo) { return kel::ReadVolumeLabelOfDisc(Device, SessionNo); }

void ROVERoderaZav::EndChecks() {
  EndVerification(CDFiles, true);
  EndSmartReferences(CDFiles, true);
}

}  // namespace kel
