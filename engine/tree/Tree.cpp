#include "tree/Tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "formats/RockRidge.h"
#include "platform/Utf8.h"

namespace kel {
namespace {

TFileEntry g_skippedEntry;
TDirEntry g_skippedDir;

using platform::AnsiToWide;
using platform::WideToAnsiBounded;

size_t Length(const char16_t* s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

std::u16string_view View(const char16_t* s) { return s ? std::u16string_view(s, Length(s)) : std::u16string_view(); }

void CopyField(std::u16string_view text, char16_t* out, size_t capacity) {
  size_t n = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

void UpperAscii(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = char(*s - 32);
}

std::u16string StripTrailingBackslash(std::u16string_view path) {
  if (path.size() > 1 && path.back() == u'\\') path.remove_suffix(1);
  return std::u16string(path);
}

// Everything of a find-data record but its names.
template <class From, class To>
void CopyFindHeader(const From& from, To& to) {
  to.dwFileAttributes = from.dwFileAttributes;
  to.ftCreationTime = from.ftCreationTime;
  to.ftLastAccessTime = from.ftLastAccessTime;
  to.ftLastWriteTime = from.ftLastWriteTime;
  to.nFileSizeHigh = from.nFileSizeHigh;
  to.nFileSizeLow = from.nFileSizeLow;
}

int64_t SizeOf(const WIN32_FIND_DATAW& fd) { return (int64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow; }

bool HasRoomFor(const TCDFiles& cd, int files, int dirs) {
  return cd.FileCounter + files <= kMaxFiles && cd.DirCounter + dirs <= kMaxDirs;
}

// Regular files and folders hold data; links, devices, FIFOs and sockets do not.
bool HoldsData(const TPosixInfo* p) {
  uint32_t type = p ? p->mode & rockridge::kTypeMask : 0;
  return type == 0 || type == rockridge::kTypeRegular || type == rockridge::kTypeDirectory;
}

// Whether name[i] is a surrogate without its partner (on POSIX one that stands for a byte of the
// name that is not UTF-8; Windows names may hold them); `i` moves on to the second unit of a pair.
bool Unpaired(std::u16string_view name, size_t& i) {
  char16_t c = name[i];
  if (c < 0xD800 || c > 0xDFFF) return false;
  if (c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
    ++i;
    return false;
  }
  return true;
}

bool IsUnicodeText(std::u16string_view name) {
  for (size_t i = 0; i < name.size(); ++i)
    if (Unpaired(name, i)) return false;
  return true;
}

// The text of a name: every surrogate without its partner becomes U+FFFD.
std::u16string AsUnicodeText(std::u16string_view name) {
  std::u16string text(name);
  for (size_t i = 0; i < text.size(); ++i)
    if (Unpaired(text, i)) text[i] = u'\uFFFD';
  return text;
}

// What a name that is not Unicode text is recorded as: its text, numbered where `taken` says
// that name is in use ("name (2).txt"; a folder's number goes at the end).
std::u16string ReplacementName(std::u16string_view name, bool folder,
                               const std::function<bool(std::u16string_view)>& taken) {
  std::u16string text = AsUnicodeText(name);
  if (!taken(text)) return text;
  size_t dot = folder ? std::u16string::npos : text.rfind(u'.');
  if (dot == 0 || dot == std::u16string::npos) dot = text.size();
  for (unsigned n = 2;; ++n) {
    std::u16string candidate = text.substr(0, dot) + u" (" + AnsiToWide(std::to_string(n)) + u")" + text.substr(dot);
    if (!taken(candidate)) return candidate;
  }
}

// The short name of a file entry: its alternate name, or the start of its long name, in the 8-bit
// code page; a name without "." gets one, so README is recorded as "README.".
void FillFileShortName(pFileEntry e, const WIN32_FIND_DATAW& fd, bool isLink) {
  std::u16string_view alt = View(fd.cAlternateFileName);
  // A given short name has room for 13 characters; longer ones are cut to the 12 of an 8.3 name.
  std::u16string_view name = !alt.empty() ? alt.substr(0, 12) : View(fd.cFileName).substr(0, 12);
  bool addDot = !isLink && name.find(u'.') == std::u16string_view::npos;
  size_t n = WideToAnsiBounded(name, e->ShortName, addDot ? kShortNameSize - 1 : kShortNameSize);
  if (addDot) {
    e->ShortName[n++] = '.';
    e->ShortName[n] = 0;
  }
  e->FileNameLength = uint8_t(n);
}

// The find data of a folder made by name (CreateDirW): made now, its alternate name the first 11
// units of the name.
WIN32_FIND_DATAW NewDirData(std::u16string_view name) {
  WIN32_FIND_DATAW fd;
  fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  fd.ftLastWriteTime = platform::GetSystemTimeAsFileTime();
  CopyField(name, fd.cFileName, 260);
  CopyField(name.substr(0, 11), fd.cAlternateFileName, 14);
  return fd;
}

void FillDirNames(TCDFiles& cd, pDirEntry d, const WIN32_FIND_DATAW& fd) {
  std::u16string_view alt = View(fd.cAlternateFileName);
  std::u16string_view longName = View(fd.cFileName);
  if (!alt.empty()) {
    WideToAnsiBounded(alt, d->ShortName, kShortNameSize);
  } else {
    std::u16string_view start = longName.substr(0, 12);
    char buf[13];
    if (WideToAnsiBounded(start, buf, sizeof buf) == platform::WideToAnsi(start).size())
      std::memcpy(d->ShortName, buf, sizeof buf);
    else
      std::strcpy(d->ShortName, "________.___");
  }
  UpperAscii(d->ShortName);
  d->DirNameLength = uint8_t(std::strlen(d->ShortName));
  d->DirNameLengthJ = uint8_t(longName.size());
  d->LongName = cd.Store.CopyString(longName, kLongNameSlack);
}

}  // namespace

// By the offset taken at clearing: reading the zone for every entry would cost a look at the
// system's zone file each.
SYSTEMTIME LocalTime(const TCDFiles& cd, FILETIME ft) {
  int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) +
              int64_t(cd.UtcOffsetMinutes) * 60 * 10000000LL;
  uint64_t local = v < 0 ? 0 : uint64_t(v);
  return platform::FileTimeToSystemTime({uint32_t(local), uint32_t(local >> 32)});
}

FILETIME ImageTimeOf(const TCDFiles& cd, FILETIME utc) {
  return cd.ReproducibleBuild && TicksOf(utc) > TicksOf(cd.BuildTime) ? cd.BuildTime : utc;
}

SYSTEMTIME ImageTimeOf(const TCDFiles& cd, const SYSTEMTIME& local) {
  if (!cd.ReproducibleBuild) return local;
  // Compared as local times, by the one offset both have.
  SYSTEMTIME latest = LocalTime(cd, cd.BuildTime);
  uint64_t time = TicksOf(platform::SystemTimeToFileTime(local));
  return time > TicksOf(platform::SystemTimeToFileTime(latest)) ? latest : local;
}

namespace {

enum class Outcome { Created, Refilled, Existing, Skipped, Failed };

struct Added {
  pFileEntry entry = nullptr;
  Outcome outcome = Outcome::Failed;
};

// An entry that holds the data of duplicates is about to get new content: the first of them takes
// over its source and digest and holds the group's data from now on. Only hashed entries can hold
// a group, so others need no search.
void HandOverGroup(TCDFiles& cd, pFileEntry holder) {
  if (holder->Hash.empty() || holder->ReferenceEntry) return;
  pFileEntry heir = nullptr;
  for (pFileEntry f : cd.Files) {
    if (f->ReferenceEntry != holder) continue;
    if (heir) {
      f->ReferenceEntry = heir;
      continue;
    }
    heir = f;
    heir->ReferenceEntry = nullptr;
    heir->Path = holder->Path;
    heir->mfcbFunction = holder->mfcbFunction;
    heir->Hash = holder->Hash;
  }
}

std::u16string CompilationPath(const TCDFiles& cd, pDirEntry dir, std::u16string_view name) {
  return GetDirPath(cd, dir) + std::u16string(name);
}

// Where a note about an entry points: its source, else its place in the compilation.
std::u16string NotePath(const TCDFiles& cd, pDirEntry dir, std::u16string_view name, const char16_t* sourcePath,
                        const std::u16string* origin) {
  if (sourcePath && *sourcePath) return sourcePath;
  if (origin) return *origin;
  return CompilationPath(cd, dir, name);
}

std::u16string Describe(const TCDFiles& cd, pDirEntry dir, pFileEntry e) {
  return e->Path ? std::u16string(e->Path) : CompilationPath(cd, dir, View(e->LongName));
}

// An entry found under the name of a new one that is not made: the new one is named, with what
// keeps the place. The same source inserted again is no loss.
void NoteExisting(TCDFiles& cd, pDirEntry dir, pFileEntry e, std::u16string_view name, const char16_t* sourcePath,
                  const std::u16string* origin, bool isLink) {
  TSourceNoteKind kind;
  if (isLink == (e->DirRecord != nullptr)) {
    if (isLink ? View(e->LongName) == name : (sourcePath && e->Path && View(e->Path) == View(sourcePath))) return;
    kind = isLink ? TSourceNoteKind::FolderMerged : TSourceNoteKind::NameTaken;
  } else {
    kind = isLink ? TSourceNoteKind::FileTakesName : TSourceNoteKind::FolderTakesName;
  }
  cd.SourceNotes.push_back({kind, NotePath(cd, dir, name, sourcePath, origin), Describe(cd, dir, e), {}});
}

// Whether a replacement name for a new entry of `dir` is in use there by an entry other than the
// one the same source would meet under its name anyway: a file of the same source, or a folder,
// which a folder joins.
bool TakenIn(const TCDFiles& cd, pDirEntry dir, std::u16string_view name, bool folder, const char16_t* sourcePath) {
  pFileEntry e = FindEntryByName(cd, dir, name);
  if (!e) return false;
  if (folder) return !e->DirRecord;
  return !(sourcePath && e->Path && View(e->Path) == View(sourcePath));
}

// Names a replacement name, unless the same source was given it before.
void NoteReplacedName(TCDFiles& cd, pDirEntry dir, std::u16string notePath, std::u16string_view name,
                      const char16_t* sourcePath) {
  pFileEntry e = FindEntryByName(cd, dir, name);
  if (e && sourcePath && e->Path && View(e->Path) == View(sourcePath)) return;
  cd.SourceNotes.push_back({TSourceNoteKind::NameReplaced, std::move(notePath), std::u16string(name), {}});
}

// A long name that is not Unicode text gets a replacement of its own in `dir`; an alternate name
// that is not gets its text.
void ReplaceNameThatIsNoText(TCDFiles& cd, pDirEntry dir, WIN32_FIND_DATAW& fd, const char16_t* sourcePath,
                             const std::u16string* origin, bool isLink) {
  std::u16string_view name = View(fd.cFileName);
  if (IsUnicodeText(name)) return;
  std::u16string replacement = ReplacementName(
      name, isLink, [&](std::u16string_view n) { return TakenIn(cd, dir, n, isLink, sourcePath); });
  NoteReplacedName(cd, dir, NotePath(cd, dir, name, sourcePath, origin), replacement, sourcePath);
  CopyField(replacement, fd.cFileName, 260);
  CopyField(AsUnicodeText(View(fd.cAlternateFileName)), fd.cAlternateFileName, 14);
}

// The core of every insertion. `fd` is the caller's copy, which the add-file handler may change;
// a directory link never refills an entry (that would turn a file into a link without folder).
// `origin` is the source folder of a link, for the notes.
Added AddEntry(TCDFiles& cd, pDirEntry dir, WIN32_FIND_DATAW& fd, bool unicode, uint32_t importedAddress,
               const char16_t* sourcePath, bool isLink, const std::u16string* origin = nullptr,
               TNameMatch match = TNameMatch::IgnoringCase) {
  if (cd.cbAddFileEvent) {
    bool skip = false;
    cd.cbAddFileEvent(nullptr, sourcePath, fd, skip);
    if (skip) return {nullptr, Outcome::Skipped};
  }
  fd.cFileName[259] = 0;
  fd.cAlternateFileName[13] = 0;
  ReplaceNameThatIsNoText(cd, dir, fd, sourcePath, origin, isLink);
  std::u16string_view longName = View(fd.cFileName);
  if (longName.size() > size_t(kMaxLongName)) {
    cd.SourceNotes.push_back({TSourceNoteKind::NameTooLong, NotePath(cd, dir, longName, sourcePath, origin), {}, {}});
    return {nullptr, Outcome::Skipped};
  }

  pFileEntry e = FindEntryByName(cd, dir, longName);
  if (e && match == TNameMatch::Exact && View(e->LongName) != longName) {
    dir->CaseVariants = true;
    e = nullptr;
  }
  Outcome outcome = Outcome::Refilled;
  if (e && (!cd.ReplaceFile || isLink || e->DirRecord)) {
    NoteExisting(cd, dir, e, longName, sourcePath, origin, isLink);
    return {e, Outcome::Existing};
  }
  if (e && !(sourcePath && e->Path && View(e->Path) == View(sourcePath)))
    cd.SourceNotes.push_back(
        {TSourceNoteKind::Replaced, Describe(cd, dir, e), NotePath(cd, dir, longName, sourcePath, origin), {}});
  if (!e) {
    if (!HasRoomFor(cd, 1, 0)) return {};
    e = NewFileEntry(cd);
    if (dir->LastFile)
      dir->LastFile->NextFile = e;
    else
      dir->Files = e;
    dir->LastFile = e;
    cd.Store.Index(dir, longName, e);
    outcome = Outcome::Created;
  } else {
    HandOverGroup(cd, e);
    // A refilled entry is new content: its duplicate-search results and callback are stale.
    e->mfcbFunction = nullptr;
    e->ReferenceEntry = nullptr;
    e->Hash.clear();
    e->Posix.reset();
    cd.Prepared = false;
  }

  e->FileNameLengthJ = uint8_t(longName.size());
  FillFileShortName(e, fd, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  e->Time = LocalTime(cd, fd.ftLastWriteTime);
  e->FileSize = SizeOf(fd);
  e->LongName = cd.Store.CopyString(longName, kLongNameSlack);
  // The UDF name is the first long name the entry had; it shares its copy.
  if (!e->LongNameWIN32) e->LongNameWIN32 = e->LongName;
  if (!sourcePath)
    e->Path = nullptr;
  else if (*sourcePath)
    e->Path = cd.Store.CopyString(View(sourcePath));
  e->Unicode = unicode;
  e->Address = importedAddress;
  e->Imported = importedAddress != 0;
  e->attributes = int32_t(fd.dwFileAttributes);
  return {e, outcome};
}

pFileEntry ResultOf(const Added& a) { return a.outcome == Outcome::Skipped ? SkippedEntry : a.entry; }

}  // namespace

const pFileEntry SkippedEntry = &g_skippedEntry;
const pDirEntry SkippedDir = &g_skippedDir;

// ---- Storage ------------------------------------------------------------------------------------

char16_t* TreeStore::CopyString(std::u16string_view text, size_t zeros) {
  size_t need = text.size() + std::max<size_t>(zeros, 1);
  if (blockSize_ - blockUsed_ < need) {
    blockSize_ = std::max<size_t>(need, 64 * 1024);
    // Zero-filled, and no place is handed out twice: the units after the text are zero already.
    stringBlocks_.push_back(std::make_unique<char16_t[]>(blockSize_));
    blockUsed_ = 0;
  }
  char16_t* s = stringBlocks_.back().get() + blockUsed_;
  blockUsed_ += need;
  std::copy(text.begin(), text.end(), s);
  return s;
}

namespace {

// The name folded into the calling thread's buffer, valid until its next call.
std::u16string_view Folded(std::u16string_view name) {
  thread_local std::u16string buffer;
  platform::FoldCase(name, buffer);
  return buffer;
}

uint32_t HashOf(pDirEntry dir, std::u16string_view folded) {
  uint64_t h = std::hash<std::u16string_view>()(folded) ^ (std::hash<const void*>()(dir) * 0x9E3779B97F4A7C15ULL);
  return uint32_t(h ^ (h >> 32));
}

}  // namespace

pFileEntry TreeStore::NewFile() {
  if (filesInBlock_ == kFilesPerBlock) {
    fileBlocks_.push_back(std::make_unique<TFileEntry[]>(kFilesPerBlock));
    filesInBlock_ = 0;
  }
  pFileEntry e = &fileBlocks_.back()[filesInBlock_];
  e->Slot = int32_t((fileBlocks_.size() - 1) * kFilesPerBlock + filesInBlock_++);
  return e;
}

pDirEntry TreeStore::NewDir() {
  pDirEntry d = &dirs_.emplace_back();
  d->Ordinal = uint32_t(dirs_.size() - 1);
  return d;
}

// The place of the entry of `dir` named `folded`, or the empty place where it would go.
size_t TreeStore::Find(uint32_t hash, pDirEntry dir, std::u16string_view folded) const {
  size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexSlot& s = index_[i];
    if (s.entry == 0) return i;
    if (s.hash != hash) continue;
    // The buffer of Folded is taken already.
    pFileEntry e = EntryAt(s.entry - 1);
    if (&dirs_[e->DirOrdinal] == dir && platform::FoldCase(View(e->LongName)) == folded) return i;
  }
}

void TreeStore::Grow() {
  std::vector<IndexSlot> old(std::max<size_t>(index_.size() * 2, 1024));
  old.swap(index_);
  size_t mask = index_.size() - 1;
  for (const IndexSlot& s : old) {
    if (s.entry == 0) continue;
    size_t i = s.hash & mask;
    while (index_[i].entry != 0) i = (i + 1) & mask;
    index_[i] = s;
  }
}

pFileEntry TreeStore::Lookup(pDirEntry dir, std::u16string_view name) const {
  if (indexed_ == 0) return nullptr;
  std::u16string_view folded = Folded(name);
  const IndexSlot& s = index_[Find(HashOf(dir, folded), dir, folded)];
  return s.entry == 0 ? nullptr : EntryAt(s.entry - 1);
}

void TreeStore::Index(pDirEntry dir, std::u16string_view name, pFileEntry entry) {
  if (2 * (indexed_ + 1) > index_.size()) Grow();
  std::u16string_view folded = Folded(name);
  uint32_t hash = HashOf(dir, folded);
  IndexSlot& s = index_[Find(hash, dir, folded)];
  if (s.entry != 0) return;  // indexed already: the first entry keeps the name
  entry->DirOrdinal = dir->Ordinal;
  s = {hash, uint32_t(entry->Slot) + 1};
  ++indexed_;
}

void TreeStore::Clear() {
  index_ = {};
  indexed_ = 0;
  fileBlocks_.clear();
  filesInBlock_ = kFilesPerBlock;
  dirs_.clear();
  stringBlocks_.clear();
  blockUsed_ = blockSize_ = 0;
}

// ---- Clearing and allocation ----------------------------------------------------------------------

void ClearAll(TCDFiles& cd) {
  TimeZoneState state = platform::GetTimeZoneInformation(cd.TimeZoneInfo);
  // The offset in force now: the daylight bias counts only while daylight saving time applies.
  double minutesEast = -double(cd.TimeZoneInfo.Bias) -
                       (state == TimeZoneState::Daylight ? double(cd.TimeZoneInfo.DaylightBias) : 0.0);
  cd.TimeZoneDifference = int32_t(std::floor(minutesEast / 15.0));
  cd.UtcOffsetMinutes = int32_t(minutesEast);

  cd.Store.Clear();
  cd.Files.clear();
  cd.Dirs.clear();
  cd.PathTableEntries.clear();
  cd.FileCounter = cd.DirCounter = 0;
  cd.FileName.clear();
  cd.ImportDamage.clear();
  cd.ImportNotes.clear();
  cd.ImportConflicts.clear();
  cd.SourceNotes.clear();
  cd.ExcludedSources.clear();

  cd.RootDir = NewDirEntry(cd);
  cd.RootDir->Parent = cd.RootDir;
  std::strcpy(cd.RootDir->ShortName, "ROOT_DIR");
  cd.BootImage[0] = 0;
  cd.BootImageSize = 0;
}

pFileEntry NewFileEntry(TCDFiles& cd) {
  pFileEntry e = cd.Store.NewFile();
  cd.Files.push_back(e);
  ++cd.FileCounter;
  cd.Prepared = false;
  return e;
}

pDirEntry NewDirEntry(TCDFiles& cd) {
  pDirEntry d = cd.Store.NewDir();
  cd.Dirs.push_back(d);
  cd.PathTableEntries.push_back(d);
  ++cd.DirCounter;
  cd.Prepared = false;
  return d;
}

// ---- Lookups ----------------------------------------------------------------------------------------

pFileEntry FindEntryByName(const TCDFiles& cd, pDirEntry dir, std::u16string_view name) {
  pFileEntry first = dir ? cd.Store.Lookup(dir, name) : nullptr;
  if (!first || !dir->CaseVariants || View(first->LongName) == name) return first;
  for (pFileEntry e = dir->Files; e; e = e->NextFile)
    if (View(e->LongName) == name) return e;
  return first;
}

pDirEntry FindDirByPath(const TCDFiles& cd, std::u16string_view path) {
  pDirEntry dir = cd.RootDir;
  while (dir && !path.empty()) {
    size_t sep = path.find(u'\\');
    std::u16string_view part = path.substr(0, sep);
    path = sep == std::u16string_view::npos ? std::u16string_view() : path.substr(sep + 1);
    if (part.empty()) continue;
    pFileEntry e = FindEntryByName(cd, dir, part);
    dir = e ? e->DirRecord : nullptr;
  }
  return dir;
}

std::u16string GetDirPath(const TCDFiles& cd, pDirEntry dir) {
  std::vector<std::u16string_view> names;
  for (pDirEntry d = dir; d && d != cd.RootDir && d->Parent != d; d = d->Parent) names.push_back(View(d->LongName));
  std::u16string path = u"\\";
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    path += *it;
    path += u'\\';
  }
  return path;
}

void ExcludeSource(TCDFiles& cd, const std::u16string& path) {
  platform::FileIdentity identity = platform::IdentityOf(path);
  if (identity.Known()) cd.ExcludedSources.push_back(identity);
}

bool IsUnreadable(const TSourceNote& note) {
  return note.Kind == TSourceNoteKind::UnreadableFolder || note.Kind == TSourceNoteKind::UnreadableFile;
}

std::string SourceNoteText(const TSourceNote& note) {
  auto quoted = [](const std::u16string& path) { return "'" + platform::WideToMessage(path) + "'"; };
  std::string path = quoted(note.Path), other = quoted(note.Other);
  switch (note.Kind) {
    case TSourceNoteKind::UnreadableFolder:
      return "cannot list the folder " + path + ": " + note.Reason;
    case TSourceNoteKind::UnreadableFile:
      return "cannot read " + path + ": " + note.Reason;
    case TSourceNoteKind::BrokenLink:
      return "left out the link " + path + ": its target cannot be reached (" + note.Reason + ")";
    case TSourceNoteKind::LinkCycle:
      return "left out the link " + path + ": it leads to " + other + ", a folder it is inside of";
    case TSourceNoteKind::SpecialFile:
      return "left out " + path + ": neither a file nor a folder (a device, a pipe or a socket)";
    case TSourceNoteKind::NameTaken:
      return "left out " + path + ": its name equals that of " + other + " ignoring case, which is kept";
    case TSourceNoteKind::Replaced:
      return "replaced " + path + " by " + other + ", of the same name ignoring case";
    case TSourceNoteKind::FolderMerged:
      return "joined the folder " + path + " to " + other + ", whose name differs only in case";
    case TSourceNoteKind::FolderTakesName:
      return "left out " + path + ": the folder " + other + " has its name ignoring case";
    case TSourceNoteKind::FileTakesName:
      return "left out the folder " + path + " with its contents: the file " + other + " has its name ignoring case";
    case TSourceNoteKind::NameTooLong:
      return "left out " + path + ": its name is longer than " + std::to_string(kMaxLongName) + " UTF-16 units";
    case TSourceNoteKind::ImageFile:
      return "left out " + path + ": it is the image file being written";
    case TSourceNoteKind::BuildTemporary:
      return "left out " + path + ": it is the temporary file of an earlier build, which did not finish";
    case TSourceNoteKind::NameReplaced:
      return "recorded " + path + " as " + other + ": its name is not valid Unicode";
  }
  return path;
}

bool RockRidgeOnly(const TFileEntry& e) { return !HoldsData(e.Posix.get()); }

pFileEntry SkipRockRidgeOnly(pFileEntry e) {
  while (e && RockRidgeOnly(*e)) e = e->NextFile;
  return e;
}

std::u16string RockRidgeOnlyKind(const TPosixInfo& p) {
  switch (p.mode & rockridge::kTypeMask) {
    case rockridge::kTypeLink:
      return p.linkTarget.empty() ? u"a symbolic link" : u"a symbolic link to " + platform::Utf8ToWide(p.linkTarget);
    case rockridge::kTypeCharDevice:
    case rockridge::kTypeBlockDevice:
      return u"a device";
    case rockridge::kTypeFifo:
      return u"a FIFO";
    default:
      return u"a socket";
  }
}

int FindFile(const TCDFiles& cd, std::u16string_view directory, std::u16string_view name) {
  pFileEntry e = FindEntryByName(cd, FindDirByPath(cd, directory), name);
  return e ? e->Slot : -1;
}

// ---- Insertion ----------------------------------------------------------------------------------------

pFileEntry AddFileToDir(TCDFiles& cd, pDirEntry dir, const WIN32_FIND_DATAW& fd, bool unicode,
                        uint32_t importedAddress, const char16_t* sourcePath, TNameMatch match) {
  if (!dir) return nullptr;
  WIN32_FIND_DATAW copy = fd;
  return ResultOf(AddEntry(cd, dir, copy, unicode, importedAddress, sourcePath, false, nullptr, match));
}

namespace {

// `origin`: the source folder the new folder stands for, for the notes.
pDirEntry AddDir(TCDFiles& cd, pDirEntry parent, const WIN32_FIND_DATAW& fd, const std::u16string* origin,
                 TNameMatch match = TNameMatch::IgnoringCase) {
  if (!parent) return nullptr;
  pFileEntry existing = FindEntryByName(cd, parent, View(fd.cFileName));
  if (existing && match == TNameMatch::Exact && View(existing->LongName) != View(fd.cFileName)) existing = nullptr;
  if (existing) {
    if (!origin) return existing->DirRecord;  // nil when a file holds the name
    // A folder of the sources joins a folder of its name; where a file holds the name (a folder
    // cannot replace it) it is left out with its contents. Either is named.
    NoteExisting(cd, parent, existing, View(fd.cFileName), nullptr, origin, true);
    return existing->DirRecord ? existing->DirRecord : SkippedDir;
  }
  if (!HasRoomFor(cd, 1, 1)) return nullptr;
  WIN32_FIND_DATAW copy = fd;
  copy.dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  Added link = AddEntry(cd, parent, copy, true, 0, nullptr, true, origin, match);
  // A folder the handler leaves out is left out with everything in it.
  if (link.outcome == Outcome::Skipped) return SkippedDir;
  if (link.outcome == Outcome::Failed) return nullptr;
  // The handler renamed the folder to a name already present: join that folder if it is one.
  if (link.outcome == Outcome::Existing) return link.entry->DirRecord ? link.entry->DirRecord : SkippedDir;

  pDirEntry d = NewDirEntry(cd);
  link.entry->DirRecord = d;
  FillDirNames(cd, d, copy);
  d->Parent = parent;
  return d;
}

}  // namespace

pDirEntry AddDirToDir(TCDFiles& cd, pDirEntry parent, const WIN32_FIND_DATAW& fd, TNameMatch match) {
  return AddDir(cd, parent, fd, nullptr, match);
}

pDirEntry MakeDirPath(TCDFiles& cd, pDirEntry dir, std::u16string_view relativePath) {
  if (relativePath.empty()) return cd.RootDir;
  while (dir && dir != SkippedDir && !relativePath.empty()) {
    size_t sep = relativePath.find(u'\\');
    std::u16string_view part = relativePath.substr(0, sep);
    relativePath = sep == std::u16string_view::npos ? std::u16string_view() : relativePath.substr(sep + 1);
    if (part.empty()) continue;
    dir = AddDirToDir(cd, dir, NewDirData(part));
  }
  return dir;
}

std::u16string SourcePathWithoutDrive(std::u16string_view s) {
  std::u16string rest;
  if (s.size() >= 2 && s[1] == u':') {
    rest = s.substr(2);
  } else if (s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\') {
    size_t server = s.find(u'\\', 2);
    size_t share = server == std::u16string_view::npos ? server : s.find(u'\\', server + 1);
    if (share != std::u16string_view::npos) rest = s.substr(share);
  } else if (!s.empty() && s[0] == u'/') {
    rest = s;
  }
  std::replace(rest.begin(), rest.end(), u'/', u'\\');
  return rest;
}

namespace {

// The POSIX status of a source, kept when the compilation is written with Rock Ridge.
std::shared_ptr<TPosixInfo> SourcePosix(const TCDFiles& cd, const std::u16string& path, FILETIME* modify = nullptr) {
  platform::PosixStatus st;
  if (!cd.RockRidge || !platform::ReadPosixStatus(path, st)) return nullptr;
  if (modify) *modify = st.modify;
  auto p = std::make_shared<TPosixInfo>();
  p->mode = st.mode;
  p->links = st.links;
  p->uid = st.uid;
  p->gid = st.gid;
  p->access = st.access;
  p->change = st.change;
  p->device = st.device;
  p->linkTarget = std::move(st.linkTarget);
  return p;
}

// An entry kept from an earlier session stays as it was.
void KeepPosix(pFileEntry e, std::shared_ptr<TPosixInfo> posix) {
  if (e && e != SkippedEntry && !e->Imported && posix) e->Posix = std::move(posix);
}

// The find data of a listed entry, recorded under `name`.
WIN32_FIND_DATAW FindDataOf(const platform::FoundEntry& f, std::u16string_view name) {
  WIN32_FIND_DATAW fd;
  fd.dwFileAttributes = f.attributes;
  fd.ftCreationTime = f.creation;
  fd.ftLastAccessTime = f.access;
  fd.ftLastWriteTime = f.write;
  fd.nFileSizeHigh = uint32_t(f.size >> 32);
  fd.nFileSizeLow = uint32_t(f.size);
  CopyField(name, fd.cFileName, 260);
  CopyField(f.alternate, fd.cAlternateFileName, 14);
  return fd;
}

// The names the entries of a listing of `dest` are recorded under: each its own, but a name that
// is not Unicode text gets a replacement that no other name of the listing has, nor an entry of
// `dest` (see TakenIn), so that no entry of the folder loses its place to it. Empty when every
// name is its own.
std::vector<std::u16string> RecordedNames(const TCDFiles& cd, pDirEntry dest, const std::u16string& source,
                                          const std::vector<platform::FoundEntry>& found) {
  if (std::all_of(found.begin(), found.end(), [](const platform::FoundEntry& f) { return IsUnicodeText(f.name); }))
    return {};
  std::vector<std::u16string> names;
  names.reserve(found.size());
  for (const platform::FoundEntry& f : found) names.push_back(f.name);
  std::unordered_set<std::u16string> listed;
  for (const std::u16string& name : names)
    if (IsUnicodeText(name)) listed.insert(platform::FoldCase(name));
  for (size_t k = 0; k < found.size(); ++k) {
    if (IsUnicodeText(names[k])) continue;
    bool folder = (found[k].attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::u16string path = source + platform::PathSeparator() + found[k].name;
    names[k] = ReplacementName(names[k], folder, [&](std::u16string_view n) {
      return listed.count(platform::FoldCase(n)) || TakenIn(cd, dest, n, folder, path.c_str());
    });
    listed.insert(platform::FoldCase(names[k]));
  }
  return names;
}

// An entry that cannot be read: named, then left out or the end of the insertion.
bool Unreadable(TCDFiles& cd, TSourceNoteKind kind, const std::u16string& path, std::string reason) {
  cd.SourceNotes.push_back({kind, path, {}, std::move(reason)});
  return cd.SkipUnreadable;
}

// The image being written is never one of its own sources.
bool IsExcluded(const TCDFiles& cd, const std::u16string& path, platform::FileIdentity identity) {
  if (cd.ExcludedSources.empty()) return false;
  if (!identity.Known()) identity = platform::IdentityOf(path);
  return std::find(cd.ExcludedSources.begin(), cd.ExcludedSources.end(), identity) != cd.ExcludedSources.end();
}

// Whether a local file may become an entry; false after noting why it is left out, with `fail`
// set when the insertion must fail for it. `found`: the file as its folder's listing gave it.
bool Admissible(TCDFiles& cd, const std::u16string& path, platform::FileIdentity identity, bool& fail,
                const platform::FoundEntry* found = nullptr) {
  fail = false;
  if (IsExcluded(cd, path, identity)) {
    cd.SourceNotes.push_back({TSourceNoteKind::ImageFile, path, {}, {}});
    return false;
  }
  std::string reason = found && found->readChecked ? found->readProblem : platform::FileReadError(path);
  if (reason.empty()) return true;
  fail = !Unreadable(cd, TSourceNoteKind::UnreadableFile, path, std::move(reason));
  return false;
}

// The folder filled from a source folder takes its status, unless it has one of its own.
void TakeSourceStatus(TCDFiles& cd, pDirEntry dir, const std::u16string& source) {
  if (dir == cd.RootDir) return;
  pFileEntry link = FindEntryByName(cd, dir->Parent, View(dir->LongName));
  std::shared_ptr<TPosixInfo> posix = SourcePosix(cd, source);
  if (link && !link->Posix && HoldsData(posix.get())) KeepPosix(link, std::move(posix));
}

// Walks a source folder into a compilation folder. Links are followed, to files and to folders,
// except to a folder the walk is inside of (that would never end): such links, links that lead
// nowhere and entries that are neither files nor folders are left out and named. Entries that
// cannot be read fail the walk, or are left out and named with SkipUnreadable.
class SourceWalk {
 public:
  SourceWalk(TCDFiles& cd, bool unicode, bool recursive, const std::u16string& fileSpecs)
      : cd_(cd), unicode_(unicode), recursive_(recursive), fileSpecs_(fileSpecs) {}

  bool Fill(pDirEntry dest, const std::u16string& source) {
    std::vector<platform::FoundEntry> found;
    if (!List(source, found)) return cd_.SkipUnreadable;
    return FillListed(dest, source, found);
  }

  // The folder `source` under `name` in `dest`, made only once its listing is read (a folder that
  // cannot be listed gets no entry); a folder of the name there already is joined.
  pDirEntry AddFolder(pDirEntry dest, const std::u16string& source, std::u16string_view name) {
    std::vector<platform::FoundEntry> found;
    if (!List(source, found)) return cd_.SkipUnreadable ? SkippedDir : nullptr;
    pDirEntry d = AddDir(cd_, dest, NewDirData(name), &source);
    if (!d || d == SkippedDir) return d;
    TakeSourceStatus(cd_, d, source);
    return FillListed(d, source, found) ? d : nullptr;
  }

 private:
  struct Folder {
    platform::FileIdentity identity;
    std::u16string path;
  };

  bool FillListed(pDirEntry dest, const std::u16string& source, const std::vector<platform::FoundEntry>& found) {
    inside_.push_back({platform::IdentityOf(source), source});
    bool ok = FillFolder(dest, source, found);
    inside_.pop_back();
    return ok;
  }

  // A folder that cannot be listed is named, and gets no entry.
  bool List(const std::u16string& source, std::vector<platform::FoundEntry>& found) {
    std::string reason;
    if (folders_.List(source, found, reason)) return true;
    Unreadable(cd_, TSourceNoteKind::UnreadableFolder, source, std::move(reason));
    return false;
  }

  bool FillFolder(pDirEntry dest, const std::u16string& source, const std::vector<platform::FoundEntry>& found) {
    const std::vector<std::u16string> renamed = RecordedNames(cd_, dest, source, found);
    auto nameOf = [&](size_t k) -> const std::u16string& { return renamed.empty() ? found[k].name : renamed[k]; };
    // Subfolders are added (and filled) as they come, then the files, so a folder's subfolders
    // precede its files.
    std::vector<size_t> files;
    // The source path of each entry, made in one buffer.
    std::u16string path = source + platform::PathSeparator();
    const size_t folderLength = path.size();
    for (size_t k = 0; k < found.size(); ++k) {
      const platform::FoundEntry& f = found[k];
      path.resize(folderLength);
      path += f.name;
      // With Rock Ridge a link (even one that leads nowhere), a device, a FIFO or a socket is
      // recorded as what it is and never followed.
      FILETIME modified{};
      std::shared_ptr<TPosixInfo> posix = SourcePosix(cd_, path, &modified);
      if (posix && !HoldsData(posix.get())) {
        if (!AsItIs(dest, f, nameOf(k), path, std::move(posix), modified)) return false;
        continue;
      }
      if (!f.problem.empty()) {
        if (f.link) {
          cd_.SourceNotes.push_back({TSourceNoteKind::BrokenLink, path, {}, f.problem});
          continue;
        }
        if (!Unreadable(cd_, TSourceNoteKind::UnreadableFile, path, f.problem)) return false;
        continue;
      }
      if (f.special) {
        cd_.SourceNotes.push_back({TSourceNoteKind::SpecialFile, path, {}, {}});
        continue;
      }
      if (!(f.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (platform::WildcardMatch(fileSpecs_, f.name) ||
            (!f.alternate.empty() && platform::WildcardMatch(fileSpecs_, f.alternate)))
          files.push_back(k);
        continue;
      }
      if (!recursive_) continue;
      if (!Subfolder(dest, f, nameOf(k), path, std::move(posix))) return false;
    }
    for (size_t k : files) {
      const platform::FoundEntry& f = found[k];
      path.resize(folderLength);
      path += f.name;
      // The file a build writes its image to until it is whole is no source: one found here was
      // left by a build that did not finish.
      if (!f.link && platform::IsBesideName(f.name)) {
        cd_.SourceNotes.push_back({TSourceNoteKind::BuildTemporary, path, {}, {}});
        continue;
      }
      bool fail = false;
      if (!Admissible(cd_, path, f.identity, fail, &f)) {
        if (fail) return false;
        continue;
      }
      WIN32_FIND_DATAW fd = Recorded(dest, f, nameOf(k), path);
      pFileEntry e = ResultOf(AddEntry(cd_, dest, fd, unicode_, 0, path.c_str(), false));
      if (!e) return false;
      KeepPosix(e, SourcePosix(cd_, path));
    }
    return true;
  }

  // The find data of an entry listed for `dest` under the name it is recorded by; a name not its
  // own is named.
  WIN32_FIND_DATAW Recorded(pDirEntry dest, const platform::FoundEntry& f, const std::u16string& name,
                            const std::u16string& path) {
    if (name != f.name) NoteReplacedName(cd_, dest, path, name, path.c_str());
    return FindDataOf(f, name);
  }

  // An entry without data of its own, with the time of the entry itself.
  bool AsItIs(pDirEntry dest, const platform::FoundEntry& f, const std::u16string& name, const std::u16string& path,
              std::shared_ptr<TPosixInfo> posix, FILETIME modified) {
    if (!platform::WildcardMatch(fileSpecs_, f.name) &&
        (f.alternate.empty() || !platform::WildcardMatch(fileSpecs_, f.alternate)))
      return true;
    WIN32_FIND_DATAW fd = Recorded(dest, f, name, path);
    fd.dwFileAttributes &= ~FILE_ATTRIBUTE_DIRECTORY;
    fd.nFileSizeHigh = fd.nFileSizeLow = 0;
    fd.ftLastWriteTime = fd.ftCreationTime = modified;
    fd.ftLastAccessTime = posix->access;
    pFileEntry e = AddFileToDir(cd_, dest, fd, unicode_, 0, nullptr);
    KeepPosix(e, std::move(posix));
    return e != nullptr;
  }

  bool Subfolder(pDirEntry dest, const platform::FoundEntry& f, const std::u16string& name, const std::u16string& path,
                 std::shared_ptr<TPosixInfo> posix) {
    platform::FileIdentity identity = f.identity.Known() ? f.identity : platform::IdentityOf(path);
    for (const Folder& outer : inside_) {
      if (!identity.Known() || outer.identity != identity) continue;
      cd_.SourceNotes.push_back({TSourceNoteKind::LinkCycle, path, outer.path, {}});
      return true;
    }
    std::vector<platform::FoundEntry> found;
    if (!List(path, found)) return cd_.SkipUnreadable;
    pDirEntry d = AddDir(cd_, dest, Recorded(dest, f, name, path), &path);
    if (!d) return false;
    if (d == SkippedDir) return true;
    KeepPosix(FindEntryByName(cd_, dest, name), std::move(posix));
    inside_.push_back({identity, path});
    bool ok = FillFolder(d, path, found);
    inside_.pop_back();
    return ok;
  }

  TCDFiles& cd_;
  bool unicode_;
  bool recursive_;
  const std::u16string& fileSpecs_;
  std::vector<Folder> inside_;  // the folders being walked, outermost first
  platform::FolderWalk folders_;
};

}  // namespace

pDirEntry AddDirTree(TCDFiles& cd, pDirEntry dest, std::u16string source, bool unicode, bool savePath,
                     bool recursive, const std::u16string& fileSpecs) {
  const char16_t sep = platform::PathSeparator();
  if (source.size() > 1 && (source.back() == sep || source.back() == u'\\')) source.pop_back();
  // A source that is not a folder is refused before anything is made for it.
  uint32_t attributes = platform::GetFileAttributesW(source);
  if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  if (savePath && source.size() > 2) {
    std::u16string rest = SourcePathWithoutDrive(source);
    dest = rest == u"\\" ? cd.RootDir : MakeDirPath(cd, dest, rest);
  }
  if (!dest || dest == SkippedDir) return dest;
  TakeSourceStatus(cd, dest, source);
  return SourceWalk(cd, unicode, recursive, fileSpecs).Fill(dest, source) ? dest : nullptr;
}

pDirEntry CreateDirW(TCDFiles& cd, std::u16string_view destPath, std::u16string_view dirName) {
  if (!cd.RootDir) return nullptr;
  return AddDirToDir(cd, FindDirByPath(cd, destPath), NewDirData(dirName));
}

namespace {

pFileEntry InsertLocalFile(TCDFiles& cd, std::u16string_view destPath, const std::u16string& fileName,
                           bool unicode, const std::u16string_view* longName, std::u16string_view shortName) {
  if (!cd.RootDir) return nullptr;
  WIN32_FIND_DATAW fd;
  if (!platform::FindOne(fileName, fd) || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  if (platform::KindOf(fileName) == platform::PathKind::Other) {
    cd.SourceNotes.push_back({TSourceNoteKind::SpecialFile, fileName, {}, {}});
    return SkippedEntry;
  }
  bool fail = false;
  if (!Admissible(cd, fileName, {}, fail)) return fail ? nullptr : SkippedEntry;
  if (longName) {
    CopyField(*longName, fd.cFileName, 260);
    CopyField(shortName, fd.cAlternateFileName, 14);
  }
  pDirEntry dir = FindDirByPath(cd, StripTrailingBackslash(destPath));
  pFileEntry e = AddFileToDir(cd, dir, fd, unicode, 0, fileName.c_str());
  // A file named by its path is read through any link; its own status is what it points at.
  std::shared_ptr<TPosixInfo> posix = SourcePosix(cd, fileName);
  if (HoldsData(posix.get())) KeepPosix(e, std::move(posix));
  return e;
}

// Converts an 8-bit argument for a form that accepts at most `limit` characters.
bool Widen(std::string_view text, size_t limit, std::u16string& out) {
  out = AnsiToWide(text);
  return out.size() <= limit;
}

void WidenFindData(const WIN32_FIND_DATAA& a, WIN32_FIND_DATAW& w) {
  CopyFindHeader(a, w);
  CopyField(AnsiToWide(std::string_view(a.cFileName, strnlen(a.cFileName, 260))), w.cFileName, 260);
  CopyField(AnsiToWide(std::string_view(a.cAlternateFileName, strnlen(a.cAlternateFileName, 14))),
            w.cAlternateFileName, 14);
}

}  // namespace

pFileEntry InsertFileW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& fileName) {
  return InsertLocalFile(cd, destPath, fileName, true, nullptr, {});
}

pFileEntry InsertFileWithNameW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& fileName,
                               std::u16string_view longNameOnDisc, std::u16string_view shortNameOnDisc) {
  return InsertLocalFile(cd, destPath, fileName, true, &longNameOnDisc, shortNameOnDisc);
}

pFileEntry InsertMemoryFileW(TCDFiles& cd, std::u16string_view destPath, const WIN32_FIND_DATAW& fd,
                             TGetDataEvent onGetData) {
  if (!cd.RootDir) return nullptr;
  pDirEntry dir = FindDirByPath(cd, StripTrailingBackslash(destPath));
  // The data callback counts positions in 32 bits: larger memory files could not be delivered.
  if (!dir || SizeOf(fd) > int64_t(UINT32_MAX)) return nullptr;
  WIN32_FIND_DATAW copy = fd;
  Added a = AddEntry(cd, dir, copy, true, 0, nullptr, false);
  // Only an entry made or refilled here takes the callback.
  if (a.outcome == Outcome::Created || a.outcome == Outcome::Refilled) a.entry->mfcbFunction = std::move(onGetData);
  return ResultOf(a);
}

pDirEntry InsertDirW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& dirPath,
                     const std::u16string& fileSpecs, bool recursive, bool savePath) {
  if (!cd.RootDir) return nullptr;
  pDirEntry dest = FindDirByPath(cd, StripTrailingBackslash(destPath));
  if (!dest) return nullptr;
  return AddDirTree(cd, dest, dirPath, true, savePath, recursive, fileSpecs);
}

pDirEntry InsertFolderW(TCDFiles& cd, std::u16string_view destPath, const std::u16string& dirPath) {
  if (!cd.RootDir) return nullptr;
  pDirEntry dest = FindDirByPath(cd, StripTrailingBackslash(destPath));
  std::u16string source = dirPath;
  // A root keeps its separator ("C:\" without it would name the current folder of C:).
  if (source.size() > 2 && source.back() == platform::PathSeparator() && source[source.size() - 2] != u':')
    source.pop_back();
  uint32_t attributes = platform::GetFileAttributesW(source);
  if (!dest || attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return nullptr;
  std::u16string_view name = std::u16string_view(source).substr(source.find_last_of(platform::PathSeparator()) + 1);
  static const std::u16string kEveryName = u"*.*";
  SourceWalk walk(cd, true, true, kEveryName);
  // A root of the system ("/", "C:\") has no name: its contents go into the destination itself.
  if (name.empty()) return walk.Fill(dest, source) ? dest : nullptr;
  return walk.AddFolder(dest, source, name);
}

pDirEntry CreateDir(TCDFiles& cd, std::string_view destPath, std::string_view dirName) {
  std::u16string dest, name;
  if (!Widen(destPath, 2048, dest) || !Widen(dirName, 255, name)) return nullptr;
  return CreateDirW(cd, dest, name);
}

pFileEntry InsertFile(TCDFiles& cd, std::string_view destPath, std::string_view fileName) {
  std::u16string dest, file;
  if (!Widen(destPath, 512, dest) || !Widen(fileName, 512, file)) return nullptr;
  return InsertLocalFile(cd, dest, file, false, nullptr, {});
}

pFileEntry InsertFileWithName(TCDFiles& cd, std::string_view destPath, std::string_view fileName,
                              std::string_view longNameOnDisc, std::string_view shortNameOnDisc) {
  std::u16string dest, file, longName, shortName;
  if (!Widen(destPath, 2048, dest) || !Widen(fileName, 2048, file) || !Widen(longNameOnDisc, 255, longName) ||
      !Widen(shortNameOnDisc, 63, shortName))
    return nullptr;
  std::u16string_view longView = longName;
  return InsertLocalFile(cd, dest, file, false, &longView, shortName);
}

pFileEntry InsertMemoryFile(TCDFiles& cd, std::string_view destPath, const WIN32_FIND_DATAA& fd,
                            TGetDataEvent onGetData) {
  std::u16string dest;
  if (!Widen(destPath, 2048, dest)) return nullptr;
  WIN32_FIND_DATAW w;
  WidenFindData(fd, w);
  return InsertMemoryFileW(cd, dest, w, std::move(onGetData));
}

pDirEntry InsertDir(TCDFiles& cd, std::string_view destPath, std::string_view dirPath, std::string_view fileSpecs,
                    bool recursive, bool savePath) {
  std::u16string dest, dir, specs;
  if (!Widen(destPath, 2048, dest) || !Widen(dirPath, 2048, dir) || !Widen(fileSpecs, 512, specs)) return nullptr;
  if (!cd.RootDir) return nullptr;
  pDirEntry d = FindDirByPath(cd, StripTrailingBackslash(dest));
  if (!d) return nullptr;
  return AddDirTree(cd, d, dir, false, savePath, recursive, specs);
}

// ---- Ordering ----------------------------------------------------------------------------------------

void AssignDepth(TCDFiles& cd) {
  if (!cd.RootDir) return;
  cd.RootDir->depth = 0;
  std::vector<pDirEntry> pending{cd.RootDir};
  while (!pending.empty()) {
    pDirEntry d = pending.back();
    pending.pop_back();
    for (pFileEntry e = d->Files; e; e = e->NextFile) {
      if (!e->DirRecord) continue;
      e->DirRecord->depth = uint16_t(d->depth + 1);
      pending.push_back(e->DirRecord);
    }
  }
}

namespace {

int CompareShortNames(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (!ca) return 0;
  }
}

}  // namespace

void SortFileList(pDirEntry dir) {
  // Inserting each entry before the first placed one that is not smaller puts equal names in
  // reverse order of arrival: a stable sort of the reversed list gives the same order.
  // A list in strictly ascending order (the common case: entries come by name) stays as it is.
  pFileEntry last = dir->Files;
  for (; last && last->NextFile; last = last->NextFile)
    if (CompareShortNames(last->ShortName, last->NextFile->ShortName) >= 0) break;
  if (!last || !last->NextFile) {
    dir->LastFile = last;
    return;
  }
  std::vector<pFileEntry> list;
  for (pFileEntry e = dir->Files; e; e = e->NextFile) list.push_back(e);
  std::reverse(list.begin(), list.end());
  std::stable_sort(list.begin(), list.end(),
                   [](pFileEntry a, pFileEntry b) { return CompareShortNames(a->ShortName, b->ShortName) < 0; });
  pFileEntry* link = &dir->Files;
  for (pFileEntry e : list) {
    *link = e;
    link = &e->NextFile;
  }
  *link = nullptr;
  dir->LastFile = list.empty() ? nullptr : list.back();
}

void SortPathTable(TCDFiles& cd) {
  // The order that renumbering and sorting by (parent number, name) settles on: level by level,
  // grouped by parent in path-table order, by name within a parent. Built directly, breadth
  // first, which also holds for trees too deep for repeated rounds to settle.
  if (cd.DirCounter < 2) {
    for (pDirEntry d : cd.Dirs) SortFileList(d);
    if (cd.RootDir) cd.RootDir->number = 1;
    return;
  }
  for (pDirEntry d : cd.Dirs) d->number = 0;
  std::vector<pDirEntry> order;
  order.reserve(cd.Dirs.size());
  order.push_back(cd.RootDir);
  std::vector<pDirEntry> children;
  for (size_t next = 0; next < order.size(); ++next) {
    pDirEntry parent = order[next];
    parent->number = uint16_t(next + 1);
    children.clear();
    for (pFileEntry e = parent->Files; e; e = e->NextFile)
      if (e->DirRecord) children.push_back(e->DirRecord);
    std::stable_sort(children.begin(), children.end(), [](pDirEntry a, pDirEntry b) {
      return platform::CompareLocale(View(a->LongName), View(b->LongName)) < 0;
    });
    order.insert(order.end(), children.begin(), children.end());
  }
  // A directory no link reaches (none should exist) keeps its place after the reachable ones.
  for (pDirEntry d : cd.Dirs)
    if (d != cd.RootDir && d->number == 0) order.push_back(d);
  cd.PathTableEntries = order;
  for (size_t i = 0; i < order.size(); ++i) order[i]->number = uint16_t(i + 1);
  for (pDirEntry d : cd.Dirs) SortFileList(d);
}

// ---- Labels and boot image -----------------------------------------------------------------------

void SetVolumeLabelW(TCDFiles& cd, std::u16string_view label) {
  // A label has room for 31 characters; longer ones are cut. The fields are written whole so that
  // no trace of a longer earlier label stays behind the new one.
  std::fill(std::begin(cd.VolumeLabelW), std::end(cd.VolumeLabelW), u'\0');
  std::fill(std::begin(cd.VolumeLabel), std::end(cd.VolumeLabel), '\0');
  // A label given in bytes that are not text (a surrogate without its partner) is no UTF-16 that
  // the Joliet and UDF descriptors may hold.
  CopyField(AsUnicodeText(label), cd.VolumeLabelW, kLabelSize);
  WideToAnsiBounded(View(cd.VolumeLabelW), cd.VolumeLabel, kLabelSize);
}

void SetVolumeLabel(TCDFiles& cd, std::string_view label) {
  std::u16string wide = AnsiToWide(label);
  std::fill(std::begin(cd.VolumeLabelW), std::end(cd.VolumeLabelW), u'\0');
  std::fill(std::begin(cd.VolumeLabel), std::end(cd.VolumeLabel), '\0');
  size_t n = WideToAnsiBounded(wide, cd.VolumeLabel, kLabelSize);
  CopyField(AnsiToWide(std::string_view(cd.VolumeLabel, n)), cd.VolumeLabelW, kLabelSize);
}

int64_t BootImageFileSize(const std::u16string& path) {
  auto f = platform::OpenFile(path, platform::FileMode::ReadExisting);
  int64_t size = f ? f->Size() : -1;
  for (int accepted : kBootImageSizes)
    if (size == accepted) return size;
  return -1;
}

void SetBootImage(TCDFiles& cd, std::string_view path) {
  int64_t size = path.size() < size_t(kBootImagePathSize) ? BootImageFileSize(AnsiToWide(path)) : -1;
  if (size < 0) {
    cd.BootImage[0] = 0;
    cd.BootImageSize = 0;
    return;
  }
  std::memcpy(cd.BootImage, path.data(), path.size());
  cd.BootImage[path.size()] = 0;
  cd.BootImageSize = int32_t(size);
}

}  // namespace kel
