#include "iso/RockRidgeWriter.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "formats/RockRidge.h"
#include "iso/ISO9660.h"
#include "platform/Utf8.h"
#include "tree/Tree.h"

namespace kel {
namespace {

using namespace rockridge;

constexpr size_t kMaxEntry = 255;
// ISO 9660's deepest level, the root being the first; a relocated folder is at the third.
constexpr int kMaxLevels = 8;
constexpr int kRelocatedLevel = 3;
constexpr size_t kMaxRecord = 254;            // a record ends on an even byte
constexpr size_t kNamePiece = kMaxEntry - 5;  // after the header and the flags
constexpr size_t kLinkPiece = kMaxEntry - 5;
constexpr size_t kComponentPiece = kLinkPiece - 2;

// The 1.10 identifier and texts, which every reader knows; the fields are those of 1.12.
constexpr const char* kExtensionId = "RRIP_1991A";
constexpr const char* kExtensionText =
    "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS";
constexpr const char* kExtensionSource =
    "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN PRIMARY VOLUME "
    "DESCRIPTOR FOR CONTACT INFORMATION.";

using Entries = std::vector<std::string>;

std::string Entry(uint16_t signature, const std::string& body) {
  std::string e;
  e += char(signature >> 8);
  e += char(signature & 0xFF);
  e += char(kEntryHeader + body.size());
  e += char(1);
  return e + body;
}

std::string Both(uint32_t v) {
  std::string s(8, '\0');
  PutBothEndian32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

void AddName(Entries& out, const std::string& name) {
  for (size_t at = 0; at < name.size(); at += kNamePiece) {
    bool more = at + kNamePiece < name.size();
    out.push_back(Entry(kNM, std::string(1, char(more ? kNameContinue : 0)) + name.substr(at, kNamePiece)));
  }
}

// Owner and group 0, read for all, execute for all where anyone had it, nothing else.
uint32_t Rational(uint32_t mode) {
  uint32_t type = mode & kTypeMask;
  uint32_t bits = 0444;
  if (type == kTypeDirectory || (mode & 0111)) bits |= 0111;
  return type | bits;
}

// The mode an entry is recorded with: its own (rationalised when asked), or for entries with no
// POSIX status what a read-only disc gives.
TPosixInfo PosixOf(const TCDFiles& cd, const TFileEntry* e, bool directory) {
  TPosixInfo p;
  if (e && e->Posix) p = *e->Posix;
  if (p.mode == 0) p.mode = directory ? (kTypeDirectory | 0555) : (kTypeRegular | 0444);
  if (directory) p.mode = kTypeDirectory | (p.mode & 07777);
  if (cd.RockRidgeRational) {
    p.mode = Rational(p.mode);
    p.uid = p.gid = 0;
  }
  return p;
}

void AddPosix(Entries& out, const TPosixInfo& p, uint32_t serial) {
  out.push_back(Entry(kPX, Both(p.mode) + Both(p.links) + Both(p.uid) + Both(p.gid) + Both(serial)));
}

std::string ShortTime(const SYSTEMTIME& t, int zone) {
  std::string s(kShortTime, '\0');
  s[0] = char(std::clamp(int(t.wYear) - 1900, 0, 255));
  s[1] = char(t.wMonth);
  s[2] = char(t.wDay);
  s[3] = char(t.wHour);
  s[4] = char(t.wMinute);
  s[5] = char(t.wSecond);
  s[6] = char(int8_t(std::clamp(zone, -48, 52)));
  return s;
}

bool Known(const FILETIME& t) { return t.dwLowDateTime || t.dwHighDateTime; }

std::string ShortTime(const TCDFiles& cd, FILETIME utc) {
  return ShortTime(platform::FileTimeToSystemTime(ImageTimeOf(cd, utc)), 0);
}

// Modification time as the record's date has it; access and attribute change in UTC.
void AddTimes(Entries& out, const TCDFiles& cd, const TFileEntry& e) {
  std::string modify = ShortTime(ImageTimeOf(cd, e.Time), cd.TimeZoneDifference);
  const TPosixInfo* p = e.Posix.get();
  std::string access = p && Known(p->access) ? ShortTime(cd, p->access) : modify;
  std::string change = p && Known(p->change) ? ShortTime(cd, p->change) : modify;
  out.push_back(
      Entry(kTF, std::string(1, char(kTimeModify | kTimeAccess | kTimeAttributes)) + modify + access + change));
}

// The link's target as component records, packed into SL entries; each entry but the last says
// that the link continues.
void AddLink(Entries& out, const std::string& target) {
  std::vector<std::string> components;
  size_t at = 0;
  if (!target.empty() && target[0] == '/') {
    components.push_back(std::string{char(kComponentRoot), 0});
    at = 1;
  }
  while (at <= target.size()) {
    size_t slash = std::min(target.find('/', at), target.size());
    std::string part = target.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;  // "//" and a trailing "/"
    if (part == "." || part == "..") {
      components.push_back(std::string{char(part == "." ? kComponentCurrent : kComponentParent), 0});
      continue;
    }
    for (size_t p = 0; p < part.size(); p += kComponentPiece) {
      bool more = p + kComponentPiece < part.size();
      std::string piece = part.substr(p, kComponentPiece);
      components.push_back(std::string{char(more ? kComponentContinue : 0), char(piece.size())} + piece);
    }
  }
  std::vector<std::string> bodies(1);
  for (const std::string& c : components) {
    if (bodies.back().size() + c.size() > kLinkPiece) bodies.emplace_back();
    bodies.back() += c;
  }
  for (size_t i = 0; i < bodies.size(); ++i)
    out.push_back(Entry(kSL, std::string(1, char(i + 1 < bodies.size() ? kLinkContinues : 0)) + bodies[i]));
}

// Places continuation areas one after another; none crosses a block.
class TAreas {
 public:
  explicit TAreas(TCDFiles& cd) : cd_(cd) {}
  // The CE entry for `entries` from `first` on, laid into areas as they come; every area but the
  // last ends with the CE entry of the next.
  std::string Continue(const Entries& entries, size_t first) {
    std::vector<std::string> areas(1);
    for (size_t i = first; i < entries.size(); ++i) {
      if (areas.back().size() + entries[i].size() + kCELength > size_t(kBlockSize)) areas.emplace_back();
      areas.back() += entries[i];
    }
    auto sizeOf = [&](size_t k) { return uint32_t(areas[k].size() + (k + 1 < areas.size() ? kCELength : 0)); };
    std::vector<std::pair<uint32_t, uint32_t>> places;
    for (size_t k = 0; k < areas.size(); ++k) places.push_back(Place(sizeOf(k)));
    for (size_t k = 0; k < areas.size(); ++k) {
      std::string bytes = areas[k];
      if (k + 1 < areas.size()) bytes += CE(places[k + 1], sizeOf(k + 1));
      cd_.Continuations.push_back({places[k].first, places[k].second, bytes});
    }
    return CE(places[0], sizeOf(0));
  }
  uint32_t Blocks() const { return used_ ? block_ + 1 : 0; }

 private:
  std::pair<uint32_t, uint32_t> Place(uint32_t size) {
    if (offset_ + size > uint32_t(kBlockSize)) {
      ++block_;
      offset_ = 0;
    }
    used_ = true;
    std::pair<uint32_t, uint32_t> at{block_, offset_};
    offset_ += size;
    return at;
  }
  static std::string CE(std::pair<uint32_t, uint32_t> at, uint32_t length) {
    return Entry(kCE, Both(at.first) + Both(at.second) + Both(length));
  }

  TCDFiles& cd_;
  uint32_t block_ = 0, offset_ = 0;
  bool used_ = false;
};

// The fields that fit `room` bytes of the record, the others in continuation areas; an odd total
// gets a pad byte.
std::string Fit(const Entries& entries, size_t room, TAreas& areas) {
  if (room < kCELength) return {};  // identifiers leave room for one; this is a guard
  std::string all;
  for (const std::string& e : entries) all += e;
  std::string in;
  if (all.size() <= room) {
    in = all;
  } else {
    size_t i = 0;
    while (i < entries.size() && in.size() + entries[i].size() + kCELength <= room) in += entries[i++];
    in += areas.Continue(entries, i);
  }
  if (in.size() % 2) in += '\0';
  return in;
}

size_t Room(size_t identifierBytes) { return kMaxRecord - (33 + identifierBytes + (identifierBytes % 2 == 0 ? 1 : 0)); }

Entries EntryFields(const TCDFiles& cd, const TFileEntry& e) {
  Entries out;
  AddName(out, platform::WideToUtf8(e.LongName ? std::u16string_view(e.LongName) : std::u16string_view()));
  TPosixInfo p = PosixOf(cd, &e, e.DirRecord != nullptr);
  AddPosix(out, p, uint32_t(e.Slot + 1));
  AddTimes(out, cd, e);
  uint32_t type = p.mode & kTypeMask;
  if (type == kTypeLink) AddLink(out, p.linkTarget);
  if (type == kTypeCharDevice || type == kTypeBlockDevice)
    out.push_back(Entry(kPN, Both(uint32_t(p.device >> 32)) + Both(uint32_t(p.device))));
  return out;
}

// A directory's own fields, as its "." (and its children's "..") records give them.
Entries DirectoryFields(const TCDFiles& cd, const TDirEntry& d) {
  Entries out;
  AddPosix(out, PosixOf(cd, d.Link, true), d.Link ? uint32_t(d.Link->Slot + 1) : 0);
  if (d.Link) AddTimes(out, cd, *d.Link);
  return out;
}

std::string Extension() {
  size_t id = std::strlen(kExtensionId), text = std::strlen(kExtensionText), source = std::strlen(kExtensionSource);
  return Entry(kER,
               std::string{char(id), char(text), char(source), 1} + kExtensionId + kExtensionText + kExtensionSource);
}

// Child and parent links name a folder by the number of the record that lists it (0 the root)
// until its block is known.
std::string LinkTo(uint16_t signature, const TCDFiles& cd, const TDirEntry& d) {
  return Entry(signature, Both(&d == cd.RootDir ? 0 : uint32_t(d.Link->Slot + 1)));
}

uint32_t BlockOfLinked(const TCDFiles& cd, uint32_t number) {
  const TDirEntry* d = number == 0 || number > cd.Files.size() ? cd.RootDir : cd.Files[number - 1]->DirRecord;
  return cd.FileDirDescriptorExtent + (d ? d->Address : 0) + cd.FirstWritableSector;
}

void PatchBlocks(const TCDFiles& cd, uint8_t* at, size_t size) {
  for (size_t i = 0; i + kEntryHeader <= size && at[i + 2] >= kEntryHeader;) {
    uint16_t signature = Signature(char(at[i]), char(at[i + 1]));
    if (signature == kCE)
      PutBothEndian32(at + i + 4, BothEndian32(at + i + 4) + cd.ContinuationExtent + cd.FirstWritableSector);
    if (signature == kCL || signature == kPL) PutBothEndian32(at + i + 4, BlockOfLinked(cd, BothEndian32(at + i + 4)));
    i += at[i + 2];
  }
}

bool FindEntryIdentifier(const TDirEntry* d, const std::string& identifier) {
  for (pFileEntry e = d->Files; e; e = e->NextFile)
    if (e->IsoIdentifier == identifier) return true;
  return false;
}

void Unrelocate(TCDFiles& cd) {
  for (pDirEntry d : cd.Dirs) {
    d->IsoParent = nullptr;
    d->IsoLink = d->IsoExtra = nullptr;
  }
  cd.RelocationDir.reset();
  cd.RelocationLinks.clear();
  cd.IsoDirs.clear();
}

// A record of the relocation folder or of the root that lists it; not an entry of the compilation.
TFileEntry& NewLink(TCDFiles& cd, char16_t* name, pDirEntry folder, std::string identifier) {
  TFileEntry& e = cd.RelocationLinks.emplace_back();
  e.LongName = name;
  e.DirRecord = folder;
  e.IsoIdentifier = std::move(identifier);
  e.Slot = int32_t(cd.Files.size() + cd.RelocationLinks.size());  // a serial number of its own
  return e;
}

// Folders deeper than ISO 9660 allows go into a relocation folder at the root of the ISO 9660
// tree; their parents keep a child link for them.
void Relocate(TCDFiles& cd) {
  Unrelocate(cd);
  if (!cd.RockRidge) return;
  std::unordered_map<const TDirEntry*, int> level{{cd.RootDir, 1}};
  std::vector<pDirEntry> moved;
  for (pDirEntry d : cd.PathTableEntries) {
    if (d == cd.RootDir) continue;
    int l = level[d->Parent] + 1;
    if (l > kMaxLevels) {
      moved.push_back(d);
      l = kRelocatedLevel;
    }
    level[d] = l;
  }
  if (moved.empty()) return;
  cd.RelocationDir = std::make_unique<TDirEntry>();
  pDirEntry folder = cd.RelocationDir.get();
  folder->Parent = cd.RootDir;
  static char16_t name[] = u".rr_moved";  // hidden where names starting with "." are
  folder->LongName = name;
  std::string identifier = "RR_MOVED";
  for (int n = 1; FindEntryIdentifier(cd.RootDir, identifier); ++n) identifier = "RR_MOVED_" + std::to_string(n);
  TFileEntry& rootLink = NewLink(cd, folder->LongName, folder, identifier);
  rootLink.Time = moved.front()->Link->Time;
  cd.RootDir->IsoExtra = folder->IsoLink = &rootLink;
  for (size_t k = 0; k < moved.size(); ++k) {
    pDirEntry d = moved[k];
    TFileEntry& link = NewLink(cd, d->Link->LongName, d, std::to_string(k + 1));
    link.Time = d->Link->Time;
    link.Posix = d->Link->Posix;
    (folder->LastFile ? folder->LastFile->NextFile : folder->Files) = &link;
    folder->LastFile = &link;
    d->IsoParent = folder;
    d->IsoLink = &link;
  }
  cd.IsoDirs = cd.Dirs;
  cd.IsoDirs.push_back(folder);
}

}  // namespace

uint32_t LayOutRockRidge(TCDFiles& cd) {
  cd.Continuations.clear();
  Relocate(cd);
  if (!cd.RockRidge) {
    for (pDirEntry d : cd.Dirs) {
      d->RockRidgeDot.clear();
      d->RockRidgeParent.clear();
      for (pFileEntry e = d->Files; e; e = e->NextFile) e->RockRidgeFields.clear();
    }
    return 0;
  }
  TAreas areas(cd);
  constexpr size_t kDotRoom = kMaxRecord - 34;
  for (pDirEntry d : IsoDirectories(cd)) {
    Entries dot = DirectoryFields(cd, *d);
    if (d == cd.RootDir) {
      // SP comes first in the root's "." record; the extension's long reference goes on.
      dot.push_back(Extension());
      d->RockRidgeDot = Entry(kSP, std::string{char(kCheckBytes[0]), char(kCheckBytes[1]), 0}) + areas.Continue(dot, 0);
      d->RockRidgeDot += '\0';  // 7 + 28 bytes
    } else {
      d->RockRidgeDot = Fit(dot, kDotRoom, areas);
    }
    Entries parent = DirectoryFields(cd, IsoParentOf(*d));
    if (d->IsoParent) parent.insert(parent.begin(), LinkTo(kPL, cd, *d->Parent));
    d->RockRidgeParent = Fit(parent, kDotRoom, areas);
    for (pFileEntry e = d->Files; e; e = e->NextFile) {
      Entries fields = EntryFields(cd, *e);
      if (IsChildLink(*e)) fields.insert(fields.begin(), LinkTo(kCL, cd, *e->DirRecord));
      if (d == cd.RelocationDir.get()) fields.push_back(Entry(kRE, ""));
      e->RockRidgeFields = Fit(fields, Room(e->IsoIdentifier.size()), areas);
    }
    if (pFileEntry e = d->IsoExtra) e->RockRidgeFields = Fit(EntryFields(cd, *e), Room(e->IsoIdentifier.size()), areas);
  }
  return areas.Blocks();
}

void PutRockRidgeFields(const TCDFiles& cd, const std::string& fields, uint8_t* at) {
  std::memcpy(at, fields.data(), fields.size());
  PatchBlocks(cd, at, fields.size());
}

const std::vector<pDirEntry>& IsoDirectories(const TCDFiles& cd) { return cd.IsoDirs.empty() ? cd.Dirs : cd.IsoDirs; }

const TDirEntry& IsoParentOf(const TDirEntry& d) { return d.IsoParent ? *d.IsoParent : *d.Parent; }

const TFileEntry& IsoLinkOf(const TDirEntry& d) { return d.IsoLink ? *d.IsoLink : *d.Link; }

bool IsChildLink(const TFileEntry& e) { return e.DirRecord && e.DirRecord->IsoParent && e.DirRecord->Link == &e; }

void WriteContinuationBlock(const TCDFiles& cd, uint32_t block, uint8_t* out) {
  std::memset(out, 0, kBlockSize);
  // The areas were placed one after another, so they lie in block order.
  auto first = std::partition_point(cd.Continuations.begin(), cd.Continuations.end(),
                                    [block](const TContinuationArea& a) { return a.block < block; });
  for (auto a = first; a != cd.Continuations.end() && a->block == block; ++a)
    PutRockRidgeFields(cd, a->bytes, out + a->offset);
}

}  // namespace kel
