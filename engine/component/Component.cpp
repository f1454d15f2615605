/*
 * Carries the component's settings, insertions and lookups to the compilation and drive state it
 * owns, and hands completion messages to the user's handlers. Insertions are thin forwards to the
 * free functions of the same names, after passing on the current add-file handler. Lookups go by
 * index and answer with an empty value, false or -1 for an index out of range. With an owner,
 * workers' reports arrive through a message window that lives as long as the component; without
 * one no window is made.
 */
#include "component/Component.h"

#include "completion/Completion.h"
#include "stream/CDBurner.h"

namespace kel {

ROVERoderaZav::ROVERoderaZav(TComponent* AOwner) : TComponent(AOwner) {
  SetBurnProof(true);
  SetTestWrite(false);
  SetFinalizeDisc(false);
  SetReplaceFile(false);
  SetCacheSize(32);
  SetJolietFileSystem(true);
  SetUDFBridge(false);
  if (AOwner) {
    // The callback captures `this`, so the window must not outlive the component; the destructor
    // destroys it.
    window_ = platform::CreateMessageWindow(
        [this](uint32_t msg, intptr_t wParam, intptr_t lParam) { HandleMessage(msg, wParam, lParam); });
    CDFiles.hWNDFE = window_;
    Device.hWNDFE = window_;
  }
  Device.CloseFH = true;
}

ROVERoderaZav::~ROVERoderaZav() {
  // Threads of a run still going use the compilation: they stop first.
  EndRun(CDFiles);
  // ClearAll frees what the checks read, so they have to end before it.
  EndChecks();
  // A std::thread destroyed while still joinable terminates the program, so the erase is waited
  // for here.
  JoinWorker(eraseThread_);
  kel::ClearAll(CDFiles);
  // Last, because workers may post to the window until they have been joined.
  platform::DestroyMessageWindow(window_);
}

void ROVERoderaZav::SetCacheSize(uint32_t megabytes) {
  // Multiplied in 64 bits: 4096 megabytes would wrap to 0 in 32.
  uint64_t bytes = uint64_t(megabytes) * 1048576u;
  // Held between 2 MiB and 4095 MiB, the most whole megabytes a uint32_t can count in bytes. A
  // request for 1 is stored as 2097152 and reads back as 2; 5000 reads back as 4095.
  CDFiles.CacheSize = uint32_t(std::min<uint64_t>(std::max<uint64_t>(bytes, 2097152u), 0xFFF00000u));
}

// The engine's version text, also the first line of the drive log.
std::string ROVERoderaZav::Version() const { return "Kelburn engine " KELBURN_VERSION; }

void ROVERoderaZav::SetBootImage(std::string_view path) {
  if (path.empty()) return;
  // A refused path leaves the earlier image in place without an error; BootImage() shows which one
  // holds. A path of exactly kBootImagePathSize bytes is already too long, and the length is
  // tested before the file is looked at.
  if (path.size() >= size_t(kBootImagePathSize) || BootImageFileSize(platform::AnsiToWide(path)) < 0) return;
  kel::SetBootImage(CDFiles, path);
}

// Runs for each message of the window. A nonzero lParam means failure for erase, write and verify,
// but carries the byte count for duplicate detection. Handlers are tested first because calling an
// empty std::function throws.
void ROVERoderaZav::HandleMessage(uint32_t msg, intptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case WM_ERASE_DONE:
      if (FOnEraseDone) FOnEraseDone(this, 0, lParam != 0);
      break;
    case WM_WRITE_DONE:
      if (FOnWriteDone) FOnWriteDone(this, 0, lParam != 0);
      break;
    case WM_VERIFY_DONE:
      // wParam carries the file id; the cast brings back -1, which marks the final report.
      if (FOnVerifyDone) FOnVerifyDone(this, 0, int32_t(wParam), lParam != 0);
      break;
    case WM_SMARTREF_DONE:
      // Here wParam is an error number, reduced to whether there was one.
      if (FOnSmartRefGenDone) FOnSmartRefGenDone(this, wParam != 0, int32_t(lParam));
      break;
    default:
      break;
  }
}

// ---- Compilation ----------------------------------------------------------------------------------

pDirEntry ROVERoderaZav::CreateDir(std::string_view DestPath, std::string_view DirName) {
  return kel::CreateDir(CDFiles, DestPath, DirName);
}

pDirEntry ROVERoderaZav::CreateDirW(std::u16string_view DestPath, std::u16string_view DirName) {
  return kel::CreateDirW(CDFiles, DestPath, DirName);
}

pFileEntry ROVERoderaZav::InsertFile(std::string_view DestPath, std::string_view FileName) {
  // Assigned anew before every insertion, so a handler set between two calls takes effect with the
  // next one.
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertFile(CDFiles, DestPath, FileName);
}

pFileEntry ROVERoderaZav::InsertFileW(std::u16string_view DestPath, const std::u16string& FileName) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertFileW(CDFiles, DestPath, FileName);
}

pFileEntry ROVERoderaZav::InsertFileWithName(std::string_view DestPath, std::string_view FileName,
                                             std::string_view LongNameOnDisc, std::string_view ShortNameOnDisc) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertFileWithName(CDFiles, DestPath, FileName, LongNameOnDisc, ShortNameOnDisc);
}

pFileEntry ROVERoderaZav::InsertFileWithNameW(std::u16string_view DestPath, const std::u16string& FileName,
                                              std::u16string_view LongNameOnDisc,
                                              std::u16string_view ShortNameOnDisc) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertFileWithNameW(CDFiles, DestPath, FileName, LongNameOnDisc, ShortNameOnDisc);
}

pFileEntry ROVERoderaZav::InsertMemoryFile(std::string_view DestPath, const WIN32_FIND_DATAA& FindFileData,
                                           TGetDataEvent OnGetData) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertMemoryFile(CDFiles, DestPath, FindFileData, std::move(OnGetData));
}

pFileEntry ROVERoderaZav::InsertMemoryFileW(std::u16string_view DestPath, const WIN32_FIND_DATAW& FindFileData,
                                            TGetDataEvent OnGetData) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertMemoryFileW(CDFiles, DestPath, FindFileData, std::move(OnGetData));
}

pDirEntry ROVERoderaZav::InsertDir(std::string_view DestPath, std::string_view DirPath, std::string_view FileSpecs,
                                   bool Recursive, bool SavePath) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertDir(CDFiles, DestPath, DirPath, FileSpecs, Recursive, SavePath);
}

pDirEntry ROVERoderaZav::InsertDirW(std::u16string_view DestPath, const std::u16string& DirPath,
                                    const std::u16string& FileSpecs, bool Recursive, bool SavePath) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertDirW(CDFiles, DestPath, DirPath, FileSpecs, Recursive, SavePath);
}

pDirEntry ROVERoderaZav::InsertFolderW(std::u16string_view DestPath, const std::u16string& DirPath) {
  CDFiles.cbAddFileEvent = FOnAddFile;
  return kel::InsertFolderW(CDFiles, DestPath, DirPath);
}

// ---- Queries ------------------------------------------------------------------------------------------

pFileEntry ROVERoderaZav::EntryAt(int32_t FileId) const {
  // The sign is tested before the cast to size_t, which would turn -1 into a huge index. With a
  // FileCounter of 3, ids 0 to 2 are valid and 3 gives nullptr.
  return FileId >= 0 && FileId < CDFiles.FileCounter ? CDFiles.Files[size_t(FileId)] : nullptr;
}

std::u16string ROVERoderaZav::SourcePath(int32_t FileId) const {
  pFileEntry e = EntryAt(FileId);
  return e && e->Path ? std::u16string(e->Path) : std::u16string();
}

std::u16string ROVERoderaZav::FileName(int32_t FileId) const {
  pFileEntry e = EntryAt(FileId);
  return e && e->LongName ? std::u16string(e->LongName) : std::u16string();
}

std::string ROVERoderaZav::ShortFileName(int32_t FileId) const {
  pFileEntry e = EntryAt(FileId);
  return e ? std::string(e->ShortName) : std::string();
}

int64_t ROVERoderaZav::FileSize(int32_t FileId) const {
  pFileEntry e = EntryAt(FileId);
  // -1 marks an unknown id, so that 0 can mean an empty file.
  return e ? e->FileSize : -1;
}

std::u16string ROVERoderaZav::DirName(int32_t DirId) const {
  // Folder ids index Dirs and have their own counter; they are not interchangeable with file ids.
  if (DirId < 0 || DirId >= CDFiles.DirCounter) return {};
  pDirEntry d = CDFiles.Dirs[size_t(DirId)];
  return d->LongName ? std::u16string(d->LongName) : std::u16string();
}

bool ROVERoderaZav::IsDirectory(int32_t FileId) const {
  pFileEntry e = EntryAt(FileId);
  // False also for an unknown id, so it does not prove that a file exists.
  return e && e->DirRecord;
}

int64_t ROVERoderaZav::FileAddress(int32_t FileId) const {
  pFileEntry e = EntryAt(FileId);
  // Turns the entry's block number into a byte offset, widened first because offsets from 4 GiB on
  // do not fit 32 bits.
  return e ? int64_t(e->Address) * kBlockSize : -1;
}

int64_t ROVERoderaZav::FindFile(std::string_view Directory, std::string_view FileToFind) const {
  return kel::FindFile(CDFiles, platform::AnsiToWide(Directory), platform::AnsiToWide(FileToFind));
}

}  // namespace kel
