// Files and directory enumeration through the wide Win32 file API; the alternate (8.3) names are
// the file system's own.
#include "platform/win32/Win32.h"

#include "platform/SystemFile.h"

#include <algorithm>
#include <utility>

namespace kel::platform {
namespace {

using win32::FromSystem;
using win32::Wide;

template <size_t N, size_t M>
void CopyName(const wchar_t (&from)[N], char16_t (&to)[M]) {
  static_assert(N == M, "the records have the system's field sizes");
  std::copy_n(from, N, to);
  to[M - 1] = 0;
}

void Convert(const ::WIN32_FIND_DATAW& w, WIN32_FIND_DATAW& fd) {
  fd = WIN32_FIND_DATAW{};
  fd.dwFileAttributes = w.dwFileAttributes;
  fd.ftCreationTime = FromSystem(w.ftCreationTime);
  fd.ftLastAccessTime = FromSystem(w.ftLastAccessTime);
  fd.ftLastWriteTime = FromSystem(w.ftLastWriteTime);
  fd.nFileSizeHigh = w.nFileSizeHigh;
  fd.nFileSizeLow = w.nFileSizeLow;
  CopyName(w.cFileName, fd.cFileName);
  CopyName(w.cAlternateFileName, fd.cAlternateFileName);
}

// FindExInfoStandard, unlike the basic level, fills in the alternate names.
HANDLE OpenFind(const std::u16string& search, ::WIN32_FIND_DATAW& w) {
  return FindFirstFileExW(Wide(search), FindExInfoStandard, &w, FindExSearchNameMatch, nullptr, 0);
}

class Win32Find final : public FindHandle {
 public:
  explicit Win32Find(HANDLE handle) : handle_(handle) {}
  ~Win32Find() override { FindClose(handle_); }

  bool Next(WIN32_FIND_DATAW& fd) override {
    ::WIN32_FIND_DATAW w;
    if (!FindNextFileW(handle_, &w)) return false;
    Convert(w, fd);
    return true;
  }

 private:
  HANDLE handle_;
};

class Win32File final : public SystemFile {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override { Close(); }

  bool Regular() override { return GetFileType(handle_) == FILE_TYPE_DISK; }

  bool Seek(int64_t position) override {
    LARGE_INTEGER to;
    to.QuadPart = position;
    return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) != 0;
  }

  int64_t Size() override {
    LARGE_INTEGER size;
    return GetFileSizeEx(handle_, &size) ? int64_t(size.QuadPart) : -1;
  }

  // The system's own read-ahead serves a handle opened for sequential reads: nothing is fetched on
  // request.
  void Fetch(int64_t, int64_t) override {}
  // Room is found as the writes come: nothing is set aside, so nothing is given back.
  bool Reserve(int64_t, int64_t, bool) override { return false; }
  void Release(int64_t, int64_t) override {}

  bool SetSize(int64_t size) override {
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle_);
  }

  bool Flush() override { return FlushFileBuffers(handle_) != 0; }

  // The system's locks keep reads and writes of others out of their range: the range is one byte
  // far beyond any file, which only other locks meet.
  bool TryLock(bool exclusive) override {
    OVERLAPPED at = LockRange();
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (!LockFileEx(handle_, flags, 0, 1, 0, &at)) return false;
    locked_ = true;
    return true;
  }

  void Unlock() override {
    OVERLAPPED at = LockRange();
    if (std::exchange(locked_, false)) UnlockFileEx(handle_, 0, 1, 0, &at);
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    bool ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  // One call moves at most 1 GiB, well inside a DWORD.
  static DWORD Chunk(int64_t remaining) { return DWORD(std::min<int64_t>(remaining, int64_t(1) << 30)); }

  int64_t ReadSome(char* buffer, int64_t size) override {
    DWORD n = 0;
    return ReadFile(handle_, buffer, Chunk(size), &n, nullptr) ? int64_t(n) : -1;
  }

  // The handle is not opened for overlapped work: the read completes before the call returns, and
  // reads of several threads on one handle are kept apart by the system.
  int64_t ReadSomeAt(char* buffer, int64_t size, int64_t position) override {
    OVERLAPPED at{};
    at.Offset = DWORD(uint64_t(position));
    at.OffsetHigh = DWORD(uint64_t(position) >> 32);
    DWORD n = 0;
    if (ReadFile(handle_, buffer, Chunk(size), &n, &at)) return int64_t(n);
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }

  // The system does not say what its cache holds: nothing counts as in memory.
  int64_t ReadSomeCachedAt(char*, int64_t, int64_t) override { return 0; }
  // No holes are known (ExtentAt is not given): a sparse file is read whole. The system would tell
  // its allocated ranges, but only through a device control call per question.

  int64_t WriteSome(const char* buffer, int64_t size) override {
    DWORD n = 0;
    return WriteFile(handle_, buffer, Chunk(size), &n, nullptr) ? int64_t(n) : -1;
  }

  static OVERLAPPED LockRange() {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
  }

  HANDLE handle_;
  bool locked_ = false;
};

constexpr std::u16string_view kLongPrefix = u"\\\\?\\";

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace win32 {

std::u16string FullPath(const std::u16string& path) {
  DWORD n = GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::u16string full(n, u'\0');
  n = GetFullPathNameW(Wide(path), n, reinterpret_cast<wchar_t*>(full.data()), nullptr);
  full.resize(n);
  return full;
}

std::u16string LongPath(const std::u16string& path) {
  if (path.empty() || StartsWith(path, kLongPrefix) || StartsWith(path, u"\\\\.\\")) return path;
  std::u16string full = FullPath(path);
  if (StartsWith(full, u"\\\\")) return u"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == u':' && full[2] == u'\\') return std::u16string(kLongPrefix) + full;
  return full.empty() ? path : full;
}

}  // namespace win32

char16_t PathSeparator() { return u'\\'; }

std::u16string AbsolutePath(const std::u16string& path) {
  std::u16string full = StartsWith(path, kLongPrefix) ? path : win32::FullPath(path);
  // "C:\\" and "\\?\C:\\" keep theirs: without it they would name the current folder of C:.
  bool root = full.size() >= 2 && full[full.size() - 2] == u':';
  if (full.size() > 1 && full.back() == u'\\' && !root) full.pop_back();
  return full;
}

bool StandardErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::unique_ptr<FindHandle> FindFirst(const std::u16string& directory, const std::u16string& pattern,
                                      WIN32_FIND_DATAW& fd) {
  std::u16string search = win32::LongPath(directory);
  if (!search.empty() && search.back() != u'\\' && search.back() != u'/') search += u'\\';
  search += pattern;
  ::WIN32_FIND_DATAW w;
  HANDLE handle = OpenFind(search, w);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  Convert(w, fd);
  return std::make_unique<Win32Find>(handle);
}

// Windows keeps no POSIX status; its links are reparse points, which the sources follow.
bool ReadPosixStatus(const std::u16string&, PosixStatus&) { return false; }

bool FindOne(const std::u16string& path, WIN32_FIND_DATAW& fd) {
  // A path with wildcards would name whatever matches them, not one file (the '?' of the long
  // form's prefix is none).
  std::u16string full = win32::LongPath(path);
  size_t name = StartsWith(full, kLongPrefix) ? kLongPrefix.size() : 0;
  if (full.empty() || full.find_first_of(u"*?", name) != std::u16string::npos) return false;
  ::WIN32_FIND_DATAW w;
  HANDLE handle = OpenFind(full, w);
  if (handle == INVALID_HANDLE_VALUE) return false;
  FindClose(handle);
  Convert(w, fd);
  return true;
}

namespace {

// What the file or folder at `path` is, links followed (a folder needs backup semantics to open).
bool DescribeTarget(const std::u16string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE h = CreateFileW(Wide(path), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  DWORD error = GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return ok;
}

FileIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  return {uint64_t(info.dwVolumeSerialNumber) + 1, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

bool ListDirectory(const std::u16string& directory, std::vector<FoundEntry>& entries, std::string& reason) {
  std::u16string folder = directory;
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';
  ::WIN32_FIND_DATAW w;
  HANDLE handle = OpenFind(folder + u"*", w);
  if (handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    reason = LastSystemError();
    return false;
  }
  do {
    WIN32_FIND_DATAW fd;
    Convert(w, fd);
    std::u16string name(fd.cFileName);
    if (name == u"." || name == u"..") continue;
    FoundEntry& f = entries.emplace_back();
    f.name = name;
    f.alternate = fd.cAlternateFileName;
    f.attributes = fd.dwFileAttributes;
    f.creation = fd.ftCreationTime;
    f.access = fd.ftLastAccessTime;
    f.write = fd.ftLastWriteTime;
    f.size = (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    // A link is listed as itself: what it leads to is asked of the system.
    f.link = true;
    BY_HANDLE_FILE_INFORMATION info;
    if (!DescribeTarget(folder + name, info)) {
      f.problem = LastSystemError();
      continue;
    }
    f.attributes = info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT);
    f.creation = FromSystem(info.ftCreationTime);
    f.access = FromSystem(info.ftLastAccessTime);
    f.write = FromSystem(info.ftLastWriteTime);
    f.size = (f.attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    f.identity = IdentityFrom(info);
  } while (FindNextFileW(handle, &w));
  DWORD error = GetLastError();
  FindClose(handle);
  if (error != ERROR_NO_MORE_FILES) {
    SetLastError(error);
    reason = LastSystemError();
    return false;
  }
  return true;
}

// Listing ahead gains little where the system's own enumeration returns the entries' data.
struct FolderWalk::Ahead {};

FolderWalk::FolderWalk() = default;
FolderWalk::~FolderWalk() = default;

bool FolderWalk::List(const std::u16string& directory, std::vector<FoundEntry>& entries, std::string& reason) {
  return ListDirectory(directory, entries, reason);
}

FileIdentity IdentityOf(const std::u16string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  return !path.empty() && DescribeTarget(path, info) ? IdentityFrom(info) : FileIdentity{};
}

std::string FileReadError(const std::u16string& path) {
  // As the image stream opens its sources.
  HANDLE h =
      CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastSystemError();
  CloseHandle(h);
  return {};
}

std::string LastSystemError() {
  DWORD error = GetLastError();
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message(reinterpret_cast<const char16_t*>(text ? text : L""), n);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == u'\r' || message.back() == u'\n' || message.back() == u'.' || message.back() == u' '))
    message.pop_back();
  return message.empty() ? "system error " + std::to_string(error) : WideToAnsi(message);
}

PathKind KindOf(const std::u16string& path) {
  // Device and pipe names (\\.\...) are neither files nor folders.
  if (path.rfind(u"\\\\.\\", 0) == 0) return PathKind::Other;
  DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Folder : PathKind::Regular;
}

bool IsLink(const std::u16string& path) {
  DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(Wide(win32::LongPath(path)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

const uint32_t kErrorInUse = ERROR_BUSY;

std::unique_ptr<File> StandardOutput() {
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return std::make_unique<Win32File>(own);
}

bool MoveFileReplacing(const std::u16string& from, const std::u16string& to) {
  return MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

uint32_t GetFileAttributesW(const std::u16string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(Wide(win32::LongPath(path)));
}

std::unique_ptr<File> OpenFile(const std::u16string& path, FileMode mode) {
  // Sources are read while others may read them too; an image file being written may be written
  // by others, but nobody reads a half-made image. A file kept open for reading and writing stands
  // for a drive, and is shared as drives are opened: for reading and writing.
  struct Open {
    DWORD access, share, disposition, flags;
  };
  static constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  static constexpr Open kModes[] = {
      {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN},
      {GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL},
      {GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
      {GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT},
  };
  const Open& m = kModes[int(mode)];
  HANDLE handle = CreateFileW(Wide(win32::LongPath(path)), m.access, m.share, nullptr, m.disposition, m.flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Opened as itself, a link is seen for what it is.
  BY_HANDLE_FILE_INFORMATION info;
  if (mode == FileMode::ReadOwn &&
      (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
    CloseHandle(handle);
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  return std::make_unique<Win32File>(handle);
}

bool FetchesOnRequest() { return false; }

std::unique_ptr<File> OpenSource(const std::u16string& path, int64_t) {
  return OpenFile(path, FileMode::ReadExisting);
}

std::string GetEnvironmentVariable(const char* name) {
  std::u16string wideName = AnsiToWide(name);
  DWORD n = GetEnvironmentVariableW(Wide(wideName), nullptr, 0);
  if (n == 0) return {};
  std::u16string value(n, u'\0');
  n = GetEnvironmentVariableW(Wide(wideName), reinterpret_cast<wchar_t*>(value.data()), n);
  value.resize(n);
  return WideToAnsi(value);
}

// The system keeps three characters of the prefix and makes the rest of the name unique; the
// temporary folder is the user's own.
std::unique_ptr<File> CreateTemporaryFile(const std::string& prefix, std::string& path) {
  wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0) return nullptr;
  if (GetTempFileNameW(folder, Wide(AnsiToWide(prefix)), 0, name) == 0) return nullptr;
  std::u16string made(reinterpret_cast<const char16_t*>(name));
  auto file = OpenFile(made, FileMode::OpenAlways);
  if (!file) {
    ::DeleteFileW(name);
    return nullptr;
  }
  path = WideToAnsi(made);
  return file;
}

bool DeleteFileW(const std::u16string& path) { return ::DeleteFileW(Wide(win32::LongPath(path))); }

bool CreateDirectoryW(const std::u16string& path) {
  if (::CreateDirectoryW(Wide(win32::LongPath(path)), nullptr)) return true;
  uint32_t attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string DefaultDriveLogPath() { return "c:\\zevur.elg"; }

}  // namespace kel::platform
