// The records of a compilation: its entries, its directories, and the state record that holds the
// whole compilation together with the layout results and the progress counters of the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "platform/RateMeter.h"
#include "tree/UDFTypes.h"

namespace kel {

inline constexpr int kBlockSize = 2048;
inline constexpr int kMaxFiles = 200000;
inline constexpr int kMaxDirs = 65000;
inline constexpr int kMaxLongName = 217;   // UTF-16 units of a long name
inline constexpr size_t kLongNameSlack = 5;  // zero units after a long name, as entries always had
inline constexpr int kShortNameSize = 16;  // bytes of a ShortName field, NUL included
inline constexpr int kLabelSize = 32;      // characters of a label field, NUL included
inline constexpr int kBootImagePathSize = 2048;

enum ComponentStatusCode : uint16_t {
  stIdle = 0,
  stWriting = 1,
  stErasing = 2,
  stBackgroundFormat = 3,
  stClosingTrack = 4,
  stClosingDisc = 5,
  stPreparing = 6,
  stAborting = 7,
  stImportingSession = 8,
  stBurnError = 9,
  stVerifying = 10,
  stSmartReferences = 11,
};

// Base of everything that can be the Sender of an event.
class TObject {
 public:
  virtual ~TObject() = default;
};

struct TFileEntry;
struct TDirEntry;
using pFileEntry = TFileEntry*;
using pDirEntry = TDirEntry*;

// Delivers the bytes of a memory file: `Position` bytes of it were delivered before this call,
// `Size` bytes are wanted at `Buffer`.
using TGetDataEvent =
    std::function<void(TObject* Sender, pFileEntry FileEntry, uint32_t Position, void* Buffer, uint32_t& Size)>;
// Called before an entry is made; may change `fd` (names, attributes, size, times) or set `Skip`.
using TAddFileEvent =
    std::function<void(TObject* Sender, const char16_t* Path, WIN32_FIND_DATAW& fd, bool& Skip)>;
using TWriteDoneEvent = std::function<void(TObject* Sender, uint8_t DeviceId, bool WriteFailed)>;
using TEraseDoneEvent = std::function<void(TObject* Sender, uint8_t DeviceId, bool EraseFailed)>;
using TVerifyDoneEvent =
    std::function<void(TObject* Sender, uint8_t DeviceId, int32_t FileId, bool Failed)>;
using TSmartRefGenDoneEvent = std::function<void(TObject* Sender, bool Failed, int32_t CanSaveBytes)>;

// What a POSIX file system records of an entry beyond its find data: read from Rock Ridge fields
// on import, taken from the source when Rock Ridge is written.
struct TPosixInfo {
  uint32_t mode = 0;  // file type and permission bits, as st_mode
  uint32_t links = 1;
  uint32_t uid = 0, gid = 0;
  FILETIME access{}, change{};  // change: the last change of the attributes
  uint64_t device = 0;          // device nodes: high and low 32 bits as recorded
  std::string linkTarget;       // symbolic links: the target, "/"-separated
};

// One entry of a directory: a file, or the link through which a subdirectory is listed.
struct TFileEntry {
  char ShortName[kShortNameSize] = {};  // system code page
  char16_t* LongName = nullptr;         // Joliet and ISO 9660:1999 name
  char16_t* LongNameWIN32 = nullptr;    // UDF name
  char16_t* Path = nullptr;             // source path; nil for links, memory and imported files
  SYSTEMTIME Time;                      // last write, local time
  int32_t FileId = 0;
  int32_t Slot = 0;  // position in TCDFiles::Files
  int64_t FileSize = 0;
  uint32_t Address = 0;  // blocks from the data area; absolute on the medium when imported
  int32_t attributes = 0;
  // The Ordinal of the directory whose list holds it (set when the name index takes it).
  uint32_t DirOrdinal = 0;
  bool Imported = false;
  uint8_t FileNameLength = 0;   // bytes of ShortName
  uint8_t FileNameLengthJ = 0;  // UTF-16 units of LongName
  bool Unicode = false;
  TGetDataEvent mfcbFunction;
  pFileEntry NextFile = nullptr;
  pDirEntry DirRecord = nullptr;
  std::string Hash;
  pFileEntry ReferenceEntry = nullptr;
  // Identifiers as recorded (Prepare): ISO 9660 tree bytes; Joliet tree units in host order,
  // the long name itself unless it had to be altered (then a copy owned by the store).
  std::string IsoIdentifier;
  std::u16string_view JolietIdentifier;
  UDFFileInformation UDFFileInfo;
  // Set when the entry came with POSIX attributes (Rock Ridge import, or a source read for Rock
  // Ridge); entries that are not regular files or folders (links, devices, FIFOs) always have it.
  std::shared_ptr<TPosixInfo> Posix;
  // The Rock Ridge fields of its ISO 9660 record (Prepare); continuation blocks are relative to
  // the continuation area.
  std::string RockRidgeFields;
};

struct TDirEntry {
  pDirEntry Parent = nullptr;
  char16_t* LongName = nullptr;
  char ShortName[kShortNameSize] = {};
  int32_t DirSize = 0;
  int32_t DirSizeJ = 0;
  uint32_t Address = 0;
  uint32_t AddressJ = 0;
  uint16_t depth = 0;
  uint16_t number = 0;
  uint8_t DirNameLength = 0;
  uint8_t DirNameLengthJ = 0;
  uint32_t Ordinal = 0;  // its place in the order directories were made since the last clearing
  pFileEntry Files = nullptr;
  // Last entry of `Files`, so that appending does not walk the list.
  pFileEntry LastFile = nullptr;
  // The entry that lists this directory in its parent (nil for the root), found by Prepare.
  pFileEntry Link = nullptr;
  UDFDirectoryInformation UDFDirInfo;
  // The Rock Ridge fields of its "." and ".." records in the ISO 9660 tree (Prepare).
  std::string RockRidgeDot, RockRidgeParent;
  // Where Rock Ridge relocated it in the ISO 9660 tree (Prepare): its parent and the record that
  // lists it there; nil when it is where it is in the compilation.
  pDirEntry IsoParent = nullptr;
  pFileEntry IsoLink = nullptr;
  // The root's record of the relocation folder, after its own entries (ISO 9660 tree only).
  pFileEntry IsoExtra = nullptr;
  // Some of its entries have names that differ only in case (an import kept them apart): the name
  // index finds the first of them, and the trees that ignore case must make their names distinct.
  bool CaseVariants = false;
  // Its entries in the order of their records in the ISO 9660 and the Joliet tree (Prepare);
  // empty where the list is in that order already.
  std::vector<pFileEntry> IsoRecordOrder, JolietRecordOrder;
};

// One continuation area of Rock Ridge fields that did not fit their record: where it lies, relative
// to the continuation blocks, and its bytes.
struct TContinuationArea {
  uint32_t block = 0;
  uint32_t offset = 0;
  std::string bytes;
};

// Why an entry of the sources is not in the compilation as it is on disk.
enum class TSourceNoteKind {
  UnreadableFolder,  // a folder that cannot be listed
  UnreadableFile,    // a file that cannot be opened, or an entry that cannot be examined
  BrokenLink,        // a link whose target cannot be reached
  LinkCycle,         // a link to a folder it is inside of
  SpecialFile,       // neither a file nor a folder: a device, a pipe, a socket
  NameTaken,         // the name (ignoring case) of an entry already there, which is kept
  Replaced,          // an entry replaced by a new one of its name (ReplaceFile)
  FolderMerged,      // a folder joined to one whose name differs only in case
  FolderTakesName,   // a file whose name a folder already has
  FileTakesName,     // a folder (with its contents) whose name a file already has
  NameTooLong,       // a name longer than a long name may be
  ImageFile,         // the image file being written
};

struct TSourceNote {
  TSourceNoteKind Kind;
  std::u16string Path;   // source path; the compilation path of entries without one
  std::u16string Other;  // the entry that took the place, the folder a link leads to, or empty
  std::string Reason;    // the system's words, where the system refused something
};

// What a verification found for one entry of the compilation, against the entry of its path in
// the tree the disc holds.
enum class TVerifyResult : uint8_t {
  NotChecked,        // the verification ended before it (an abort, StopOnMismatch)
  Same,
  Missing,           // the disc's tree has no entry of its path
  OtherKind,         // a folder where a file is, a file where a folder or a link is
  SizeDiffers,
  ContentDiffers,    // its bytes; a link's target; where an earlier session's file lies
  DiscUnreadable,    // its data cannot be read from the disc
  SourceUnreadable,  // its source cannot be read
};

// Error numbers of TCDFiles::ErrorNumber; any other number is a device error.
inline constexpr uint32_t kErrorNone = 0;
inline constexpr uint32_t kErrorNotPrepared = 1;
inline constexpr uint32_t kErrorOpeningFile = 2;
inline constexpr uint32_t kErrorCreatingFile = 3;
inline constexpr uint32_t kErrorAborted = 4;
// An error the engine words itself, in ErrorText: a recording refused before anything was written,
// or a drive command that failed without sense data. Beyond every device error (those are 16-bit).
inline constexpr uint32_t kErrorDescribed = 0x10000;

inline constexpr int kPacketSize = 65536;
inline constexpr int kPacketBlocks = kPacketSize / kBlockSize;
inline constexpr int kMaxPacketSlots = 10000;

// The packet ring's memory is aligned for large pages (and so page-aligned: the system copies
// into and out of such buffers fastest).
inline constexpr size_t kPacketAlignment = platform::kLargePageBytes;
struct PageAlignedDelete {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(kPacketAlignment)); }
};

// One slot of the packet ring.
struct TPacket {
  uint8_t* Data = nullptr;  // kPacketSize bytes inside the ring's memory
  int32_t Size = 0;
  int32_t FileId = 0;  // the file whose data completes this packet
};

// Storage of the entries and their names, with the index that finds an entry of a directory by
// its long name ignoring case. Everything lives until the next clearing: entries and names are
// kept in large blocks, so that a compilation of many entries costs few allocations.
class TreeStore {
 public:
  // A new entry; its Slot is its place in the order entries were made.
  pFileEntry NewFile();
  pDirEntry NewDir();
  // A copy of `text` followed by `zeros` zero units (its terminator, and room after it if asked).
  char16_t* CopyString(std::u16string_view text, size_t zeros = 1);

  pFileEntry Lookup(pDirEntry dir, std::u16string_view name) const;
  void Index(pDirEntry dir, std::u16string_view name, pFileEntry entry);
  void Clear();

 private:
  // One place of the index (open addressing): 32 bits of the hash of the directory and the folded
  // name, and the entry as its Slot + 1, 0 while the place is empty. An equal hash is a candidate
  // only: the entry's directory and name decide.
  struct IndexSlot {
    uint32_t hash = 0;
    uint32_t entry = 0;
  };
  static constexpr size_t kFilesPerBlock = 256;
  pFileEntry EntryAt(uint32_t slot) const { return &fileBlocks_[slot / kFilesPerBlock][slot % kFilesPerBlock]; }
  size_t Find(uint32_t hash, pDirEntry dir, std::u16string_view folded) const;
  void Grow();

  std::vector<std::unique_ptr<TFileEntry[]>> fileBlocks_;
  size_t filesInBlock_ = kFilesPerBlock;
  std::deque<TDirEntry> dirs_;
  std::vector<std::unique_ptr<char16_t[]>> stringBlocks_;
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
  std::vector<IndexSlot> index_;  // a power of two of places, at most half of them taken
  size_t indexed_ = 0;
};

// The engine's state: the compilation, the layout results and the shared progress counters.
struct TCDFiles {
  std::atomic<bool> Aborted = false;
  std::vector<pFileEntry> Files;       // insertion order; index = FileId; at most kMaxFiles
  std::vector<pDirEntry> Dirs;         // creation order, root first; at most kMaxDirs
  std::vector<pDirEntry> PathTableEntries;  // the same directories in path-table order
  int32_t FileCounter = 0;
  int32_t DirCounter = 0;
  pDirEntry RootDir = nullptr;
  char16_t VolumeLabelW[kLabelSize] = {};
  char VolumeLabel[kLabelSize] = {};

  // Layout (filled by Prepare).
  // When the image is made (UTC): the date of its volume descriptors and of its root.
  FILETIME BuildTime;
  // BuildTime comes from SOURCE_DATE_EPOCH: no time the image records is later (ImageTimeOf).
  bool ReproducibleBuild = false;
  int32_t Blank = 0;
  uint32_t FirstWritableSector = 0;
  uint32_t VDImageSize = 0;
  uint32_t PathTableWidth = 0, PathTableWidthJ = 0;  // bytes
  uint32_t FileDirDescriptorWidth = 0;
  uint32_t FileDirDescriptorExtent = 0;
  uint32_t file_and_dir_descriptor_extent_j = 0;
  uint32_t file_and_dir_descriptor_width_j = 0;
  // Rock Ridge continuation areas: after the ISO 9660 directories.
  uint32_t ContinuationExtent = 0;
  uint32_t ContinuationBlocks = 0;
  std::vector<TContinuationArea> Continuations;
  // Folders deeper than ISO 9660 allows go into a relocation folder of the ISO 9660 tree only:
  // it, the records that list it and them there, and the tree's folders in directory-area order
  // (empty when nothing was relocated).
  std::unique_ptr<TDirEntry> RelocationDir;
  std::deque<TFileEntry> RelocationLinks;
  std::vector<pDirEntry> IsoDirs;
  uint32_t PathTableExtentL = 0, path_table_extent_m = 0;
  uint32_t path_table_extent_j_l = 0, path_table_extent_j_m = 0;
  uint32_t FirstDataSector = 0;
  uint32_t Cursor = 0;
  uint32_t FilesSize = 0;
  uint32_t TotalImageSize = 0;
  std::atomic<uint32_t> BlocksWritten = 0;
  // The writer's rate, measured from the start of the run.
  platform::RateMeter WriteRate;
  // How often the writer of the last run found the ring empty.
  std::atomic<uint32_t> WriterWaits = 0;

  bool ReplaceFile = false;
  // An entry that cannot be read while the compilation is built is left out (with a note) instead
  // of failing the insertion.
  bool SkipUnreadable = false;
  // What the insertions since the last clearing left out or changed, in order.
  std::vector<TSourceNote> SourceNotes;
  // Files never taken as sources (the image being written), until the next clearing.
  std::vector<platform::FileIdentity> ExcludedSources;
  bool Prepared = false;
  bool JolietFS = true;
  bool UDFBridge = false;
  bool ISO9660FS = true;
  bool ISO9660v1999FS = false;
  // Rock Ridge fields in the ISO 9660 tree; with them, links, devices and FIFOs are entries of
  // their own (imported ones are kept, sources' links are recorded as links).
  bool RockRidge = false;
  // Rock Ridge modes as shared discs want them: owner and group 0, read for all, execute for all
  // where anyone had it, no write bits.
  bool RockRidgeRational = false;

  platform::HWND hWNDFE = nullptr;
  std::atomic<uint16_t> ComponentStatus = 0;
  int32_t TimeZoneDifference = 0;
  // Minutes east of UTC in force at the last clearing: entry times are local by this offset, so
  // that with the offset written beside them they give back the source's UTC time.
  int32_t UtcOffsetMinutes = 0;
  TIME_ZONE_INFORMATION TimeZoneInfo;

  std::atomic<int32_t> ReadingFile = 0;
  std::atomic<int32_t> WritingFile = 0;
  uint32_t CacheSize = 32u << 20;
  // Sources the producer's readers keep in flight (1 to 512): on a cold cache a first read waits
  // for the disk once per group of files.
  int32_t ReadAheadFiles = 512;

  char BootImage[kBootImagePathSize] = {};
  int32_t BootImageSize = 0;
  uint32_t BootCatalogLocation = 0;  // image-relative blocks, set by Prepare
  uint32_t BootImageLocation = 0;
  UDFBridgeInformation UDFBridgeInfo;
  std::atomic<uint32_t> ErrorNumber = 0;
  // Name of the source (or image file) of the last error; owned here, set under the ring lock.
  std::u16string FileName;
  // What the imports since the last clearing could not read (each naming the place), the entries
  // they read but left out or changed (each naming the entry), and the entries they could not keep
  // under their recorded names (each naming the entry, or the session when it does not fit).
  std::vector<std::u16string> ImportDamage;
  std::vector<std::u16string> ImportNotes;
  std::vector<std::u16string> ImportConflicts;
  // The text of kErrorDescribed.
  std::u16string ErrorText;
  // Why the system refused what the last error is about, in its own words; set with FileName.
  std::string ErrorReason;

  // The packet ring (Cache), guarded by CriticalSection. Slots hold complete packets from
  // PacketHead on, then the open packet; the consumer keeps the one it took until its next take.
  std::vector<TPacket> Packets;
  std::unique_ptr<uint8_t[], PageAlignedDelete> PacketMemory;
  int32_t PacketHead = 0;
  std::atomic<int32_t> PacketCount = 0;
  int32_t MaxPackets = 0;
  std::atomic<int64_t> RemainingBlocks = 0;
  std::atomic<bool> CanStart = false;
  std::atomic<bool> Finished = false;
  std::atomic<bool> CacheThreadTerminated = true;
  int32_t NoOfFiles = 0;
  uint32_t VerifySize = 0;
  // The last verification: each entry's result (by FileId, written before its report), and, before
  // the final report, the entries of the disc's tree that no entry of the compilation names and what
  // of that tree cannot be read ("/"-separated paths; a folder's ends with "/").
  std::vector<TVerifyResult> VerifyResults;
  std::vector<std::u16string> VerifyExtras;
  std::vector<std::u16string> VerifyDamage;
  // Verification and duplicate search: progress in blocks, and their workers (joined before the
  // next run of their kind and when the component goes).
  std::atomic<uint32_t> VerifyProgress = 0;
  std::atomic<uint32_t> SmartReferencesSize = 0;
  std::atomic<uint32_t> SmartReferencesProgress = 0;
  std::thread hVerifyThread;
  std::thread hSmartReferenceThread;
  // The producer's priority band, which its readers follow.
  std::atomic<platform::ThreadPriority> vPriority = platform::ThreadPriority::Normal;
  // Woken when a packet is taken or on abort (the producer waits for room), and when a packet is
  // committed, the ring may start, the stream ends or the producer ends (the consumer and the run
  // starter wait for these).
  std::condition_variable_any RoomFreed;
  std::condition_variable_any DataReady;

  // Image files.
  bool SaveToISOImage = false;
  bool BurnISOImage = false;
  std::u16string ISOFileName;
  std::unique_ptr<platform::File> ISOImage;
  // The workers of the last run, joined before the next run and when the component goes.
  std::thread hCacheThread;
  std::thread hWriteThread;

  platform::CriticalSection CriticalSection;

  TAddFileEvent cbAddFileEvent;
  TWriteDoneEvent cbWriteDone;
  TVerifyDoneEvent cbVerifyDone;
  TSmartRefGenDoneEvent cbGenSmRefEvent;

  TreeStore Store;
};

}  // namespace kel
