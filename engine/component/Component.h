// ROVERoderaZav: the one public class of the engine. It holds the compilation and the drive-access
// state, forwards its operations to them, and delivers completion events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/DiscTree.h"
#include "component/ComponentBase.h"
#include "drive/DeviceTypes.h"
#include "tree/Tree.h"
#include "tree/TreeTypes.h"

namespace kel {

class ROVERoderaZav : public TComponent {
 public:
  explicit ROVERoderaZav(TComponent* AOwner);
  ~ROVERoderaZav() override;

  // ---- Settings -------------------------------------------------------------------------------
  bool BurnProof() const { return Device.BurnProof; }
  void SetBurnProof(bool v) { Device.BurnProof = v; }
  bool TestWrite() const { return Device.TestWrite; }
  void SetTestWrite(bool v) { Device.TestWrite = v; }
  bool FinalizeDisc() const { return Device.FinalizeDisc; }
  void SetFinalizeDisc(bool v) { Device.FinalizeDisc = v; }
  bool ReplaceFile() const { return CDFiles.ReplaceFile; }
  void SetReplaceFile(bool v) { CDFiles.ReplaceFile = v; }
  // Entries that cannot be read while the compilation is built are left out (and noted) instead of
  // failing the insertion.
  bool SkipUnreadable() const { return CDFiles.SkipUnreadable; }
  void SetSkipUnreadable(bool v) { CDFiles.SkipUnreadable = v; }
  std::string VolumeID() const { return CDFiles.VolumeLabel; }
  void SetVolumeID(std::string_view label) { SetVolumeLabel(CDFiles, label); }
  std::u16string VolumeIDW() const { return CDFiles.VolumeLabelW; }
  void SetVolumeIDW(std::u16string_view label) { SetVolumeLabelW(CDFiles, label); }
  // The label as each tree records it: ISO 9660 in d-characters and spaces, Joliet and UDF as given, each
  // cut where it has less room than the label field.
  std::string IsoVolumeLabel() const;
  std::u16string JolietVolumeLabel() const;
  std::u16string UdfVolumeLabel() const;
  // Megabytes; never less than 2.
  uint32_t CacheSize() const { return CDFiles.CacheSize / 1048576; }
  void SetCacheSize(uint32_t megabytes);
  bool JolietFileSystem() const { return CDFiles.JolietFS; }
  void SetJolietFileSystem(bool v) { CDFiles.JolietFS = v; }
  bool ISO9660v1999FS() const { return CDFiles.ISO9660v1999FS; }
  void SetISO9660v1999FS(bool v) { CDFiles.ISO9660v1999FS = v; }
  bool UDFBridge() const { return CDFiles.UDFBridge; }
  void SetUDFBridge(bool v) { CDFiles.UDFBridge = v; }
  // Rock Ridge fields in the ISO 9660 tree. Set it before importing or inserting: with it, links,
  // devices and FIFOs of an imported session are kept and links under the sources are recorded as
  // links; without it they are left out (and named in ImportNotes).
  bool RockRidge() const { return CDFiles.RockRidge; }
  void SetRockRidge(bool v) { CDFiles.RockRidge = v; }
  bool RockRidgeRational() const { return CDFiles.RockRidgeRational; }
  void SetRockRidgeRational(bool v) { CDFiles.RockRidgeRational = v; }
  std::string Version() const;
  std::string BootImage() const { return CDFiles.BootImage; }
  // Accepts only files of one of the boot image sizes; empty text changes nothing.
  void SetBootImage(std::string_view path);

  // ---- Events -----------------------------------------------------------------------------------
  const TAddFileEvent& OnAddFile() const { return FOnAddFile; }
  void SetOnAddFile(TAddFileEvent h) { FOnAddFile = std::move(h); }
  const TWriteDoneEvent& OnWriteDone() const { return FOnWriteDone; }
  void SetOnWriteDone(TWriteDoneEvent h) { FOnWriteDone = std::move(h); }
  const TEraseDoneEvent& OnEraseDone() const { return FOnEraseDone; }
  void SetOnEraseDone(TEraseDoneEvent h) { FOnEraseDone = std::move(h); }
  const TVerifyDoneEvent& OnVerifyDone() const { return FOnVerifyDone; }
  void SetOnVerifyDone(TVerifyDoneEvent h) { FOnVerifyDone = std::move(h); }
  const TSmartRefGenDoneEvent& OnGenerateSmartReferencesDone() const { return FOnSmartRefGenDone; }
  void SetOnGenerateSmartReferencesDone(TSmartRefGenDoneEvent h) { FOnSmartRefGenDone = std::move(h); }

  // ---- Compilation ------------------------------------------------------------------------------
  void ClearAll() { kel::ClearAll(CDFiles); }
  pDirEntry CreateDir(std::string_view DestPath, std::string_view DirName);
  pDirEntry CreateDirW(std::u16string_view DestPath, std::u16string_view DirName);
  pFileEntry InsertFile(std::string_view DestPath, std::string_view FileName);
  pFileEntry InsertFileW(std::u16string_view DestPath, const std::u16string& FileName);
  pFileEntry InsertFileWithName(std::string_view DestPath, std::string_view FileName,
                                std::string_view LongNameOnDisc, std::string_view ShortNameOnDisc);
  pFileEntry InsertFileWithNameW(std::u16string_view DestPath, const std::u16string& FileName,
                                 std::u16string_view LongNameOnDisc, std::u16string_view ShortNameOnDisc);
  pFileEntry InsertMemoryFile(std::string_view DestPath, const WIN32_FIND_DATAA& FindFileData,
                              TGetDataEvent OnGetData);
  pFileEntry InsertMemoryFileW(std::u16string_view DestPath, const WIN32_FIND_DATAW& FindFileData,
                               TGetDataEvent OnGetData);
  pDirEntry InsertDir(std::string_view DestPath, std::string_view DirPath, std::string_view FileSpecs,
                      bool Recursive, bool SavePath);
  pDirEntry InsertDirW(std::u16string_view DestPath, const std::u16string& DirPath,
                       const std::u16string& FileSpecs, bool Recursive, bool SavePath);
  // The folder DirPath under its own name in DestPath with all its contents (kel::InsertFolderW).
  pDirEntry InsertFolderW(std::u16string_view DestPath, const std::u16string& DirPath);

  // What the insertions since the last ClearAll left out or changed (texts: SourceNoteText).
  const std::vector<TSourceNote>& SourceNotes() const { return CDFiles.SourceNotes; }
  // Leaves the file at `Path` (the image to be written) out of every insertion until ClearAll.
  void ExcludeSource(const std::u16string& Path) { kel::ExcludeSource(CDFiles, Path); }

  // ---- Queries ------------------------------------------------------------------------------------
  uint32_t FilesCount() const { return uint32_t(CDFiles.FileCounter); }
  uint32_t DirsCount() const { return uint32_t(CDFiles.DirCounter); }
  uint32_t FileCount() const { return FilesCount(); }
  uint32_t DirCount() const { return DirsCount(); }
  std::u16string SourcePath(int32_t FileId) const;
  // Not recorded by the engine: empty for every file.
  std::u16string DestinationPath(int32_t FileId) const { return {}; }
  std::u16string FileName(int32_t FileId) const;
  std::string ShortFileName(int32_t FileId) const;
  int64_t FileSize(int32_t FileId) const;
  std::u16string DirName(int32_t DirId) const;
  bool IsDirectory(int32_t FileId) const;
  int64_t FileAddress(int32_t FileId) const;
  int64_t FindFile(std::string_view Directory, std::string_view FileToFind) const;
  int32_t ReadingFile() const { return CDFiles.ReadingFile; }
  int32_t WritingFile() const { return CDFiles.WritingFile; }
  uint32_t ImageSize() const { return CDFiles.TotalImageSize; }
  uint32_t BlocksWritten() const { return CDFiles.BlocksWritten; }
  uint32_t CachePosition() const { return uint32_t(CDFiles.PacketCount) * 65536u; }
  uint16_t ComponentStatus() const { return CDFiles.ComponentStatus; }
  // The true rate of the running (or last) recording or image build in bytes per second: over
  // about its last second, and since it started. BMWriteSpeed and BMAvgWriteSpeed keep the
  // drive layer's 16-bit figures.
  platform::RateMeter::Figures WriteRate() const { return CDFiles.WriteRate.Read(); }

  // The compilation itself, for the layers built on the component (image stream, drive access).
  TCDFiles& Compilation() { return CDFiles; }
  const TCDFiles& Compilation() const { return CDFiles; }

  // ---- Preparing, image files and errors ------------------------------------------------------------
  // The layout of the current compilation; the image size in blocks before rounding to packets.
  uint32_t Prepare();
  // Writes the prepared compilation into a new image file; the end comes with OnWriteDone.
  bool BuildISOImage(std::string_view FileName);
  bool BuildISOImageW(const std::u16string& FileName);
  // The same into the standard output of the process.
  bool BuildISOImageToStandardOutput();
  // Asks the running operation to stop; it ends with its completion event.
  void AbortOperation();
  // The pending error number, cleared by reading: the compilation's, else the drive's; the texts
  // consume it the same way. A device error that was a medium error or an illegal request reads
  // as one ("Medium error 3072 at block 40"), others as "Hardware Error N".
  uint32_t ErrorNumber();
  std::string ErrorString();
  std::u16string ErrorStringW();
  // The text of an error number read from ErrorNumber, with what a device error means when it is
  // one that recording meets.
  std::string DescribeError(uint32_t Number) const;
  // Why the system refused what the last error of a run is about, in its own words ("No space left
  // on device"); empty when it gave no reason. Kept until the next run.
  const std::string& ErrorReason() const { return CDFiles.ErrorReason; }

  // ---- Drive access -------------------------------------------------------------------------------
  bool InitializeASPI(bool NoInternalASPI, std::string_view ASPIDLLPath, std::string_view Reserved1);
  uint16_t DeviceCount() const { return Device.NoOfDevices; }
  std::string GetDeviceName(uint8_t DeviceIndex) const;
  bool SelectDevice(uint8_t DeviceIndex);
  bool SelectDeviceByLetter(char DriveLetter);
  // Drives named by URL ("virtual:KIND:PATH", "iscsi://HOST[:PORT]/TARGET/LUN") or device path
  // join the list at the next InitializeASPI.
  void AddDrive(std::string_view url);
  // The list index of a drive by its device path or URL; -1 when it is not listed.
  int FindDevice(std::string_view path) const;
  // Why drives of the last InitializeASPI could not be opened, one line each.
  const std::string& DriveOpenFailures() const { return Device.OpenFailures; }
  bool TestUnitReady();
  // Sends TEST UNIT READY; true when the drive answers that it holds no medium.
  bool MediumAbsent();
  // Sends TEST UNIT READY; true when it did not reach the medium because another program holds the
  // drive (recording or erasing it): the drive's answers tell nothing of the medium then.
  bool DriveInUse();
  bool DeviceIsBurner();
  TMedium DiscIs();
  bool Erasable();
  bool Writable();
  int32_t SessionsOnDisc();
  // The session a recording began and never closed (on media whose sessions stand apart); the next
  // recording closes it and goes behind it.
  bool OpenSessionOnDisc(TOpenSession& Open);
  bool DeviceCan(uint8_t DeviceCapabilityID);
  bool LoadMedium(bool Immediate);
  bool EjectMedium(bool Immediate);
  bool LockMedium();
  bool UnlockMedium();
  bool UnlockDrive();
  bool FlushCache();
  void SetDeviceSpeed(uint16_t ReadSpeed, uint16_t WriteSpeed);
  uint16_t ReadSpeed();
  uint16_t WriteSpeed();
  uint16_t MaxWriteSpeed();
  uint16_t DeviceMaxReadSpeed();
  uint16_t DeviceMaxWriteSpeed();
  uint16_t BMWriteSpeed();
  uint16_t BMReadSpeed();
  uint16_t BMAvgWriteSpeed() const { return Device.bmAvgWriteSpeed; }
  uint16_t BMAvgReadSpeed() const { return Device.bmAvgReadSpeed; }
  uint32_t FreeBlocksOnDisc();
  uint32_t TotalBlocksOnDisc();
  uint32_t DeviceBufferSize() const { return Device.DeviceBufferSize; }
  uint32_t DeviceBufferPosition() const;
  // The drive-access state, for the layers built on the component (recording, erasing).
  TSCSIDevice& DriveAccess() { return Device; }

  // ---- Verifying, duplicate detection and previous sessions ---------------------------------------
  // Compares the compilation with the tree the disc's last session holds, entry by path, and every
  // file of the sources with its bytes there; reports through OnVerifyDone (a file that differs or
  // is missing, and every file read back when FireVerifyEventOnAllFiles is set).
  bool VerifyDisc(bool StopOnMismatch, bool FireVerifyEventOnAllFiles);
  uint32_t VerifySize() const { return CDFiles.VerifySize; }
  uint32_t VerifyProgress() const { return CDFiles.VerifyProgress; }
  // What the last verification found: for an entry (by FileId) once it was reported, and, once the
  // final report came, the entries of the disc's tree that no entry of the compilation names and
  // what of that tree cannot be read ("/"-separated paths).
  TVerifyResult VerifyResult(int32_t FileId) const;
  const std::vector<std::u16string>& VerifyExtras() const { return CDFiles.VerifyExtras; }
  const std::vector<std::u16string>& VerifyDamage() const { return CDFiles.VerifyDamage; }
  // Makes files of equal contents share one copy; reports through OnGenerateSmartReferencesDone.
  bool GenerateSmartReferences();
  uint32_t SmartReferencesSize() const { return CDFiles.SmartReferencesSize; }
  uint32_t SmartReferencesProgress() const { return CDFiles.SmartReferencesProgress; }
  // Imports session SessionNo (0: the last) of the disc in the drive into DestPath; returns the
  // session number used, -1 when the session cannot be found or read.
  int32_t ImportSession(uint8_t SessionNo, std::string_view DestPath);
  int32_t ImportSessionW(uint8_t SessionNo, std::u16string_view DestPath);
  // Imports the tree of an image file into the root; false when the file cannot be opened.
  bool MountISOImage(std::string_view ISOFileName);
  bool MountISOImageW(const std::u16string& ISOFileName);
  std::u16string ReadVolumeLabelOfDisc(uint8_t SessionNo);
  // What the imports since the last ClearAll could not read, each naming the place; the entries
  // they left out on purpose or changed, each naming the entry; and the entries they could not keep
  // under their recorded names (names that differ only in case without Rock Ridge, names too long
  // for a compilation, a session too large for its tables), which a new session would lose.
  const std::vector<std::u16string>& ImportDamage() const { return CDFiles.ImportDamage; }
  const std::vector<std::u16string>& ImportNotes() const { return CDFiles.ImportNotes; }
  const std::vector<std::u16string>& ImportConflicts() const { return CDFiles.ImportConflicts; }
  // The tree of session SessionNo (0: the last) of the disc in the drive as it is recorded: every
  // entry under its recorded name, whatever a compilation's rules and limits. What cannot be read
  // is named in its damage. False when the disc has no such session or none of its volume
  // descriptors can be read.
  bool ReadSessionTree(uint8_t SessionNo, TDiscTree& Tree);
  // Only the session's descriptor set: which trees it holds; false as for ReadSessionTree.
  bool ReadSessionVolume(uint8_t SessionNo, TSessionVolume& Volume);
  // The tree of an image file the same way; false when the file cannot be opened (a file without a
  // readable volume descriptor gives an empty tree whose damage says so).
  bool ReadImageTree(const std::u16string& ISOFileName, TDiscTree& Tree);
  // Hands the bytes of a file of the last tree read to `Sink` in pieces, read from where the tree
  // came from. False when a piece cannot be read or `Sink` answers false.
  bool ReadDiscFile(const TDiscEntry& Entry, const std::function<bool(const uint8_t* Data, uint32_t Bytes)>& Sink);
  // Copies a file of the last tree read, as ReadDiscFile reads it, into `Target`, a new file written
  // from its start: its runs of zeros become holes where `Target` can have them. False when a
  // piece cannot be read or written.
  bool CopyDiscFile(const TDiscEntry& Entry, platform::File& Target);
  // The first block of session `Session` (1 is the first) of the disc in the drive; false when
  // the disc has no such session.
  bool SessionStartAddress(uint32_t Session, uint32_t& Start);
  // Hands the bytes of an imported file to `Sink` in pieces, read from where its tree came from:
  // the image file of the last MountISOImage, otherwise the disc in the drive. False when a piece
  // cannot be read or `Sink` answers false.
  bool ReadImportedFile(const TFileEntry& Entry, const std::function<bool(const uint8_t* Data, uint32_t Bytes)>& Sink);

  // ---- Recording and erasing (ComponentBurn.cpp) ------------------------------------------------
  // Records the prepared compilation to the selected drive; the end comes with OnWriteDone.
  bool Burn();
  // Records an existing image file unchanged; the end comes with OnWriteDone.
  bool BurnISOImage(std::string_view FileName);
  bool BurnISOImageW(const std::u16string& FileName);
  // The size of the volume a new session on the overwritable medium in the drive grows (such
  // media report one session however often they were recorded); 0 on other media.
  uint32_t GrownVolumeSize();
  // The blocks an image file may take on the medium: all of an overwritable one, which it
  // overwrites from block 0, the free blocks of any other.
  uint32_t ImageCapacity();
  // Erases the rewritable medium (quick or full); the end comes with OnEraseDone.
  bool EraseDisc(bool Quick);

 private:
  pFileEntry EntryAt(int32_t FileId) const;
  // The text of error number `Number` when the drive's answer tells what kind of error it is.
  std::string DeviceErrorText(uint32_t Number) const;
  void HandleMessage(uint32_t msg, intptr_t wParam, intptr_t lParam);
  // Stops and waits for a verification or duplicate search still running.
  void EndChecks();
  // The `size` bytes from block `lba` of the image file of the last tree read, else of the disc.
  bool ReadBlocks(uint32_t lba, uint64_t size, const std::function<bool(const uint8_t* Data, uint32_t Bytes)>& Sink);

  TCDFiles CDFiles;
  TSCSIDevice Device;
  TAddFileEvent FOnAddFile;
  TEraseDoneEvent FOnEraseDone;
  TSmartRefGenDoneEvent FOnSmartRefGenDone;
  TWriteDoneEvent FOnWriteDone;
  TVerifyDoneEvent FOnVerifyDone;
  platform::HWND window_ = nullptr;
  std::thread eraseThread_;
  // The image file the tree of the last MountISOImage or ReadImageTree was read from; none after
  // ImportSession or ReadSessionTree.
  std::unique_ptr<platform::File> mountedImage_;
};

}  // namespace kel
