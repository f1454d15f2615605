#include "iso/ISO9660.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "formats/ECMA119.h"
#include "iso/ElTorito.h"
#include "iso/Identifiers.h"
#include "iso/RockRidgeWriter.h"
#include "tree/Tree.h"
#include "udf/UDFBridge.h"
#include "udf/UDFFiles.h"

namespace kel {
namespace {

using namespace ecma119;

constexpr uint32_t kSystemAreaBlocks = 16;
constexpr uint32_t kDotRecordsBytes = 68;  // "." and ".." records of 34 bytes

uint32_t BlocksOf(uint64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

// The two directory trees share one writer; they differ in identifiers and in where their extents
// lie.
enum class TreeKind { Iso, Joliet };

size_t IdentifierBytes(const TFileEntry& e, TreeKind t) {
  return t == TreeKind::Iso ? e.IsoIdentifier.size() : 2 * e.JolietIdentifier.size();
}

// 9.1: a record ends on an even byte.
uint32_t RecordLength(size_t identifierBytes) {
  return uint32_t(33 + identifierBytes + (identifierBytes % 2 == 0 ? 1 : 0));
}

uint32_t RecordsOf(const TFileEntry& e) { return e.DirRecord ? 1 : ExtentCount(e.FileSize); }

// Rock Ridge fields live in the ISO 9660 tree only (empty without Rock Ridge).
const std::string& SystemUse(const TFileEntry& e, TreeKind t) {
  static const std::string kNone;
  return t == TreeKind::Iso ? e.RockRidgeFields : kNone;
}

uint32_t DotRecordsBytes(const TDirEntry& d, TreeKind t) {
  return t == TreeKind::Iso ? kDotRecordsBytes + uint32_t(d.RockRidgeDot.size() + d.RockRidgeParent.size())
                            : kDotRecordsBytes;
}

// Rock Ridge may relocate folders of the ISO 9660 tree; the Joliet tree is the compilation's.
const std::vector<pDirEntry>& DirsOf(const TCDFiles& cd, TreeKind t) {
  return t == TreeKind::Iso ? IsoDirectories(cd) : cd.Dirs;
}
const TDirEntry& ParentOf(const TDirEntry& d, TreeKind t) { return t == TreeKind::Iso ? IsoParentOf(d) : *d.Parent; }
const TFileEntry& LinkOf(const TDirEntry& d, TreeKind t) { return t == TreeKind::Iso ? IsoLinkOf(d) : *d.Link; }

// The entries a directory's extent lists: its own, then in the ISO 9660 tree the record of the
// relocation folder (the root's only). The Joliet tree leaves out what it cannot record.
pFileEntry FirstListed(const TDirEntry& d, TreeKind t) {
  if (t == TreeKind::Joliet) return SkipRockRidgeOnly(d.Files);
  return d.Files ? d.Files : d.IsoExtra;
}
pFileEntry NextListed(const TFileEntry& e, const TDirEntry& d, TreeKind t) {
  if (t == TreeKind::Joliet) return SkipRockRidgeOnly(e.NextFile);
  if (e.NextFile) return e.NextFile;
  return &e != d.IsoExtra ? d.IsoExtra : nullptr;
}

// ---- Orders ---------------------------------------------------------------------------------------

// One unit of a recorded identifier: a byte of the ISO 9660 tree, a UCS-2 unit of the Joliet tree.
// The shorter of the two compares as if padded with `pad`.
template <class C>
int CompareUnits(std::basic_string_view<C> a, std::basic_string_view<C> b, unsigned pad) {
  using U = std::make_unsigned_t<C>;
  size_t common = std::min(a.size(), b.size());
  if constexpr (sizeof(C) == 1) {
    if (int c = common ? std::memcmp(a.data(), b.data(), common) : 0) return c < 0 ? -1 : 1;
  } else {
    for (size_t i = 0; i < common; ++i)
      if (a[i] != b[i]) return U(a[i]) < U(b[i]) ? -1 : 1;
  }
  int longer = a.size() > common ? 1 : -1;
  for (C c : (longer > 0 ? a : b).substr(common))
    if (unsigned(U(c)) != pad) return unsigned(U(c)) < pad ? -longer : longer;
  return 0;
}

unsigned PadOf(TreeKind t) { return t == TreeKind::Iso ? 0x20 : 0x00; }

// 9.3: the file name first, then the extension, the shorter of two padded with (20); Joliet pads
// with (00). A name without SEPARATOR 1 (a directory) is all file name. Split once per entry, not
// once per comparison.
struct RecordKey {
  pFileEntry entry;
  uint32_t dot;  // where the extension starts
};

template <class C>
std::basic_string_view<C> RecordedIdentifier(const TFileEntry& e) {
  if constexpr (sizeof(C) == 1)
    return e.IsoIdentifier;
  else
    return e.JolietIdentifier;
}

template <class C>
RecordKey KeyOf(pFileEntry e) {
  std::basic_string_view<C> identifier = RecordedIdentifier<C>(*e);
  return {e, uint32_t(std::min(identifier.find(C('.')), identifier.size()))};
}

template <class C>
bool RecordBefore(const RecordKey& a, const RecordKey& b) {
  unsigned pad = PadOf(sizeof(C) == 1 ? TreeKind::Iso : TreeKind::Joliet);
  std::basic_string_view<C> x = RecordedIdentifier<C>(*a.entry), y = RecordedIdentifier<C>(*b.entry);
  if (int c = CompareUnits(x.substr(0, a.dot), y.substr(0, b.dot), pad)) return c < 0;
  return CompareUnits(x.substr(a.dot), y.substr(b.dot), pad) < 0;
}

// The entries of a directory in the order its records take in one tree (9.3); the list itself
// keeps the order the tree gives it. That is by short name, mostly the order of the records
// already: only a list out of order is sorted, aside. Empty when the list is in order.
template <class C>
std::vector<pFileEntry> SortedUnlessInOrder(const TDirEntry& d, TreeKind t) {
  size_t count = 0;
  bool inOrder = true;
  RecordKey previous{};
  for (pFileEntry e = FirstListed(d, t); e; e = NextListed(*e, d, t), ++count) {
    RecordKey key = KeyOf<C>(e);
    inOrder = inOrder && (count == 0 || !RecordBefore<C>(key, previous));
    previous = key;
  }
  if (inOrder) return {};
  std::vector<RecordKey> keys;
  keys.reserve(count);
  for (pFileEntry e = FirstListed(d, t); e; e = NextListed(*e, d, t)) keys.push_back(KeyOf<C>(e));
  std::stable_sort(keys.begin(), keys.end(), RecordBefore<C>);
  std::vector<pFileEntry> sorted;
  sorted.reserve(count);
  for (const RecordKey& k : keys) sorted.push_back(k.entry);
  return sorted;
}

// Settles the record orders of every directory once per Prepare, for the layout and the writing
// alike (the relocation folder is in the ISO 9660 tree only).
void SettleRecordOrders(TCDFiles& cd) {
  for (pDirEntry d : IsoDirectories(cd)) {
    d->IsoRecordOrder = SortedUnlessInOrder<char>(*d, TreeKind::Iso);
    bool joliet = cd.JolietFS && d != cd.RelocationDir.get();
    d->JolietRecordOrder = joliet ? SortedUnlessInOrder<char16_t>(*d, TreeKind::Joliet) : std::vector<pFileEntry>();
  }
}

// The entries of a directory one at a time in the record order Prepare settled for one tree.
class RecordOrder {
 public:
  RecordOrder(const TDirEntry& d, TreeKind t)
      : d_(d),
        t_(t),
        sorted_(t == TreeKind::Iso ? d.IsoRecordOrder : d.JolietRecordOrder),
        listed_(sorted_.empty() ? FirstListed(d, t) : nullptr) {}
  // The next entry; nil after the last.
  const TFileEntry* Next() {
    if (!sorted_.empty()) return next_ < sorted_.size() ? sorted_[next_++] : nullptr;
    const TFileEntry* e = listed_;
    if (e) listed_ = NextListed(*e, d_, t_);
    return e;
  }

 private:
  const TDirEntry& d_;
  TreeKind t_;
  const std::vector<pFileEntry>& sorted_;
  const TFileEntry* listed_;  // the next entry, while the list is in order
  size_t next_ = 0;
};

// 6.9.1 and 9.4: level by level, by parent number, then by directory identifier, the shorter
// padded as in 9.3. Every directory gets its number in the table.
struct PathTableOrder {
  std::vector<const TDirEntry*> dirs;
  std::unordered_map<const TDirEntry*, uint16_t> number;
};

PathTableOrder PathTableOf(const TCDFiles& cd, TreeKind t) {
  PathTableOrder table;
  table.dirs.push_back(cd.RootDir);
  std::vector<const TDirEntry*> children;
  auto identifierBefore = [t](const TDirEntry* a, const TDirEntry* b) {
    if (t == TreeKind::Iso)
      return CompareUnits(std::string_view(LinkOf(*a, t).IsoIdentifier), std::string_view(LinkOf(*b, t).IsoIdentifier),
                          PadOf(t)) < 0;
    return CompareUnits(a->Link->JolietIdentifier, b->Link->JolietIdentifier, PadOf(t)) < 0;
  };
  for (size_t next = 0; next < table.dirs.size(); ++next) {
    table.number[table.dirs[next]] = uint16_t(next + 1);
    children.clear();
    // A relocated folder is a child of the relocation folder in the ISO 9660 tree.
    const TDirEntry& dir = *table.dirs[next];
    for (pFileEntry e = FirstListed(dir, t); e; e = NextListed(*e, dir, t))
      if (e->DirRecord && !(t == TreeKind::Iso && IsChildLink(*e))) children.push_back(e->DirRecord);
    std::stable_sort(children.begin(), children.end(), identifierBefore);
    table.dirs.insert(table.dirs.end(), children.begin(), children.end());
  }
  return table;
}

// Places the records of one directory extent in the tree's order, one at a time; a record never
// crosses a block.
class RecordPlacer {
 public:
  struct Placed {
    const TFileEntry* entry;
    uint32_t extent;  // which of the entry's records
    uint32_t block;   // of the directory's extent
    uint32_t offset;  // in that block
  };
  RecordPlacer(const TDirEntry& d, TreeKind t)
      : t_(t), order_(d, t), entry_(order_.Next()), offset_(DotRecordsBytes(d, t)) {}
  // The next record; false after the last.
  bool Next(Placed& r) {
    if (!entry_) return false;
    const TFileEntry& e = *entry_;
    uint32_t length = RecordLength(IdentifierBytes(e, t_)) + uint32_t(SystemUse(e, t_).size());
    if (offset_ + length > uint32_t(kBlockSize)) {
      ++block_;
      offset_ = 0;
    }
    r = {&e, extent_, block_, offset_};
    offset_ += length;
    if (++extent_ == RecordsOf(e)) {
      extent_ = 0;
      entry_ = order_.Next();
    }
    return true;
  }
  // Places the records that remain; returns the blocks the extent takes.
  uint32_t PlaceAll() {
    for (Placed r; Next(r);) {
    }
    return block_ + 1;
  }

 private:
  TreeKind t_;
  RecordOrder order_;
  const TFileEntry* entry_;
  uint32_t extent_ = 0;
  uint32_t block_ = 0, offset_;
};

// ---- Identifiers ------------------------------------------------------------------------------

// Identifiers of the ISO 9660 tree are distinct within each directory: a short name that collides
// (ignoring case) with an earlier one becomes NAME~N.EXT. In 1999 mode the long name is cut at a
// character boundary to the 207 bytes an identifier may have.
void AssignIsoIdentifiers(const TCDFiles& cd, const std::vector<pFileEntry>& list) {
  std::vector<std::string*> names;
  for (pFileEntry e : list) {
    e->IsoIdentifier = cd.ISO9660v1999FS ? platform::WideToAnsi(e->LongName) : std::string(e->ShortName);
    names.push_back(&e->IsoIdentifier);
  }
  if (cd.ISO9660v1999FS) {
    size_t limit = cd.RockRidge ? kMaxIso1999NameWithRockRidge : kMaxIso1999Name;
    MakeUnique(names, limit, limit, UpperAscii);
    return;
  }
  MakeUnique(names, kShortNameSize - 1, 8, UpperAscii);
  // An altered short name is the entry's short name from now on.
  for (pFileEntry e : list) {
    std::memset(e->ShortName, 0, sizeof e->ShortName);
    std::memcpy(e->ShortName, e->IsoIdentifier.data(), e->IsoIdentifier.size());
    e->FileNameLength = uint8_t(e->IsoIdentifier.size());
    e->IsoIdentifier = UpperAscii(e->IsoIdentifier);
    if (pDirEntry sub = e->DirRecord) {
      std::memcpy(sub->ShortName, e->IsoIdentifier.c_str(), e->IsoIdentifier.size() + 1);
      sub->DirNameLength = e->FileNameLength;
    }
  }
}

// What Joliet forbids in a name (control characters, * / : ; ? \) becomes "_": readers take some
// of them for separators.
bool JolietForbids(char16_t c) {
  return c < 0x20 || c == u'*' || c == u'/' || c == u':' || c == u';' || c == u'?' || c == u'\\';
}

std::u16string JolietName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out)
    if (JolietForbids(c)) c = u'_';
  return out;
}

// The long names of one directory as a tree with room for `limit` units records them, from
// `name` of each entry: a name too long is cut keeping its extension, and gets "~N" only where it
// would take another name of the directory (ignoring case); the tree keeps the full name.
// Names recorded as they are come first, so that none of them yields its name to an altered one.
// Empty when every name is recorded as it is (`asItIs` tells which are, without making them).
template <class AsItIs, class Name>
std::vector<std::u16string> FittedNames(const TDirEntry& dir, const std::vector<pFileEntry>& list, size_t limit,
                                        AsItIs&& asItIs, Name&& name) {
  // The long names of a directory differ ignoring case (the compilation admits no two alike)
  // unless an import kept apart names that differ only in case: only then can names recorded as
  // they are collide.
  if (!dir.CaseVariants && std::all_of(list.begin(), list.end(), [&](pFileEntry e) { return asItIs(*e, limit); }))
    return {};
  std::vector<std::u16string> fitted(list.size());
  std::vector<std::u16string*> names, altered;
  for (size_t i = 0; i < list.size(); ++i) {
    fitted[i] = name(*list[i]);
    (asItIs(*list[i], limit) ? names : altered).push_back(&fitted[i]);
  }
  names.insert(names.end(), altered.begin(), altered.end());
  MakeUnique(names, limit, limit, [](const std::u16string& s) { return platform::FoldCase(s); });
  return fitted;
}

// A long name that does not fit one record (more than 110 units) is recorded shortened.
void AssignJolietIdentifiers(TCDFiles& cd, const TDirEntry& dir, const std::vector<pFileEntry>& list) {
  if (!cd.JolietFS) {
    for (pFileEntry e : list) e->JolietIdentifier = {};
    return;
  }
  auto asItIs = [](const TFileEntry& e, size_t limit) {
    std::u16string_view name(e.LongName);
    return name.size() <= limit && std::none_of(name.begin(), name.end(), [](char16_t c) { return JolietForbids(c); });
  };
  std::vector<std::u16string> fitted =
      FittedNames(dir, list, kMaxJolietName, asItIs, [](const TFileEntry& e) { return JolietName(e.LongName); });
  for (size_t i = 0; i < list.size(); ++i) {
    std::u16string_view name = list[i]->LongName;
    list[i]->JolietIdentifier = fitted.empty() || fitted[i] == name
                                    ? name
                                    : std::u16string_view(cd.Store.CopyString(fitted[i]), fitted[i].size());
  }
}

// The same rule with the room of a UDF identifier, so both trees shorten a name alike.
void AssignUdfIdentifiers(TCDFiles& cd, const TDirEntry& dir, const std::vector<pFileEntry>& list) {
  auto asItIs = [](const TFileEntry& e, size_t limit) {
    std::u16string_view name = UdfLongName(e);
    return name.size() <= limit && name == std::u16string_view(e.LongName);
  };
  std::vector<std::u16string> fitted =
      FittedNames(dir, list, kUdfMaxNameUnits, asItIs, [](const TFileEntry& e) { return std::u16string(UdfLongName(e)); });
  for (size_t i = 0; i < list.size(); ++i)
    list[i]->UDFFileInfo.Identifier =
        fitted.empty() || fitted[i] == UdfLongName(*list[i]) ? nullptr : cd.Store.CopyString(fitted[i]);
}

void AssignIdentifiers(TCDFiles& cd) {
  std::vector<pFileEntry> list;
  for (pDirEntry d : cd.Dirs) {
    list.clear();
    for (pFileEntry e = d->Files; e; e = e->NextFile) {
      list.push_back(e);
      if (e->DirRecord) e->DirRecord->Link = e;
    }
    AssignIsoIdentifiers(cd, list);
    AssignJolietIdentifiers(cd, *d, list);
    if (cd.UDFBridge) AssignUdfIdentifiers(cd, *d, list);
  }
}

// ---- Layout ---------------------------------------------------------------------------------

uint32_t PathTableSize(const TCDFiles& cd, TreeKind t) {
  uint32_t size = 10;
  for (const TDirEntry* d : DirsOf(cd, t)) {
    if (d == cd.RootDir) continue;
    size_t n = IdentifierBytes(LinkOf(*d, t), t);
    size += uint32_t(8 + n + n % 2);
  }
  return size;
}

uint32_t LayDirectories(TCDFiles& cd, TreeKind t) {
  uint32_t total = 0;
  for (pDirEntry d : DirsOf(cd, t)) {
    uint32_t blocks = RecordPlacer(*d, t).PlaceAll();
    (t == TreeKind::Iso ? d->Address : d->AddressJ) = total;
    (t == TreeKind::Iso ? d->DirSize : d->DirSizeJ) = int32_t(blocks * kBlockSize);
    total += blocks;
  }
  return total;
}

uint32_t AssignFileAddresses(TCDFiles& cd) {
  uint64_t total = 0;
  bool references = false;
  for (pFileEntry e : cd.Files) {
    if (e->DirRecord || e->Imported) continue;
    references |= e->ReferenceEntry != nullptr;
    if (!HasDataBlocks(*e)) {
      if (!e->ReferenceEntry) e->Address = 0;
      continue;
    }
    e->Address = uint32_t(total);
    total += BlocksOf(uint64_t(e->FileSize));
  }
  if (references)
    for (pFileEntry e : cd.Files)
      if (e->ReferenceEntry) e->Address = e->ReferenceEntry->Address;
  return uint32_t(total);
}

// ---- Writing ----------------------------------------------------------------------------------

uint32_t AreaStart(const TCDFiles& cd, TreeKind t) {
  return t == TreeKind::Iso ? cd.FileDirDescriptorExtent : cd.file_and_dir_descriptor_extent_j;
}

// First block of a directory's extent, relative to the image.
uint32_t DirBlock(const TCDFiles& cd, const TDirEntry& d, TreeKind t) {
  return AreaStart(cd, t) + (t == TreeKind::Iso ? d.Address : d.AddressJ);
}

uint32_t DirBytes(const TDirEntry& d, TreeKind t) { return uint32_t(t == TreeKind::Iso ? d.DirSize : d.DirSizeJ); }

void PutIdentifier(uint8_t* out, const TFileEntry& e, TreeKind t) {
  if (t == TreeKind::Iso) {
    std::memcpy(out, e.IsoIdentifier.data(), e.IsoIdentifier.size());
    return;
  }
  for (char16_t c : e.JolietIdentifier) {
    *out++ = uint8_t(c >> 8);
    *out++ = uint8_t(c);
  }
}

RecordingDateTime DateOf(const SYSTEMTIME& t, int32_t zone) {
  // The field counts years from 1900 in one byte.
  int years = std::clamp(int(t.wYear) - 1900, 0, 255);
  return {uint8_t(years), uint8_t(t.wMonth), uint8_t(t.wDay), uint8_t(t.wHour), uint8_t(t.wMinute),
          uint8_t(t.wSecond), int8_t(std::clamp(zone, -48, 52))};
}

DirectoryRecord& PutRecord(uint8_t* at, uint32_t identifierBytes, uint32_t extent, uint32_t length, uint8_t flags) {
  auto& r = *reinterpret_cast<DirectoryRecord*>(at);
  r.length = uint8_t(RecordLength(identifierBytes));
  r.extent.Set(extent);
  r.dataLength.Set(length);
  r.flags = flags;
  r.volumeSequenceNumber.Set(1);
  r.identifierLength = uint8_t(identifierBytes);
  return r;
}

// The time a directory's own records carry: its link's, the build time for the root.
SYSTEMTIME DirTime(const TCDFiles& cd, const TDirEntry& d) {
  return d.Link ? ImageTimeOf(cd, d.Link->Time) : LocalTime(cd, cd.BuildTime);
}

// Returns the bytes the record takes (with the Rock Ridge fields of a directory's extent).
uint32_t PutDotRecord(const TCDFiles& cd, uint8_t* at, const TDirEntry& d, TreeKind t, uint8_t identifier,
                      const std::string& systemUse = {}) {
  DirectoryRecord& r = PutRecord(at, 1, DirBlock(cd, d, t) + cd.FirstWritableSector, DirBytes(d, t), kFlagDirectory);
  r.date = DateOf(DirTime(cd, d), cd.TimeZoneDifference);
  r.length = uint8_t(r.length + systemUse.size());
  at[33] = identifier;
  PutRockRidgeFields(cd, systemUse, at + 34);
  return 34 + uint32_t(systemUse.size());
}

DecimalDateTime DigitsOf(const SYSTEMTIME& t, int32_t zone) {
  DecimalDateTime d;
  char* out = d.digits;
  auto put = [&out](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = char('0' + value % 10);
    out += width;
  };
  put(std::min(unsigned(t.wYear), 9999u), 4);
  for (unsigned part : {t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond}) put(part % 100, 2);
  put(t.wMilliseconds / 10 % 100, 2);
  d.offset = int8_t(std::clamp(zone, -48, 52));
  return d;
}

DecimalDateTime NotSpecified() {
  DecimalDateTime d;
  std::memset(d.digits, '0', sizeof d.digits);
  d.offset = 0;
  return d;
}

void PutEntryRecord(const TCDFiles& cd, TreeKind t, const TFileEntry& e, uint32_t k, uint8_t* at) {
  uint32_t extent = 0, length = 0;
  uint8_t flags = (e.attributes & FILE_ATTRIBUTE_HIDDEN) ? kFlagHidden : 0;
  if (t == TreeKind::Iso && IsChildLink(e)) {
    // A relocated folder is listed by a child link, an empty file record.
  } else if (const TDirEntry* sub = e.DirRecord) {
    flags |= kFlagDirectory;
    extent = DirBlock(cd, *sub, t) + cd.FirstWritableSector;
    length = DirBytes(*sub, t);
  } else if (e.FileSize > 0 && (e.Imported || e.ReferenceEntry || HasDataBlocks(e))) {
    uint64_t done = uint64_t(k) * kMaxExtentBytes;
    extent = (e.Imported ? e.Address : cd.FirstDataSector + e.Address + cd.FirstWritableSector) +
             uint32_t(done / kBlockSize);
    length = uint32_t(std::min<uint64_t>(uint64_t(e.FileSize) - done, kMaxExtentBytes));
    if (k + 1 < RecordsOf(e)) flags |= kFlagMultiExtent;
  }
  DirectoryRecord& r = PutRecord(at, uint32_t(IdentifierBytes(e, t)), extent, length, flags);
  r.date = DateOf(ImageTimeOf(cd, e.Time), cd.TimeZoneDifference);
  PutIdentifier(at + sizeof(DirectoryRecord), e, t);
  const std::string& systemUse = SystemUse(e, t);
  PutRockRidgeFields(cd, systemUse, at + r.length);
  r.length = uint8_t(r.length + systemUse.size());
}

// The directory extents of one tree, in DirsOf order: the layout gives them their blocks one after
// another in that order. Each is written a block at a time, as its records are placed.
class DirectoryArea {
 public:
  DirectoryArea(const TCDFiles& cd, TreeKind t) : cd_(cd), t_(t) {}
  void Write(uint8_t* out) {
    std::memset(out, 0, kBlockSize);
    const TDirEntry& d = *DirsOf(cd_, t_)[dir_];
    if (block_ == 0) {
      bool iso = t_ == TreeKind::Iso;
      uint32_t dot = PutDotRecord(cd_, out, d, t_, 0, iso ? d.RockRidgeDot : std::string());
      PutDotRecord(cd_, out + dot, ParentOf(d, t_), t_, 1, iso ? d.RockRidgeParent : std::string());
      placer_.emplace(d, t_);
      placed_ = placer_->Next(next_);
    }
    for (; placed_ && next_.block == block_; placed_ = placer_->Next(next_))
      PutEntryRecord(cd_, t_, *next_.entry, next_.extent, out + next_.offset);
    if (++block_ < DirBytes(d, t_) / uint32_t(kBlockSize)) return;
    block_ = 0;
    ++dir_;
    placer_.reset();
  }

 private:
  const TCDFiles& cd_;
  TreeKind t_;
  size_t dir_ = 0;
  uint32_t block_ = 0;  // of the current directory's extent
  std::optional<RecordPlacer> placer_;
  RecordPlacer::Placed next_{};
  bool placed_ = false;
};

// Writes record `i` of a path table at `out` (zero-filled); returns its bytes.
template <template <class> class Endian>
uint32_t PutPathTableRecord(const TCDFiles& cd, TreeKind t, const PathTableOrder& table, size_t i, uint8_t* out) {
  const TDirEntry& d = *table.dirs[i];
  auto& r = *reinterpret_cast<PathTableRecord<Endian>*>(out);
  r.extent.Set(DirBlock(cd, d, t) + cd.FirstWritableSector);
  r.parent.Set(i == 0 ? 1 : table.number.at(&ParentOf(d, t)));
  if (i == 0) {
    r.identifierLength = 1;
    return 10;
  }
  const TFileEntry& link = LinkOf(d, t);
  size_t n = IdentifierBytes(link, t);
  r.identifierLength = uint8_t(n);
  PutIdentifier(out + 8, link, t);
  return uint32_t(8 + n + n % 2);
}

// The type L path table of one tree, then its type M table from the next block boundary; records
// run on from one block into the next.
class PathTableArea {
 public:
  PathTableArea(const TCDFiles& cd, TreeKind t, uint32_t tableBlocks) : cd_(cd), t_(t), tableBlocks_(tableBlocks) {}
  void Write(uint8_t* out) {
    if (block_ == 0) table_ = PathTableOf(cd_, t_);
    if (block_ == tableBlocks_) next_ = 0;
    bool typeM = block_++ >= tableBlocks_;
    std::memset(out, 0, kBlockSize);
    std::memcpy(out, carry_, carryBytes_);
    uint32_t used = carryBytes_;
    carryBytes_ = 0;
    for (; used < uint32_t(kBlockSize) && next_ < table_.dirs.size(); ++next_) {
      uint8_t record[kMaxPathTableRecord] = {};
      uint32_t length = typeM ? PutPathTableRecord<BE>(cd_, t_, table_, next_, record)
                              : PutPathTableRecord<LE>(cd_, t_, table_, next_, record);
      uint32_t fits = std::min(length, uint32_t(kBlockSize) - used);
      std::memcpy(out + used, record, fits);
      used += fits;
      carryBytes_ = length - fits;
      std::memcpy(carry_, record + fits, carryBytes_);
    }
  }

 private:
  static constexpr size_t kMaxPathTableRecord = 8 + 255 + 1;
  const TCDFiles& cd_;
  TreeKind t_;
  uint32_t tableBlocks_;
  uint32_t block_ = 0;
  PathTableOrder table_;
  size_t next_ = 0;
  uint8_t carry_[kMaxPathTableRecord];
  uint32_t carryBytes_ = 0;
};

void PutStandardId(VolumeDescriptor& v, uint8_t type, uint8_t version) {
  v.type = type;
  std::memcpy(v.standardId, "CD001", 5);
  v.version = version;
}

void WriteVolumeDescriptor(const TCDFiles& cd, TreeKind t, uint8_t version, uint8_t* at) {
  auto& v = *reinterpret_cast<VolumeDescriptor*>(at);
  bool joliet = t == TreeKind::Joliet;
  PutStandardId(v, joliet || version == 2 ? kTypeSupplementary : kTypePrimary, version);
  if (joliet) {
    // UCS-2 level 3.
    v.escapeSequences[0] = 0x25;
    v.escapeSequences[1] = 0x2F;
    v.escapeSequences[2] = 0x40;
    std::u16string_view label = JolietLabel(cd);
    for (size_t i = 0; i < label.size(); ++i) {
      v.volumeId[2 * i] = uint8_t(label[i] >> 8);
      v.volumeId[2 * i + 1] = uint8_t(label[i]);
    }
  } else {
    std::string label = IsoLabel(cd);
    std::memcpy(v.volumeId, label.data(), std::min(label.size(), sizeof v.volumeId));
  }
  v.volumeSpaceSize.Set(cd.TotalImageSize + cd.VDImageSize);
  v.volumeSetSize.Set(1);
  v.volumeSequenceNumber.Set(1);
  v.logicalBlockSize.Set(uint16_t(kBlockSize));
  v.pathTableSize.Set(joliet ? cd.PathTableWidthJ : cd.PathTableWidth);
  v.typeLPathTable.Set((joliet ? cd.path_table_extent_j_l : cd.PathTableExtentL) + cd.FirstWritableSector);
  v.typeMPathTable.Set((joliet ? cd.path_table_extent_j_m : cd.path_table_extent_m) + cd.FirstWritableSector);
  PutDotRecord(cd, &v.rootRecord.length, *cd.RootDir, t, 0);
  SYSTEMTIME built = LocalTime(cd, cd.BuildTime);
  v.creation = v.modification = DigitsOf(built, cd.TimeZoneDifference);
  v.expiration = v.effective = NotSpecified();
  v.fileStructureVersion = version;
}

// The terminator of the volume descriptor set: after the primary descriptor and, each when built,
// the boot record, the ISO 9660:1999 enhanced descriptor and the Joliet descriptor.
uint32_t TerminatorBlock(const TCDFiles& cd) {
  return kSystemAreaBlocks + 1 + (cd.BootImage[0] ? 1 : 0) + (cd.ISO9660v1999FS ? 1 : 0) + (cd.JolietFS ? 1 : 0);
}

// Blocks 0 up to the path tables: the system area, the volume descriptor set in the order Prepare
// lays it out, and the UDF volume structures of a bridge.
void WriteVolumeBlock(const TCDFiles& cd, uint32_t block, uint8_t* out) {
  if (cd.UDFBridge && block >= cd.UDFBridgeInfo.VolumeRecognitionSequence_LSAWRTSession)
    return WriteUDFVolumeBlock(cd, block, out);
  std::memset(out, 0, kBlockSize);
  if (block < kSystemAreaBlocks) return;
  // A descriptor that is not built takes no block.
  uint32_t next = kSystemAreaBlocks;
  if (block == next++) return WriteVolumeDescriptor(cd, TreeKind::Iso, 1, out);
  if (cd.BootImage[0] && block == next++) return WriteBootRecord(cd, out);
  if (cd.ISO9660v1999FS && block == next++) return WriteVolumeDescriptor(cd, TreeKind::Iso, 2, out);
  if (cd.JolietFS && block == next++) return WriteVolumeDescriptor(cd, TreeKind::Joliet, 1, out);
  if (block == next) PutStandardId(*reinterpret_cast<VolumeDescriptor*>(out), kTypeTerminator, 1);
}

}  // namespace

// One run of header blocks; `write` writes the block of the run it is given.
struct ImageHeaderGenerator::Area {
  uint32_t first = 0, blocks = 0;
  std::function<void(uint32_t, uint8_t*)> write;
};

std::u16string_view JolietLabel(const TCDFiles& cd) {
  std::u16string_view label(cd.VolumeLabelW);
  return label.substr(0, sizeof(VolumeDescriptor::volumeId) / 2);
}

std::string IsoLabel(const TCDFiles& cd) {
  return LabelCharacters(std::u16string_view(cd.VolumeLabelW)).substr(0, sizeof(VolumeDescriptor::volumeId));
}

FILETIME ImageTime(bool& reproducible) {
  std::string epoch = platform::GetEnvironmentVariable("SOURCE_DATE_EPOCH");
  reproducible = !epoch.empty() && epoch.size() <= 12 && epoch.find_first_not_of("0123456789") == std::string::npos;
  if (!reproducible) return platform::GetSystemTimeAsFileTime();
  uint64_t v = std::stoull(epoch) * 10000000ULL + 116444736000000000ULL;
  return {uint32_t(v), uint32_t(v >> 32)};
}

bool HasDataBlocks(const TFileEntry& e) {
  return !e.DirRecord && !e.Imported && !e.ReferenceEntry && e.FileSize > 0 && (e.Path || e.mfcbFunction);
}

// A record holds at most kMaxExtentBytes: the sizes between that and 4 GiB - 1 need two records
// too, or their last bytes would be cut.
uint32_t ExtentCount(int64_t size) {
  return std::max<uint32_t>(1, uint32_t((uint64_t(size) + kMaxExtentBytes - 1) / kMaxExtentBytes));
}

uint32_t Prepare(TCDFiles& cd) {
  cd.ComponentStatus = stPreparing;
  cd.BuildTime = ImageTime(cd.ReproducibleBuild);
  AssignDepth(cd);
  cd.ISO9660FS = true;
  AssignIdentifiers(cd);
  SortPathTable(cd);
  cd.ContinuationBlocks = LayOutRockRidge(cd);
  SettleRecordOrders(cd);

  // The volume descriptor set, then the UDF volume structures of a bridge.
  const bool bootable = cd.BootImage[0] != 0;
  uint32_t cursor = TerminatorBlock(cd);
  if (cd.UDFBridge) {
    UDFVolumeStart(cd, cursor);
    cursor = kUdfHeaderEnd;
  } else {
    ++cursor;
  }

  cd.PathTableWidth = PathTableSize(cd, TreeKind::Iso);
  cd.PathTableExtentL = cursor;
  cd.path_table_extent_m = cursor += BlocksOf(cd.PathTableWidth);
  cursor += BlocksOf(cd.PathTableWidth);
  if (cd.JolietFS) {
    cd.PathTableWidthJ = PathTableSize(cd, TreeKind::Joliet);
    cd.path_table_extent_j_l = cursor;
    cd.path_table_extent_j_m = cursor += BlocksOf(cd.PathTableWidthJ);
    cursor += BlocksOf(cd.PathTableWidthJ);
  }
  cd.FileDirDescriptorExtent = cursor;
  cd.FileDirDescriptorWidth = LayDirectories(cd, TreeKind::Iso);
  cursor += cd.FileDirDescriptorWidth;
  cd.ContinuationExtent = cursor;
  cursor += cd.ContinuationBlocks;
  if (cd.JolietFS) {
    cd.file_and_dir_descriptor_extent_j = cursor;
    cd.file_and_dir_descriptor_width_j = LayDirectories(cd, TreeKind::Joliet);
    cursor += cd.file_and_dir_descriptor_width_j;
  }
  if (bootable) cd.BootCatalogLocation = cursor++;
  cd.Blank = int32_t(kHeaderMinBlocks) - int32_t(cursor);
  cursor = std::max(cursor, kHeaderMinBlocks);
  cd.FilesSize = AssignFileAddresses(cd);
  // After the header: the boot image, the UDF file structures, then the file data.
  if (bootable) {
    cd.BootImageLocation = cursor;
    cursor += BlocksOf(uint64_t(cd.BootImageSize));
  }
  if (cd.UDFBridge) cursor += LayoutUDFFileStructures(cd, cursor);
  cd.Cursor = cursor;
  cd.FirstDataSector = cursor;
  cd.TotalImageSize = cursor + cd.FilesSize;
  if (cd.UDFBridge) {
    // The closing anchor needs a block of its own after the data.
    cd.UDFBridgeInfo.IsNewPacketRequiredForLastAVDP = cd.TotalImageSize % kPacketBlocks == 0;
    ++cd.TotalImageSize;
  }
  cd.TotalImageSize = (cd.TotalImageSize + kPacketBlocks - 1) / kPacketBlocks * kPacketBlocks;
  if (cd.UDFBridge) UDFEnd(cd);
  cd.Prepared = true;
  cd.ComponentStatus = stIdle;
  return cd.FirstDataSector + cd.FilesSize + (cd.UDFBridge ? 1 : 0);
}

uint32_t VolumeDescriptorSetEnd(const TCDFiles& cd) {
  return TerminatorBlock(cd) + 1 + (cd.UDFBridge ? kUdfRecognitionBlocks : 0);
}

uint32_t HeaderBlocks(const TCDFiles& cd) {
  if (cd.BootImage[0]) return cd.BootImageLocation;
  if (cd.UDFBridge) return cd.UDFBridgeInfo.RootDirectoryICB_LSAWRTSession;
  return cd.FirstDataSector;
}

ImageHeaderGenerator::ImageHeaderGenerator(const TCDFiles& cd) : cd_(cd) {
  // In block order; the blocks no area takes are zero (the header has a minimum size).
  auto add = [this](uint32_t first, uint32_t blocks, std::function<void(uint32_t, uint8_t*)> write) {
    if (blocks > 0) areas_.push_back({first, blocks, std::move(write)});
  };
  add(0, cd.PathTableExtentL, [&cd](uint32_t block, uint8_t* out) { WriteVolumeBlock(cd, block, out); });
  auto pathTables = [&](TreeKind t, uint32_t first, uint32_t width) {
    add(first, 2 * BlocksOf(width),
        [area = PathTableArea(cd, t, BlocksOf(width))](uint32_t, uint8_t* out) mutable { area.Write(out); });
  };
  auto directories = [&](TreeKind t, uint32_t first, uint32_t blocks) {
    add(first, blocks, [area = DirectoryArea(cd, t)](uint32_t, uint8_t* out) mutable { area.Write(out); });
  };
  pathTables(TreeKind::Iso, cd.PathTableExtentL, cd.PathTableWidth);
  if (cd.JolietFS) pathTables(TreeKind::Joliet, cd.path_table_extent_j_l, cd.PathTableWidthJ);
  directories(TreeKind::Iso, cd.FileDirDescriptorExtent, cd.FileDirDescriptorWidth);
  add(cd.ContinuationExtent, cd.ContinuationBlocks,
      [&cd](uint32_t block, uint8_t* out) { WriteContinuationBlock(cd, block, out); });
  if (cd.JolietFS)
    directories(TreeKind::Joliet, cd.file_and_dir_descriptor_extent_j, cd.file_and_dir_descriptor_width_j);
  if (cd.BootImage[0]) add(cd.BootCatalogLocation, 1, [&cd](uint32_t, uint8_t* out) { WriteBootCatalog(cd, out); });
}

ImageHeaderGenerator::~ImageHeaderGenerator() = default;

uint32_t ImageHeaderGenerator::Blocks() const { return HeaderBlocks(cd_); }

bool ImageHeaderGenerator::Generate(uint32_t count, uint8_t* out) {
  if (block_ >= Blocks()) return false;
  for (uint32_t i = 0; i < count; ++i, ++block_, out += kBlockSize) {
    while (next_ < areas_.size() && block_ >= areas_[next_].first + areas_[next_].blocks) {
      areas_[next_].write = nullptr;  // its scratch memory goes
      ++next_;
    }
    if (next_ < areas_.size() && block_ >= areas_[next_].first)
      areas_[next_].write(block_ - areas_[next_].first, out);
    else
      std::memset(out, 0, kBlockSize);
  }
  return true;
}

std::unique_ptr<ImageHeaderGenerator> BuildImageHeader(const TCDFiles& cd) {
  if (!cd.Prepared) return nullptr;
  return std::make_unique<ImageHeaderGenerator>(cd);
}

}  // namespace kel
