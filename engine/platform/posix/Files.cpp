// Files and directory enumeration on POSIX, with the 8.3 alternate names that Windows file
// systems would give.
#include "platform/Platform.h"
#include "platform/ShortNames.h"
#include "platform/SystemFile.h"
#include "platform/posix/FoldersAhead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kel::platform {
namespace {

constexpr uint64_t kEpochDelta = 116444736000000000ULL;
constexpr off_t kSequentialHintBytes = 128 * 1024;
constexpr int64_t kHoleQueryBytes = 1 << 20;
constexpr decltype(statfs::f_type) kTmpfsMagic = 0x01021994;

FILETIME ToFileTime(const timespec& ts) {
  uint64_t v = uint64_t(ts.tv_sec) * 10000000ULL + uint64_t(ts.tv_nsec) / 100 + kEpochDelta;
  return {uint32_t(v), uint32_t(v >> 32)};
}

std::string Native(const std::u16string& path) { return WideToAnsi(path); }

void CopyName(std::u16string_view name, char16_t* out, size_t capacity) {
  size_t n = std::min(name.size(), capacity - 1);
  std::copy_n(name.data(), n, out);
  out[n] = 0;
}

uint32_t AttributesOf(const struct stat& st) {
  uint32_t attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

uint64_t SizeOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size); }

void FillFromStat(const struct stat& st, std::u16string_view name, WIN32_FIND_DATAW& fd) {
  fd = WIN32_FIND_DATAW{};
  fd.dwFileAttributes = AttributesOf(st);
  fd.ftCreationTime = ToFileTime(st.st_mtim);
  fd.ftLastAccessTime = ToFileTime(st.st_atim);
  fd.ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = SizeOf(st);
  fd.nFileSizeHigh = uint32_t(size >> 32);
  fd.nFileSizeLow = uint32_t(size);
  CopyName(name, fd.cFileName, 260);
}

struct DirEntryRecord {
  std::u16string name;
  std::u16string alias;
  AliasBasis basis;
  bool dots = false;  // "." or ".."
  struct stat st;
  bool link = false;
  int error = 0;  // why the entry cannot be examined; 0 when `st` describes it
  int readError = -1;  // why a regular file cannot be read, 0 when it can; -1 when not asked
};

// Whether the system took so long over a listing of `entries` entries that it had to go to the
// disk: one that it holds in memory takes a few microseconds an entry.
bool WentToDisk(uint64_t startNanoseconds, size_t entries) {
  return QueryPerformanceCounter() - startNanoseconds > 50000 + 4000 * uint64_t(entries);
}

// Bytes compared as unsigned, eight at a time: the keys are short, and most differ late.
int CompareBytes(std::string_view a, std::string_view b) {
  size_t common = std::min(a.size(), b.size()), i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < common; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The order of `names` by upper-cased name, equal ones by name. The folded names are compared
// as big-endian bytes, which orders them as their UTF-16 units would, with one comparison of bytes.
std::vector<size_t> FoldedOrder(const std::vector<std::u16string>& names) {
  std::string folded;
  std::vector<size_t> starts;
  starts.reserve(names.size() + 1);
  std::u16string buffer;
  for (const std::u16string& name : names) {
    starts.push_back(folded.size());
    FoldCase(name, buffer);
    for (char16_t c : buffer) {
      folded.push_back(char(c >> 8));
      folded.push_back(char(c & 0xFF));
    }
  }
  starts.push_back(folded.size());
  auto key = [&](size_t i) { return std::string_view(folded).substr(starts[i], starts[i + 1] - starts[i]); };
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = CompareBytes(key(a), key(b));
    return c != 0 ? c < 0 : names[a] < names[b];
  });
  return order;
}

// What one entry of a folder is, links followed. False for an entry removed since the folder
// was read.
bool Examine(int dfd, const char* name, unsigned char type, bool askReadable, DirEntryRecord& r) {
  // Made here, where the name is at hand: the records are then taken one after another.
  r.dots = r.name == u"." || r.name == u"..";
  r.basis = BasisOf(r.name);
  r.link = type == DT_LNK;
  if (fstatat(dfd, name, &r.st, 0) != 0) {
    r.error = errno;
    struct stat own;
    bool exists = fstatat(dfd, name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && r.error == ENOENT) return false;
    r.link = r.link || (exists && S_ISLNK(own.st_mode));
  } else if (type == DT_UNKNOWN) {
    struct stat own;
    r.link = fstatat(dfd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
  }
  // Asked of the permissions with the effective ids, relative to the folder: a short lookup,
  // and a pipe cannot make it wait for a writer.
  if (askReadable && r.error == 0 && S_ISREG(r.st.st_mode))
    r.readError = faccessat(dfd, name, R_OK, AT_EACCESS) == 0 ? 0 : errno;
  return true;
}

// Entries of a folder examined by one thread at a time; a large folder's are shared out.
constexpr size_t kEntriesPerShare = 256;

// Reads a whole directory in the order NTFS lists it (by upper-cased name) and gives every name
// that is not a valid 8.3 name its unique alias. Links are followed; an entry that cannot be
// examined keeps its error, and one removed meanwhile is left out. `cold`, when given, tells
// whether the system had to read the directory or its entries from the disk.
bool ReadDirectory(const std::string& dir, std::vector<DirEntryRecord>& out, bool askReadable = false,
                   bool* cold = nullptr) {
  uint64_t start = QueryPerformanceCounter();
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  int dfd = dirfd(d);
  // The names with their ends, and the types the listing gave.
  std::string names;
  std::vector<size_t> ends;
  std::vector<unsigned char> types;
  while (dirent* e = readdir(d)) {
    names.append(e->d_name);
    names.push_back('\0');
    ends.push_back(names.size());
    types.push_back(e->d_type);
  }
  auto nameAt = [&](size_t i) { return names.data() + (i ? ends[i - 1] : 0); };
  std::vector<std::u16string> wide(ends.size());
  InShares(ends.size(), kEntriesPerShare, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) wide[i] = AnsiToWide(nameAt(i));
  });
  // The records are made in their final order: none is moved after.
  std::vector<size_t> order = FoldedOrder(wide);
  out.assign(ends.size(), {});
  std::vector<char> present(ends.size());
  InShares(ends.size(), kEntriesPerShare, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      size_t i = order[k];
      out[k].name = std::move(wide[i]);
      present[k] = Examine(dfd, nameAt(i), types[i], askReadable, out[k]);
    }
  });
  closedir(d);
  size_t kept = 0;
  for (size_t k = 0; k < present.size(); ++k)
    if (present[k]) {
      if (kept != k) out[kept] = std::move(out[k]);
      ++kept;
    }
  out.resize(kept);
  if (cold) *cold = WentToDisk(start, out.size());
  ShortNameGenerator gen;
  for (auto& r : out) gen.Reserve(r.basis);
  for (auto& r : out) r.alias = gen.AliasFor(r.basis);
  return true;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

// The aliases of the directory last asked about by FindOne, so that inserting the files of a large
// directory one by one does not read the directory once per file.
struct AliasCache {
  std::string dir;
  timespec mtime{};
  std::unordered_map<std::u16string, std::u16string> aliases;
};

std::u16string AliasOf(const std::string& dir, const std::u16string& name) {
  if (!NeedsAlias(name)) return {};
  thread_local AliasCache cache;
  struct stat st;
  if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return {};
  if (cache.dir != dir || cache.mtime.tv_sec != st.st_mtim.tv_sec ||
      cache.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    std::vector<DirEntryRecord> records;
    cache.aliases.clear();
    cache.dir.clear();
    if (!ReadDirectory(dir, records)) return {};
    for (auto& r : records) cache.aliases.emplace(std::move(r.name), std::move(r.alias));
    cache.dir = dir;
    cache.mtime = st.st_mtim;
  }
  auto it = cache.aliases.find(name);
  return it == cache.aliases.end() ? std::u16string() : it->second;
}

class PosixFind final : public FindHandle {
 public:
  PosixFind(std::vector<DirEntryRecord> records, std::u16string pattern)
      : records_(std::move(records)), pattern_(std::move(pattern)) {}

  bool Next(WIN32_FIND_DATAW& fd) override {
    while (next_ < records_.size()) {
      const DirEntryRecord& r = records_[next_++];
      if (r.error != 0) continue;
      if (!WildcardMatch(pattern_, r.name) && (r.alias.empty() || !WildcardMatch(pattern_, r.alias)))
        continue;
      FillFromStat(r.st, r.name, fd);
      CopyName(r.alias, fd.cAlternateFileName, 14);
      return true;
    }
    return false;
  }

 private:
  std::vector<DirEntryRecord> records_;
  std::u16string pattern_;
  size_t next_ = 0;
};

class PosixFile final : public SystemFile {
 public:
  // Without `holes` no question about holes is asked.
  explicit PosixFile(int fd, bool holes = true) : fd_(fd), askHoles_(holes) {}
  ~PosixFile() override { Close(); }

  bool Seek(int64_t position) override { return lseek(fd_, position, SEEK_SET) == position; }

  bool Regular() override {
    struct stat st;
    return fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }

  int64_t Size() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
  }

  // Holes need no fetching: they read as zeros without the disk.
  void Fetch(int64_t position, int64_t size) override {
    for (const int64_t end = position + size; position < end;) {
      Extent extent = ExtentAt(position);
      if (extent.hole > 0) {
        position += extent.hole;
        continue;
      }
      int64_t n = extent.data > 0 ? std::min(extent.data, end - position) : end - position;
      posix_fadvise(fd_, off_t(position), off_t(n), POSIX_FADV_WILLNEED);
      position += n;
    }
  }

  bool Reserve(int64_t position, int64_t size, bool grow) override {
    // In a file system held in memory the room is memory, cleared only to be written over.
    struct statfs system;
    if (fstatfs(fd_, &system) != 0 || system.f_type == kTmpfsMagic) return false;
    return ::fallocate(fd_, grow ? 0 : FALLOC_FL_KEEP_SIZE, off_t(position), off_t(size)) == 0;
  }

  void Release(int64_t position, int64_t size) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return;
    const off_t end = st.st_size;
    if (position < end)
      ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(position), std::min(off_t(size), end - off_t(position)));
    // No hole can be punched beyond the end; setting the size again frees what lies there.
    if (position + size > end) [[maybe_unused]] int same = ftruncate(fd_, end);
  }

  bool SetSize(int64_t size) override { return ::ftruncate(fd_, off_t(size)) == 0; }

  bool Flush() override { return ::fsync(fd_) == 0; }

  // Open file description locks: they belong to this open file, not to the process, so two opens
  // of one file in one program exclude each other as two programs do, and closing another
  // descriptor of the file gives nothing up.
  bool TryLock(bool exclusive) override { return Lock(exclusive ? F_WRLCK : F_RDLCK); }
  void Unlock() override { Lock(F_UNLCK); }

  bool Close() override {
    if (queries_ >= 0) ::close(queries_);
    queries_ = -1;
    if (fd_ < 0) return true;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0;
  }

 protected:
  Extent ExtentAt(int64_t position) override {
    int queries = HoleQueries();
    if (queries < 0) return {};
    off_t data = ::lseek(queries, off_t(position), SEEK_DATA);
    if (data < 0) {
      // At or past the end, or in a hole that runs to it.
      struct stat st;
      if (errno != ENXIO || ::fstat(fd_, &st) != 0 || position >= st.st_size) return {};
      return {int64_t(st.st_size) - position, 0};
    }
    if (data > position) return {int64_t(data) - position, 0};
    off_t hole = ::lseek(queries, off_t(position), SEEK_HOLE);
    return {0, hole > position ? int64_t(hole) - position : 0};
  }

 private:
  // The descriptor the holes are asked about on, -1 when none are asked about, or the file has
  // none (it takes room for every byte). It is a descriptor of its own, opened at the first
  // question, since asking moves the position of the descriptor asked.
  int HoleQueries() {
    std::call_once(holesAsked_, [this] {
      struct stat st;
      if (!askHoles_ || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
      if (int64_t(st.st_blocks) * 512 >= int64_t(st.st_size)) return;
      queries_ = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
    });
    return queries_;
  }

  int64_t ReadSome(char* buffer, int64_t size) override {
    ssize_t n;
    while ((n = ::read(fd_, buffer, size_t(size))) < 0 && errno == EINTR) {
    }
    return n;
  }

  int64_t ReadSomeAt(char* buffer, int64_t size, int64_t position) override {
    ssize_t n;
    while ((n = ::pread(fd_, buffer, size_t(size), off_t(position))) < 0 && errno == EINTR) {
    }
    return n;
  }

  int64_t ReadSomeCachedAt(char* buffer, int64_t size, int64_t position) override {
    iovec part{buffer, size_t(size)};
    ssize_t n;
    while ((n = ::preadv2(fd_, &part, 1, off_t(position), RWF_NOWAIT)) < 0 && errno == EINTR) {
    }
    // EAGAIN: the rest is on the disk. A file system that cannot tell says so for everything.
    return n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP) ? 0 : n;
  }

  int64_t WriteSome(const char* buffer, int64_t size) override {
    ssize_t n;
    while ((n = ::write(fd_, buffer, size_t(size))) < 0 && errno == EINTR) {
    }
    return n;
  }

  bool Lock(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;  // from the start, to the end however far the file grows
    return ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }

  int fd_;
  const bool askHoles_;
  std::once_flag holesAsked_;
  int queries_ = -1;
};

std::pair<std::string, std::u16string> SplitPath(const std::u16string& path) {
  size_t slash = path.find_last_of(u'/');
  if (slash == std::u16string::npos) return {"", path};
  return {Native(path.substr(0, slash == 0 ? 1 : slash)), path.substr(slash + 1)};
}

}  // namespace

char16_t PathSeparator() { return u'/'; }

std::u16string AbsolutePath(const std::u16string& path) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(std::filesystem::path(WideToAnsi(path)), ec).lexically_normal().string();
  if (ec) return {};
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  return AnsiToWide(full);
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::unique_ptr<FindHandle> FindFirst(const std::u16string& directory, const std::u16string& pattern,
                                      WIN32_FIND_DATAW& fd) {
  std::vector<DirEntryRecord> records;
  if (!ReadDirectory(Native(directory), records)) return nullptr;
  auto handle = std::make_unique<PosixFind>(std::move(records), pattern);
  if (!handle->Next(fd)) return nullptr;
  return handle;
}

bool ReadPosixStatus(const std::u16string& path, PosixStatus& out) {
  struct stat st;
  std::string native = Native(path);
  if (native.empty() || lstat(native.c_str(), &st) != 0) return false;
  out.mode = st.st_mode;
  out.links = uint32_t(st.st_nlink);
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.modify = ToFileTime(st.st_mtim);
  out.access = ToFileTime(st.st_atim);
  out.change = ToFileTime(st.st_ctim);
  out.device = uint64_t(major(st.st_rdev)) << 32 | minor(st.st_rdev);
  out.linkTarget.clear();
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = readlink(native.c_str(), target.data(), target.size());
    if (n < 0 || size_t(n) >= target.size()) return false;
    out.linkTarget.assign(target.data(), size_t(n));
  }
  return true;
}

bool FindOne(const std::u16string& path, WIN32_FIND_DATAW& fd) {
  struct stat st;
  if (path.empty() || stat(Native(path).c_str(), &st) != 0) return false;
  auto [dir, name] = SplitPath(path);
  if (name.empty()) return false;
  FillFromStat(st, name, fd);
  std::u16string alias = AliasOf(dir, name);
  CopyName(alias, fd.cAlternateFileName, 14);
  return true;
}

namespace {

// About two thousand entries.
constexpr off_t kLargeFolderBytes = 64 * 1024;

void MakeListing(const std::string& native, Listing& out) {
  std::vector<DirEntryRecord> records;
  if (!ReadDirectory(native, records, true, &out.cold)) {
    out.reason = LastSystemError();
    return;
  }
  out.listed = true;
  std::vector<std::string> later;
  std::vector<FoundEntry>& entries = out.entries;
  entries.reserve(entries.size() + records.size());
  for (DirEntryRecord& r : records) {
    if (r.dots) continue;
    // Folders reached through links are left to the walk, which knows the cycles among them.
    if (r.error == 0 && S_ISDIR(r.st.st_mode) && !r.link) {
      // A folder of many entries takes long to list: begun first, it is ready when the walk comes
      // to it. Its size in bytes tells, roughly, on the usual file systems.
      auto& group = r.st.st_size >= kLargeFolderBytes ? out.subfolders : later;
      group.push_back(native + "/" + WideToAnsi(r.name));
    }
    FoundEntry& f = entries.emplace_back();
    f.name = std::move(r.name);
    f.alternate = std::move(r.alias);
    f.link = r.link;
    if (r.error != 0) {
      f.problem = ErrorText(r.error);
      continue;
    }
    f.attributes = AttributesOf(r.st);
    f.creation = f.write = ToFileTime(r.st.st_mtim);
    f.access = ToFileTime(r.st.st_atim);
    f.size = SizeOf(r.st);
    f.identity = {uint64_t(r.st.st_dev) + 1, uint64_t(r.st.st_ino)};
    f.special = !S_ISREG(r.st.st_mode) && !S_ISDIR(r.st.st_mode);
    f.readChecked = r.readError >= 0;
    if (r.readError > 0) f.readProblem = ErrorText(r.readError);
  }
  std::move(later.begin(), later.end(), std::back_inserter(out.subfolders));
}

bool Deliver(Listing& listing, std::vector<FoundEntry>& entries, std::string& reason) {
  if (!listing.listed) {
    reason = std::move(listing.reason);
    return false;
  }
  if (entries.empty())
    entries = std::move(listing.entries);
  else
    std::move(listing.entries.begin(), listing.entries.end(), std::back_inserter(entries));
  return true;
}

}  // namespace

bool ListDirectory(const std::u16string& directory, std::vector<FoundEntry>& entries, std::string& reason) {
  Listing listing;
  MakeListing(Native(directory), listing);
  return Deliver(listing, entries, reason);
}

struct FolderWalk::Ahead {
  ListingsAhead listings{MakeListing};
};

FolderWalk::FolderWalk() : ahead_(std::make_unique<Ahead>()) {}
FolderWalk::~FolderWalk() = default;

bool FolderWalk::List(const std::u16string& directory, std::vector<FoundEntry>& entries, std::string& reason) {
  Listing listing;
  ahead_->listings.List(Native(directory), listing);
  return Deliver(listing, entries, reason);
}

FileIdentity IdentityOf(const std::u16string& path) {
  struct stat st;
  if (path.empty() || stat(Native(path).c_str(), &st) != 0) return {};
  return {uint64_t(st.st_dev) + 1, uint64_t(st.st_ino)};
}

std::string FileReadError(const std::u16string& path) {
  // Asked of the file's permissions with the effective ids, without opening it: one call per source
  // while the compilation is built, and a pipe cannot make it wait for a writer.
  if (faccessat(AT_FDCWD, Native(path).c_str(), R_OK, AT_EACCESS) != 0) return LastSystemError();
  return {};
}

std::string LastSystemError() { return ErrorText(errno); }

PathKind KindOf(const std::u16string& path) {
  struct stat st;
  if (path.empty() || stat(Native(path).c_str(), &st) != 0) return PathKind::Missing;
  return S_ISREG(st.st_mode) ? PathKind::Regular : S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
}

std::unique_ptr<File> StandardOutput() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixFile>(fd);
}

bool MoveFileReplacing(const std::u16string& from, const std::u16string& to) {
  return ::rename(Native(from).c_str(), Native(to).c_str()) == 0;
}

bool IsLink(const std::u16string& path) {
  struct stat st;
  return !path.empty() && lstat(Native(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const uint32_t kErrorInUse = EBUSY;

uint32_t GetFileAttributesW(const std::u16string& path) {
  struct stat st;
  if (path.empty() || stat(Native(path).c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(st);
}

namespace {

// A file read in one or two calls gains nothing from a wider read-ahead, and the call costs.
void HintSequential(int fd, int64_t size) {
  if (size > kSequentialHintBytes) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace

std::unique_ptr<File> OpenFile(const std::u16string& path, FileMode mode) {
  static constexpr int kFlags[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_CREAT,
                                   O_WRONLY | O_CREAT | O_EXCL, O_RDONLY, O_RDONLY | O_NOFOLLOW};
  int fd = ::open(Native(path).c_str(), kFlags[int(mode)] | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  if (mode == FileMode::ReadExisting || mode == FileMode::ReadShared || mode == FileMode::ReadOwn) {
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = EISDIR;
      return nullptr;
    }
    if (mode == FileMode::ReadExisting) HintSequential(fd, st.st_size);
  }
  return std::make_unique<PosixFile>(fd);
}

bool FetchesOnRequest() { return true; }

std::unique_ptr<File> OpenSource(const std::u16string& path, int64_t size) {
  int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  HintSequential(fd, size);
  // The holes of a smaller source would save less than the look at the file costs.
  return std::make_unique<PosixFile>(fd, size >= kHoleQueryBytes);
}

std::string GetEnvironmentVariable(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The file is used through the descriptor that made it: its name is never opened again, so a
// link put in its place in a folder that others write to leads nowhere.
std::unique_ptr<File> CreateTemporaryFile(const std::string& prefix, std::string& path) {
  std::string tmp = GetEnvironmentVariable("TMPDIR");
  std::string pattern = (tmp.empty() ? std::string("/tmp") : tmp) + "/" + prefix + "-XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  path = pattern;
  return std::make_unique<PosixFile>(fd);
}

bool DeleteFileW(const std::u16string& path) { return ::unlink(Native(path).c_str()) == 0; }

bool CreateDirectoryW(const std::u16string& path) {
  std::string native = Native(path);
  struct stat st;
  return ::mkdir(native.c_str(), 0777) == 0 ||
         (errno == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string DefaultDriveLogPath() {
  std::string state = GetEnvironmentVariable("XDG_STATE_HOME");
  std::string home = GetEnvironmentVariable("HOME");
  if (state.empty() && !home.empty()) state = home + "/.local/state";
  struct stat st;
  if (!state.empty() && stat(state.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return state + "/zevur.elg";
  std::string tmp = GetEnvironmentVariable("TMPDIR");
  return (tmp.empty() ? std::string("/tmp") : tmp) + "/zevur.elg";
}

}  // namespace kel::platform
