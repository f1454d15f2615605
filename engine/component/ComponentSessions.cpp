// The component's verifying, duplicate detection and previous-session operations. What they read
// of the disc waits out a drive at work as a run does.
#include "component/Component.h"

#include "check/BlockSource.h"
#include "check/SessionImport.h"
#include "check/SmartReferences.h"
#include "check/Verify.h"
#include "mmc/MMC.h"
#include "mmc/SenseRules.h"
#include "platform/SparseWriter.h"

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
  // Dropped even if the import then fails: ReadBlocks prefers a mounted image, and the addresses
  // imported here belong to the disc.
  mountedImage_.reset();
  // The patience lasts as long as this object, so it needs a name; an unnamed temporary would end
  // before the import began.
  TPatience wait(Device, kDriveAtWork);
  return kel::ImportSessionW(CDFiles, Device, SessionNo, DestPath);
}

bool ROVERoderaZav::MountISOImage(std::string_view ISOFileName) {
  return MountISOImageW(platform::AnsiToWide(ISOFileName));
}

bool ROVERoderaZav::MountISOImageW(const std::u16string& ISOFileName) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  mountedImage_.reset();
  // The old image is already released, so a failed import leaves none mounted. The file is opened
  // again below and kept, because ReadBlocks later fetches the contents of the imported files from
  // it.
  if (!ImportImageFile(CDFiles, ISOFileName, u"\\")) return false;
  mountedImage_ = platform::OpenFile(ISOFileName, platform::FileMode::ReadExisting);
  return mountedImage_ != nullptr;
}

std::u16string ROVERoderaZav::ReadVolumeLabelOfDisc(uint8_t SessionNo) {
  return AskPatiently(Device, kel::ReadVolumeLabelOfDisc, SessionNo);
}

bool ROVERoderaZav::SessionStartAddress(uint32_t Session, uint32_t& Start) {
  return AskPatiently(Device, kel::SessionStartAddress, Session, Start);
}

bool ROVERoderaZav::ReadSessionTree(uint8_t SessionNo, TDiscTree& Tree) {
  TPatience wait(Device, kDriveAtWork);
  // The extents in the new tree are disc addresses, so ReadDiscFile must go to the drive and not
  // to an image mounted earlier. ReadSessionVolume hands out no file entries and leaves the mount
  // alone.
  mountedImage_.reset();
  Tree = TDiscTree();
  // Session 0 stands for the last one: with three sessions on the disc it becomes 3. A count of
  // zero or below makes the method answer false with an empty tree. The wait above already covers
  // this question.
  int32_t session = SessionNo ? SessionNo : kel::SessionsOnDisc(Device);
  return session > 0 && ReadDiscSessionTree(Device, uint32_t(session), Tree);
}

bool ROVERoderaZav::ReadSessionVolume(uint8_t SessionNo, TSessionVolume& Volume) {
  TPatience wait(Device, kDriveAtWork);
  Volume = TSessionVolume();
  int32_t session = SessionNo ? SessionNo : kel::SessionsOnDisc(Device);
  return session > 0 && FindDiscSessionVolume(Device, uint32_t(session), Volume);
}

bool ROVERoderaZav::ReadImageTree(const std::u16string& ISOFileName, TDiscTree& Tree) {
  Tree = TDiscTree();
  // The image stays mounted so that ReadDiscFile can read the entries of this tree. If the file
  // cannot be opened, the earlier mount is gone too. True means that the file was opened; it says
  // nothing about what the tree holds.
  mountedImage_ = platform::OpenFile(ISOFileName, platform::FileMode::ReadExisting);
  if (!mountedImage_) return false;
  kel::ReadImageTree(*mountedImage_, Tree);
  return true;
}

bool ROVERoderaZav::ReadBlocks(uint32_t lba, uint64_t size,
                               const std::function<bool(const uint8_t* Data, uint32_t Bytes)>& Sink) {
  TPatience wait(Device, kDriveAtWork);
  std::unique_ptr<TBlockSource> source;
  // A mounted image takes precedence over the drive. The same address means different data in
  // each, so entries must be read while the source they came from is still the current one.
  if (mountedImage_)
    source = std::make_unique<TImageFileSource>(*mountedImage_);
  else
    source = std::make_unique<TDriveSource>(Device);
  return ReadExtent(*source, lba, int64_t(size), [&](const uint8_t* data, uint32_t bytes, uint32_t) { return Sink(data, bytes); });
}

bool ROVERoderaZav::ReadImportedFile(const TFileEntry& Entry,
                                     const std::function<bool(const uint8_t* Data, uint32_t Bytes)>& Sink) {
  return ReadBlocks(Entry.Address, uint64_t(Entry.FileSize), Sink);
}

bool ROVERoderaZav::ReadDiscFile(const TDiscEntry& Entry,
                                 const std::function<bool(const uint8_t* Data, uint32_t Bytes)>& Sink) {
  return ReadBlocks(Entry.extent, Entry.size, Sink);
}

TVerifyResult ROVERoderaZav::VerifyResult(int32_t FileId) const {
  // Also covers the time before any results exist. With ten results, ids 0 to 9 are looked up,
  // while -1 and 10 give NotChecked.
  if (FileId < 0 || size_t(FileId) >= CDFiles.VerifyResults.size()) return TVerifyResult::NotChecked;
  return CDFiles.VerifyResults[size_t(FileId)];
}

bool ROVERoderaZav::CopyDiscFile(const TDiscEntry& Entry, platform::File& Target) {
  platform::SparseWriter writer(Target, int64_t(Entry.size), true);
  bool ok = ReadDiscFile(Entry, [&](const uint8_t* data, uint32_t bytes) { return writer.Write(data, bytes); });
  // Finish stands first so that it runs even after a failed read; with ok in front, the short
  // circuit would skip it.
  return writer.Finish() && ok;
}

void ROVERoderaZav::EndChecks() {
  EndVerification(CDFiles, true);
  EndSmartReferences(CDFiles, true);
}

}  // namespace kel
