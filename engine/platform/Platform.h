// The services the engine takes from the operating system, shaped after the Win32 calls the engine
// was designed around. One implementation per system (posix/, win32/) is chosen at build time;
// nothing above this header includes a system header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kel {

// ---- Win32-shaped records ------------------------------------------------------------------

struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

// A file time as one number: 100 ns units since 1601.
inline uint64_t TicksOf(FILETIME ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

struct SYSTEMTIME {
  uint16_t wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  uint16_t wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
};

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t dwReserved0 = 0, dwReserved1 = 0;
  char16_t cFileName[260] = {};
  char16_t cAlternateFileName[14] = {};
};

struct WIN32_FIND_DATAA {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t dwReserved0 = 0, dwReserved1 = 0;
  char cFileName[260] = {};
  char cAlternateFileName[14] = {};
};

struct TIME_ZONE_INFORMATION {
  int32_t Bias = 0;  // minutes, UTC = local + Bias
  char16_t StandardName[32] = {};
  SYSTEMTIME StandardDate;
  int32_t StandardBias = 0;
  char16_t DaylightName[32] = {};
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias = 0;
};

enum class TimeZoneState { Unknown, Standard, Daylight };

namespace platform {

// ---- Paths and directory enumeration -------------------------------------------------------

// The separator of source paths on this system ('/' on POSIX, '\\' on Windows).
char16_t PathSeparator();
// The absolute form of a path as the user gave it: "." and ".." resolved, no separator at its end
// but the root's. On Windows a path in the long form ("\\?\...") names its file as it stands.
std::u16string AbsolutePath(const std::u16string& path);

// A directory enumeration in the manner of FindFirstFileW/FindNextFileW: entries of one directory
// whose names match a Windows wildcard ("*.*" matches every name), "." and ".." included where the
// file system reports them. Alternate (8.3) names are the file system's, or generated as Windows
// file systems generate them where the system has none.
class FindHandle {
 public:
  virtual ~FindHandle() = default;
  virtual bool Next(WIN32_FIND_DATAW& fd) = 0;
};

// Opens an enumeration of `directory` with `pattern` and returns the first record; nullptr (and
// `fd` untouched) when the directory cannot be read or nothing matches.
std::unique_ptr<FindHandle> FindFirst(const std::u16string& directory, const std::u16string& pattern,
                                      WIN32_FIND_DATAW& fd);

// The record of a single named file or directory, as find-first on its full path gives it.
bool FindOne(const std::u16string& path, WIN32_FIND_DATAW& fd);

// What makes a file or folder the same one whatever path reaches it (device and node on POSIX,
// volume and file index on Windows); zero when unknown.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t node = 0;
  bool Known() const { return volume != 0 || node != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// One entry of a listed folder, links followed. `problem` (in the system's words) is set for an
// entry that was found but cannot be described: a link whose target is missing, an entry of a
// folder that may be listed but not entered; only the name is meaningful then.
struct FoundEntry {
  std::u16string name, alternate;  // the alternate (8.3) name as FindFirst gives it
  uint32_t attributes = 0;
  FILETIME creation, access, write;
  uint64_t size = 0;
  FileIdentity identity;  // known where the listing gives it for free (POSIX)
  bool link = false;      // a symbolic link or other reparse point, followed
  bool special = false;   // neither a file nor a folder: a device, a pipe, a socket
  std::string problem;
  // Whether the listing asked if the file can be read (POSIX, regular files), and why not.
  bool readChecked = false;
  std::string readProblem;
};

// Lists `directory` ("." and ".." left out) in the order FindFirst gives. False, with the
// system's reason, when the folder cannot be listed.
bool ListDirectory(const std::u16string& directory, std::vector<FoundEntry>& entries, std::string& reason);
// A walk of a tree of folders, listing one folder after another as ListDirectory does. Where the
// system allows, the subfolders that listings found are listed ahead, in the background, while
// the walk works on what it has; what the walk does not come to is dropped with it.
class FolderWalk {
 public:
  FolderWalk();
  ~FolderWalk();
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  bool List(const std::u16string& directory, std::vector<FoundEntry>& entries, std::string& reason);

 private:
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
};
// The identity of the file or folder at `path` (links followed); unknown when it cannot be
// examined.
FileIdentity IdentityOf(const std::u16string& path);
// Why the file at `path` cannot be opened for reading, in the system's words; empty when it can.
std::string FileReadError(const std::u16string& path);
// The system's words for the error of its last call that failed on this thread ("No space left on
// device"); read it right after the failing call.
std::string LastSystemError();

// What a POSIX file system keeps of a file itself (a symbolic link is not followed).
struct PosixStatus {
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t links = 1, uid = 0, gid = 0;
  FILETIME modify{}, access{}, change{};
  uint64_t device = 0;     // device nodes: major in the high, minor in the low 32 bits
  std::string linkTarget;  // symbolic links
};
// False where the system has no such status (Windows) or the file cannot be reached.
bool ReadPosixStatus(const std::u16string& path, PosixStatus& out);

inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
// The attributes of a file or folder, INVALID_FILE_ATTRIBUTES when it does not exist.
uint32_t GetFileAttributesW(const std::u16string& path);

// Windows wildcard matching ('*', '?', case-insensitive, "*.*" and "*" match every name).
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);

// A file opened for the engine's reads and writes, 64-bit positions throughout.
class File {
 public:
  virtual ~File() = default;
  // Bytes read; -1 on an error of the system.
  virtual int64_t Read(void* buffer, int64_t size) = 0;
  // Bytes read at `position`, leaving the file's position alone, so that several threads may read
  // one file at once; -1 on an error of the system.
  virtual int64_t ReadAt(void* buffer, int64_t size, int64_t position) = 0;
  // Like ReadAt, but only from what the system holds in memory, never waiting for the disk: fewer
  // bytes than asked (none too) when the rest is still on the disk.
  virtual int64_t ReadCachedAt(void* buffer, int64_t size, int64_t position) = 0;
  // Asks the system to start reading `size` bytes at `position` into its cache, and returns at
  // once.
  virtual void Fetch(int64_t position, int64_t size) = 0;
  // Sets aside room on the disk for `size` bytes at `position`, so that writes there need not find
  // room block by block (see RoomAhead.h); with `grow` the file grows to hold them (they read as
  // zeros until written), otherwise its size stays as it is. False when the system cannot (some of
  // the room may be set aside all the same).
  virtual bool Reserve(int64_t position, int64_t size, bool grow) = 0;
  // Gives back the room of `size` bytes at `position`: within the file they become a hole, which
  // reads as zeros; room set aside beyond its end goes back whole.
  virtual void Release(int64_t position, int64_t size) = 0;
  // True only when all bytes were written.
  virtual bool Write(const void* buffer, int64_t size) = 0;
  virtual bool Seek(int64_t position) = 0;
  virtual int64_t Size() = 0;
  // A regular file: it can seek, and holes can be left in it. Pipes and devices are not.
  virtual bool Regular() = 0;
  // Sets the file's size, cutting it or growing it (grown bytes read as zeros).
  virtual bool SetSize(int64_t size) = 0;
  // Writes what the system still holds of the file to the disk; false when it cannot.
  virtual bool Flush() = 0;
  // Takes an advisory lock of the file for this open file, taken only while it holds none: a
  // shared one, which others may hold too, or an exclusive one. Reads and writes, of this program
  // and of others, never meet it. False at once, without waiting, when another open file of the
  // file holds a lock that excludes it. Held until Unlock or until the file is closed.
  virtual bool TryLock(bool exclusive) = 0;
  virtual void Unlock() = 0;
  // Closes the file; false when the system reports an error for data not yet written.
  virtual bool Close() = 0;
};

// OpenAlways opens for reading and writing, creating a missing file and keeping an existing one;
// CreateNew creates a file for writing only when none of that name exists (nor a link). ReadShared
// reads an existing file that others may write meanwhile (a drive's medium); ReadOwn reads an
// existing file of the program's own, which others may write, replace or delete meanwhile, and
// refuses a symbolic link in its place.
enum class FileMode { ReadExisting, CreateAlways, OpenAlways, CreateNew, ReadShared, ReadOwn };
// Sharing follows the engine's Windows rules (a file read may be read by others meanwhile, a file
// created may be written by others); on POSIX files are always shared.
std::unique_ptr<File> OpenFile(const std::u16string& path, FileMode mode);
// A source of `size` bytes (as it was when added), to be read once from its start: opened for
// reading like ReadExisting, without asking the system about the file again. A folder put in its
// place since fails the first read as it would fail the open.
std::unique_ptr<File> OpenSource(const std::u16string& path, int64_t size);
// Whether File::Fetch asks the system for anything; where it does not, nothing need walk the
// sources to call it.
bool FetchesOnRequest();

// Creates a new empty file of a unique name in the temporary folder, opened for reading and
// writing, and gives its path; nullptr when none can be created.
std::unique_ptr<File> CreateTemporaryFile(const std::string& prefix, std::string& path);
// A new file beside `target`, of a name no file has yet (".NAME.NUMBER.part" in its folder),
// opened for writing; nullptr, with the system's reason, when none can be made. What is written
// there takes `target`'s place through MoveFileReplacing once it is whole, so that a failure never
// leaves `target` half written.
std::unique_ptr<File> CreateBeside(const std::u16string& target, std::u16string& temporary, std::string& reason);
// Whether `name` (a name, not a path) is of the form CreateBeside gives its files.
bool IsBesideName(std::u16string_view name);
// Gives the file `path` the content `bytes` whole or not at all: written beside it, flushed to the
// disk and renamed over it (a link of that name is replaced, never followed). False, with the
// system's reason, leaving the file as it was.
bool WriteWhole(const std::u16string& path, std::string_view bytes, std::string& reason);
bool DeleteFileW(const std::u16string& path);
// Creates one folder; true when it exists afterwards (made now or before).
bool CreateDirectoryW(const std::u16string& path);
// Gives the file `from` the name `to` in one step, replacing a file of that name.
bool MoveFileReplacing(const std::u16string& from, const std::u16string& to);
// What a path names: nothing, a regular file, a folder, or something else (a pipe, a device).
enum class PathKind { Missing, Regular, Folder, Other };
PathKind KindOf(const std::u16string& path);
// Whether `path` itself is a symbolic link (on Windows any reparse point), whatever it points to.
bool IsLink(const std::u16string& path);
// The system's error code for a device or a file that another program holds (EBUSY, ERROR_BUSY).
extern const uint32_t kErrorInUse;
// The process's standard output as a file to write to.
std::unique_ptr<File> StandardOutput();

// The value of an environment variable; empty when it is not set.
std::string GetEnvironmentVariable(const char* name);
// Where the drive layer's diagnostic log goes by default: "c:\\zevur.elg" on Windows, a file in
// the user's state folder (or the temporary folder) elsewhere.
std::string DefaultDriveLogPath();
// Whether the standard error stream is a terminal (progress lines are shown only there).
bool StandardErrorIsTerminal();

// ---- Text -----------------------------------------------------------------------------------

// The system 8-bit code page (UTF-8 on POSIX) to UTF-16 and back. On POSIX, where a name is any
// string of bytes, a byte that is not part of well-formed UTF-8 becomes the unpaired surrogate
// U+DC80 to U+DCFF and turns back into that byte, so that a name converted and converted back is
// the name the system gave; other unpaired surrogates become '?'. On Windows characters the code
// page lacks become '?'.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);

// A name or path as a message shows it: as WideToAnsi gives it, but what is no text is written as
// an escape, so that the message names the file unmistakably: a byte that is not UTF-8 (POSIX) as
// \xE9, another unpaired surrogate as \uD800.
std::string WideToMessage(std::u16string_view text);

// Converts into a fixed field of `capacity` bytes (room for a terminating NUL included): the text
// is cut at a character boundary so that it and its NUL fit. Returns the bytes written before the
// NUL.
size_t WideToAnsiBounded(std::u16string_view text, char* out, size_t capacity);

// lstrcmpiW-style: negative, zero or positive, ignoring case by Unicode simple case mapping.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
// The case-folded form used to index names (two names compare equal under CompareNoCase exactly
// when their folded forms are equal).
std::u16string FoldCase(std::u16string_view text);
// The same into `out`, whose room is reused: for folding many names one after another.
void FoldCase(std::u16string_view text, std::u16string& out);
// CompareStringW-style ordering of the user's locale, case-sensitive.
int CompareLocale(std::u16string_view a, std::u16string_view b);

// ---- Time -----------------------------------------------------------------------------------

FILETIME GetSystemTimeAsFileTime();
SYSTEMTIME FileTimeToSystemTime(FILETIME ft);
FILETIME SystemTimeToFileTime(const SYSTEMTIME& st);
// With the bias in force now, as Windows does.
FILETIME FileTimeToLocalFileTime(FILETIME ft);
SYSTEMTIME GetLocalTime();
TimeZoneState GetTimeZoneInformation(TIME_ZONE_INFORMATION& tzi);
uint64_t QueryPerformanceCounter();
uint64_t QueryPerformanceFrequency();

// Every sleep and every tick that the engine's polling loops see goes through one clock, so tests
// can run the long waits of recording and erasing in no time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t TickCount() = 0;  // milliseconds, wraps like GetTickCount
  virtual void Sleep(uint32_t ms) = 0;
};
Clock& SystemClock();
Clock& CurrentClock();
// Installs `clock` (nullptr restores the system clock) and returns the previous one.
Clock* SetClock(Clock* clock);
inline uint32_t GetTickCount() { return CurrentClock().TickCount(); }
inline void Sleep(uint32_t ms) { CurrentClock().Sleep(ms); }

// ---- Memory ---------------------------------------------------------------------------------

// The alignment that lets memory be mapped in the system's large pages (2 MiB where it has them).
inline constexpr size_t kLargePageBytes = 2u << 20;
// Asks that `bytes` of memory at `memory` (aligned to kLargePageBytes) be backed by large pages:
// a buffer touched throughout, such as the packet ring, then costs a few page faults instead of
// one per page. Best effort; nothing changes where the system has no such pages.
void PreferLargePages(void* memory, size_t bytes);
// Gives the first `bytes` of `memory` (aligned to kLargePageBytes) their pages now, several
// threads at once, without changing a byte: a buffer filled by one thread then does not wait on
// the system for one page after another. Best effort.
void PopulateMemory(void* memory, size_t bytes);
// Hands back to the system the memory the heap holds free between blocks still in use (what a
// large compilation's listings and layout left behind), so that it does not stay resident beside
// memory taken later. Best effort.
void ReturnFreeMemory();

// ---- Threads and synchronisation --------------------------------------------------------------

enum class ThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };
// Applies to the calling thread; best effort where the system does not allow raising it.
void SetCurrentThreadPriority(ThreadPriority priority);
uint32_t CurrentThreadId();
// Ends the process at once, as kill -9 does (or a power cut would end the program): no destructor
// runs, nothing buffered is written.
[[noreturn]] void KillCurrentProcess();

// A recursive lock, as a Windows critical section is (and on Windows it is one).
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter();
  void Leave();
  bool TryEnter();
  // For std::lock_guard and condition variables.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A Windows event (on Windows the system's own): a thread may wait while another sets it, and the
// waiter may destroy it as soon as it has seen it set.
class Event {
 public:
  explicit Event(bool manualReset, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set();
  void Reset();
  // True when signalled within `ms` (UINT32_MAX waits for ever).
  bool Wait(uint32_t ms);
#ifdef _WIN32
  // The event's HANDLE, for a library that sets it itself (ASPI).
  void* SystemHandle() const;
#endif

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The named single-instance lock of the desktop program. Held while the object lives; another
// process asking for the same name is refused. Disappears with the process.
class NamedMutex {
 public:
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  bool AlreadyExisted() const { return alreadyExisted_; }
  // Whether this process holds the lock (false when another holds it or it could not be made).
  bool Held() const { return handle_ != -1; }

 private:
  intptr_t handle_ = -1;
  bool alreadyExisted_ = false;
};

// ---- Completion channel -------------------------------------------------------------------------

// A hidden message window: messages posted from any thread are delivered, in order, to its
// procedure on the thread that created it, when that thread pumps its message queue. Messages are
// the application's own, WM_USER (0x0400) and above: on Windows the window is a real one, and the
// system's messages to it do not reach the procedure.
using WindowProc = std::function<void(uint32_t msg, intptr_t wParam, intptr_t lParam)>;
class MessageWindow;
using HWND = MessageWindow*;

HWND CreateMessageWindow(WindowProc proc);
// Messages still queued for the window are dropped.
void DestroyMessageWindow(HWND window);
// Thread-safe; false when the window no longer exists.
bool PostMessage(HWND window, uint32_t msg, intptr_t wParam, intptr_t lParam);
// Delivers every message queued for the calling thread's windows; returns how many.
int PumpMessages();
// Waits up to `ms` for a message on the calling thread's queue, then pumps; returns how many.
int WaitAndPumpMessages(uint32_t ms);
// A descriptor that becomes readable while the calling thread's queue holds messages, for event
// loops that watch descriptors (-1 where the system has none).
int MessageQueueDescriptor();

}  // namespace platform
}  // namespace kel
