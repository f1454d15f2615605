#include "check/SessionImport.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "check/RockRidge.h"
#include "formats/ECMA119.h"
#include "formats/RockRidge.h"
#include "mmc/MMC.h"
#include "platform/Utf8.h"
#include "tree/Tree.h"

namespace kel {
namespace {

using ecma119::DirectoryRecord;
using ecma119::VolumeDescriptor;

// Deeper trees are not read further: no writer makes them, and a damaged disc must not take the
// reader's stack.
constexpr int kMaxImportDepth = 100;
constexpr uint32_t kMaxUnreadableRun = 16;
// Descriptors start at block 16 of a session; the set is read up to block 31 on a disc and up to
// block 32 in an image file.
constexpr uint32_t kFirstDescriptor = 16;
constexpr uint32_t kDiscDescriptorBlocks = 16;
constexpr uint32_t kImageDescriptorBlocks = 17;

bool IsJolietEscape(const uint8_t* esc) {
  return esc[0] == 0x25 && esc[1] == 0x2F && (esc[2] == 0x40 || esc[2] == 0x43 || esc[2] == 0x45);
}

// Where the volume ends: an image file knows its size; a disc session's descriptor counts its
// blocks from the start of the disc (as multi-session writers do) or, from some writers, from the
// session start; the larger bound is taken.
uint32_t VolumeEnd(const TBlockSource& source, uint32_t sessionStart, uint32_t volumeBlocks) {
  if (source.End() != UINT32_MAX) return source.End();
  uint64_t fromSession = uint64_t(sessionStart) + volumeBlocks;
  return uint32_t(std::min<uint64_t>(std::max<uint64_t>(volumeBlocks, fromSession), UINT32_MAX));
}

// The trailing ";digits" of a recorded name; an ";" inside a long name is part of the name.
void CutVersionSuffix(std::u16string& name) {
  size_t semi = name.rfind(u';');
  if (semi == std::u16string::npos || semi + 1 == name.size()) {
    if (semi != std::u16string::npos) name.erase(semi);
    return;
  }
  if (std::all_of(name.begin() + long(semi) + 1, name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    name.erase(semi);
}

bool UsableName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos;
}

WIN32_FIND_DATAW FindDataFor(std::u16string_view name, const DirectoryRecord& r, const TRockFields& rock,
                             uint32_t attributes, int64_t size) {
  WIN32_FIND_DATAW fd;
  fd.dwFileAttributes = attributes;
  fd.ftLastWriteTime = fd.ftCreationTime = fd.ftLastAccessTime = RecordedTime(r.date);
  if (rock.hasModify) fd.ftLastWriteTime = rock.modify;
  if (rock.hasCreation) fd.ftCreationTime = rock.creation;
  if (rock.posix.access.dwLowDateTime || rock.posix.access.dwHighDateTime) fd.ftLastAccessTime = rock.posix.access;
  fd.nFileSizeHigh = uint32_t(uint64_t(size) >> 32);
  fd.nFileSizeLow = uint32_t(size);
  std::copy(name.begin(), name.begin() + long(std::min<size_t>(name.size(), 259)), fd.cFileName);
  return fd;
}

constexpr uint32_t kImportedFileAttributes = 0x80;

uint32_t BlocksOf(uint64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

std::u16string Number(uint64_t v) { return platform::AnsiToWide(std::to_string(v)); }

// What an entry that is neither a file nor a folder is, for the notes that name it.
std::u16string KindOf(uint32_t mode) {
  switch (mode & rockridge::kTypeMask) {
    case rockridge::kTypeLink: return u"a symbolic link";
    case rockridge::kTypeCharDevice:
    case rockridge::kTypeBlockDevice: return u"a device";
    case rockridge::kTypeFifo: return u"a FIFO";
    default: return u"a socket";
  }
}

bool IsSpecial(const TRockFields& rock) {
  uint32_t type = rock.posix.mode & rockridge::kTypeMask;
  return type != 0 && type != rockridge::kTypeRegular && type != rockridge::kTypeDirectory;
}

// One import: the blocks of directories already read (so a directory that points at itself, at
// an ancestor or into another directory is read once), and the file being joined from the
// extents of a multi-extent record chain. What cannot be read is named in the compilation's
// import damage, what is left out on purpose in its notes.
class TImporter {
 public:
  TImporter(TCDFiles& cd, TBlockSource& source, const TSessionVolume& volume)
      : cd_(cd), source_(source), volume_(volume), rock_(volume.rockRidge) {}

  void Directory(uint32_t extent, uint32_t length, pDirEntry dest, int depth) {
    if (extent >= volume_.end) {
      Damage(PathOf(dest), u"the folder's extent (block " + Number(extent) + u") lies outside the volume, which ends at block " +
                               Number(volume_.end));
      return;
    }
    // Directories are read whole, whatever their size (a 16-bit count would drop the blocks past
    // 64 KiB); a length beyond the volume is damage, and what lies inside the volume is still read.
    uint32_t blocks = BlocksOf(length);
    if (blocks > volume_.end - extent) {
      Damage(PathOf(dest), u"the folder runs past the end of the volume (block " + Number(volume_.end) + u")");
      blocks = volume_.end - extent;
    }
    std::vector<uint8_t> block(kBlockSize);
    Chain chain;
    uint32_t unreadable = 0;  // blocks in a row that could not be read
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!visited_.insert(extent + b).second) {
        if (unreadable) Unreadable(dest, extent + b - unreadable, unreadable, 0);
        Damage(PathOf(dest), u"the folder's block " + Number(extent + b) + u" belongs to a folder read before (a loop)");
        break;
      }
      if (!ReadBlock(extent + b, block.data())) {
        // A drive may take seconds over each bad block: a run of them ends the folder, one report
        // for the run.
        if (++unreadable < kMaxUnreadableRun && b + 1 < blocks) continue;
        Unreadable(dest, extent + b + 1 - unreadable, unreadable, blocks - b - 1);
        break;
      }
      if (unreadable) Unreadable(dest, extent + b - unreadable, unreadable, 0);
      unreadable = 0;
      Records(block.data(), extent + b, dest, depth, chain);
    }
    if (chain.active) Refuse(dest, chain.name);  // the chain never reached its last extent
  }

 private:
  struct Chain {
    bool active = false;
    bool broken = false;
    std::u16string name;
    std::string identifier;  // as recorded: every extent's record repeats it
    DirectoryRecord first;
    TRockFields rock;
    uint64_t size = 0;
    uint64_t next = 0;  // the block where the next extent must start
  };

  // The look at a folder's first block that tells a relocation folder is followed by its reading:
  // the last block read is kept.
  bool ReadBlock(uint32_t lba, uint8_t* out) {
    if (!(cachedValid_ && cachedLba_ == lba)) {
      cachedValid_ = source_.Read(lba, 1, cached_.data());
      cachedLba_ = lba;
      if (!cachedValid_) return false;
    }
    std::memcpy(out, cached_.data(), kBlockSize);
    return true;
  }

  std::u16string PathOf(pDirEntry dir) const {
    std::u16string path = GetDirPath(cd_, dir);
    std::replace(path.begin(), path.end(), u'\\', u'/');
    return path;
  }

  void Unreadable(pDirEntry dest, uint32_t first, uint32_t count, uint32_t left) {
    std::u16string what = count == 1 ? u"block " + Number(first) : u"blocks " + Number(first) + u" to " + Number(first + count - 1);
    what += u" of the folder cannot be read";
    if (left) what += u"; its last " + Number(left) + u" blocks are not read";
    Damage(PathOf(dest), what);
  }

  void Damage(const std::u16string& path, const std::u16string& what) { cd_.ImportDamage.push_back(path + u": " + what); }
  void Note(const std::u16string& path, const std::u16string& what) { cd_.ImportNotes.push_back(path + u": " + what); }

  // Walks the records of one block; a record that is too short for its identifier or runs past the
  // block ends the block's list as damage (a zero length byte is the padding before the next block).
  void Records(const uint8_t* block, uint32_t lba, pDirEntry dest, int depth, Chain& chain) {
    for (uint32_t off = 0; off + sizeof(DirectoryRecord) < uint32_t(kBlockSize);) {
      const auto& r = *reinterpret_cast<const DirectoryRecord*>(block + off);
      if (r.length == 0) return;
      if (off + r.length > uint32_t(kBlockSize) || r.length < sizeof(DirectoryRecord) + r.identifierLength ||
          r.identifierLength == 0) {
        Damage(PathOf(dest), u"the record at byte " + Number(off) + u" of block " + Number(lba) +
                                 u" is damaged; the rest of that block is not read");
        return;
      }
      Record(r, block + off + sizeof(DirectoryRecord), dest, depth, chain);
      off += r.length;
    }
  }

  TRockFields FieldsOf(const DirectoryRecord& r) {
    TRockFields rock;
    if (!rock_) return rock;
    size_t size = 0;
    const uint8_t* area = SystemUseArea(r, size);
    ReadRockFields(source_, volume_.end, area, size, volume_.suspSkip, rock);
    return rock;
  }

  // The Rock Ridge name, or (without one, or when it cannot be a name in a folder, which is damage)
  // the identifier's.
  std::u16string NameOf(const DirectoryRecord& r, const uint8_t* id, const TRockFields& rock, pDirEntry dest) {
    std::u16string name = rock.hasName ? platform::Utf8ToWide(rock.name) : std::u16string();
    if (rock.hasName && !UsableName(name)) {
      Damage(PathOf(dest), u"the Rock Ridge name \"" + name + u"\" cannot be a name in a folder; the record's own is taken");
      name.clear();
    }
    return name.empty() ? DecodeIdentifier(id, r.identifierLength, volume_.coding) : name;
  }

  void Record(const DirectoryRecord& r, const uint8_t* id, pDirEntry dest, int depth, Chain& chain) {
    if (r.identifierLength == 1 && id[0] <= 1) return;  // "." and ".."
    TRockFields rock = FieldsOf(r);
    if (rock.relocated) return;  // listed where its child link is
    std::u16string name = NameOf(r, id, rock, dest);
    std::string identifier(reinterpret_cast<const char*>(id), r.identifierLength);
    if (chain.active && (identifier != chain.identifier || (r.flags & ecma119::kFlagDirectory))) {
      Refuse(dest, chain.name);
      chain = Chain();
    }
    if (rock.damaged) Damage(PathOf(dest) + name, u"its Rock Ridge fields cannot be read whole");
    if (name.empty()) return;
    if (name.size() > size_t(kMaxLongName)) {
      Damage(PathOf(dest) + name, u"the name is longer than " + Number(kMaxLongName) + u" characters and is left out");
      return;
    }
    if (rock.hasChild) return RelocatedDirectory(r, rock, name, dest, depth);
    if (r.flags & ecma119::kFlagDirectory) return SubDirectory(r, r.extent.Get(), r.dataLength.Get(), rock, name, dest, depth);
    if (IsSpecial(rock)) return Special(r, rock, name, dest);
    if (!chain.active) chain.rock = rock;
    Extend(chain, r, name, identifier);
    if (r.flags & ecma119::kFlagMultiExtent) return;  // more extents follow
    Chain whole = chain;
    chain = Chain();
    if (whole.broken)
      Refuse(dest, whole.name);
    else
      File(whole.first, whole.rock, whole.name, whole.size, dest);
  }

  // Adds one extent to the chain; one that does not start where the previous one ended breaks it.
  void Extend(Chain& chain, const DirectoryRecord& r, const std::u16string& name, const std::string& identifier) {
    uint32_t extent = r.extent.Get(), length = r.dataLength.Get();
    if (!chain.active) {
      chain.active = true;
      chain.name = name;
      chain.identifier = identifier;
      chain.first = r;
    } else if (chain.next != extent || chain.size % kBlockSize != 0) {
      chain.broken = true;
    }
    chain.size += length;
    chain.next = uint64_t(extent) + BlocksOf(length);
  }

  // An entry made from the record (not one of the sources kept in its place) keeps its POSIX
  // attributes.
  void Keep(pFileEntry e, const TRockFields& rock) {
    if (e && e != SkippedEntry && !e->Path && !e->mfcbFunction && (rock.hasPosix || IsSpecial(rock)))
      e->Posix = std::make_shared<TPosixInfo>(rock.posix);
  }

  void File(const DirectoryRecord& r, const TRockFields& rock, const std::u16string& name, uint64_t size, pDirEntry dest) {
    uint32_t extent = r.extent.Get();
    // Data outside the volume (or in its system area) cannot be what the record describes.
    if (size > 0 && (extent < kFirstDescriptor || uint64_t(extent) + BlocksOf(size) > volume_.end)) {
      Damage(PathOf(dest) + name, u"its data (block " + Number(extent) + u", " + Number(BlocksOf(size)) +
                                      u" blocks) lies outside the volume, which ends at block " + Number(volume_.end));
      return;
    }
    WIN32_FIND_DATAW fd = FindDataFor(name, r, rock, kImportedFileAttributes, int64_t(size));
    Keep(AddFileToDir(cd_, dest, fd, true, size > 0 ? extent : 0, nullptr), rock);
  }

  // Links, devices, FIFOs and sockets have no data; only Rock Ridge can record them again, so
  // without it they are left out and named, never turned into empty files.
  void Special(const DirectoryRecord& r, const TRockFields& rock, const std::u16string& name, pDirEntry dest) {
    if (!cd_.RockRidge) {
      std::u16string what = KindOf(rock.posix.mode);
      if (!rock.posix.linkTarget.empty()) what += u" to " + platform::Utf8ToWide(rock.posix.linkTarget);
      Note(PathOf(dest) + name, what + u", left out: only Rock Ridge records it");
      return;
    }
    WIN32_FIND_DATAW fd = FindDataFor(name, r, rock, kImportedFileAttributes, 0);
    Keep(AddFileToDir(cd_, dest, fd, true, 0, nullptr), rock);
  }

  void SubDirectory(const DirectoryRecord& r, uint32_t extent, uint32_t length, const TRockFields& rock,
                    const std::u16string& name, pDirEntry dest, int depth) {
    if (depth >= kMaxImportDepth) {
      Damage(PathOf(dest) + name, u"the folder lies deeper than " + Number(kMaxImportDepth) + u" levels and is not read");
      return;
    }
    if (rock_ && IsRelocationFolder(extent, length)) return;
    WIN32_FIND_DATAW fd = FindDataFor(name, r, rock, FILE_ATTRIBUTE_DIRECTORY, 0);
    pDirEntry d = AddDirToDir(cd_, dest, fd);
    // A folder the add-file handler leaves out is left out with everything in it; a name taken by
    // a file keeps the file.
    if (!d || d == SkippedDir) return;
    Keep(FindEntryByName(cd_, dest, name), rock);
    Directory(extent, length, d, depth + 1);
  }

  // A child link stands for the folder relocated to its block; its own "." record gives its size.
  void RelocatedDirectory(const DirectoryRecord& r, const TRockFields& rock, const std::u16string& name, pDirEntry dest,
                          int depth) {
    std::vector<uint8_t> block(kBlockSize);
    const auto& dot = *reinterpret_cast<const DirectoryRecord*>(block.data());
    if (rock.child >= volume_.end || !source_.Read(rock.child, 1, block.data()) ||
        dot.length < sizeof(DirectoryRecord) + 1 || dot.identifierLength != 1 || !(dot.flags & ecma119::kFlagDirectory)) {
      Damage(PathOf(dest) + name, u"the relocated folder (block " + Number(rock.child) + u") cannot be read");
      return;
    }
    SubDirectory(r, rock.child, dot.dataLength.Get(), rock, name, dest, depth);
  }

  // The folder that holds relocated folders (each marked as such) disappears: its folders are
  // listed where their child links are.
  bool IsRelocationFolder(uint32_t extent, uint32_t length) {
    std::vector<uint8_t> block(kBlockSize);
    uint32_t blocks = extent < volume_.end ? std::min(BlocksOf(length), volume_.end - extent) : 0;
    int relocated = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!ReadBlock(extent + b, block.data())) return false;
      for (uint32_t off = 0; off + sizeof(DirectoryRecord) < uint32_t(kBlockSize);) {
        const auto& r = *reinterpret_cast<const DirectoryRecord*>(block.data() + off);
        if (r.length == 0 || off + r.length > uint32_t(kBlockSize) ||
            r.length < sizeof(DirectoryRecord) + r.identifierLength || r.identifierLength == 0)
          break;
        const uint8_t* id = block.data() + off + sizeof(DirectoryRecord);
        off += r.length;
        if (r.identifierLength == 1 && id[0] <= 1) continue;
        if (!FieldsOf(r).relocated) return false;
        ++relocated;
      }
    }
    return relocated > 0;
  }

  // A file whose extents do not follow each other cannot be read as one: it is left out, never cut.
  void Refuse(pDirEntry dest, const std::u16string& name) {
    Damage(PathOf(dest) + name, u"its extents do not follow each other; it is left out");
    cd_.FileName = name;
    cd_.ErrorNumber = kErrorOpeningFile;
  }

  TCDFiles& cd_;
  TBlockSource& source_;
  const TSessionVolume& volume_;
  const bool rock_;
  std::unordered_set<uint32_t> visited_;
  std::vector<uint8_t> cached_ = std::vector<uint8_t>(kBlockSize);
  uint32_t cachedLba_ = 0;
  bool cachedValid_ = false;
};

// The folder an import goes into; a compilation never cleared gets its root first.
pDirEntry Destination(TCDFiles& cd, std::u16string_view path) {
  if (!cd.RootDir) ClearAll(cd);
  pDirEntry dest = FindDirByPath(cd, path);
  return dest ? dest : cd.RootDir;
}

}  // namespace

std::u16string DecodeIdentifier(const uint8_t* id, size_t length, TNameCoding coding) {
  std::u16string name;
  if (coding == TNameCoding::Joliet) {
    for (size_t i = 0; i + 1 < length; i += 2) name += char16_t((id[i] << 8) | id[i + 1]);
    CutVersionSuffix(name);
  } else {
    name = platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(id), length));
    CutVersionSuffix(name);
    // The primary tree's names (when a disc has no other) are 8-bit text too. "NAME." is how
    // ISO 9660 writes a name without extension.
    if (name.size() > 1 && name.back() == u'.') name.pop_back();
  }
  return UsableName(name) ? name : std::u16string();
}

std::u16string VolumeLabelOf(const TSessionVolume& volume) {
  std::u16string label;
  if (volume.coding == TNameCoding::Joliet) {
    for (size_t i = 0; i + 1 < sizeof volume.volumeId; i += 2)
      label += char16_t((volume.volumeId[i] << 8) | volume.volumeId[i + 1]);
  } else {
    label = platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(volume.volumeId), sizeof volume.volumeId));
  }
  label = label.substr(0, std::min(label.find(u'\0'), size_t(16)));
  while (!label.empty() && label.back() == u' ') label.pop_back();
  CutVersionSuffix(label);
  return label;
}

bool FindSessionVolume(TBlockSource& source, uint32_t first, uint32_t count, TSessionVolume& out) {
  std::vector<uint8_t> block(kBlockSize);
  const auto& v = *reinterpret_cast<const VolumeDescriptor*>(block.data());
  bool found = false, primary = false;
  int rank = 0;  // 3 Joliet, 2 enhanced, 1 primary
  for (uint32_t b = first; b < first + count; ++b) {
    if (!source.Read(b, 1, block.data()) || std::memcmp(v.standardId, "CD001", 5) != 0) continue;
    if (v.type == ecma119::kTypeTerminator) break;
    int kind = 0;
    if (v.type == ecma119::kTypePrimary && v.version == 1)
      kind = 1;
    else if (v.type == ecma119::kTypeSupplementary && v.version == 2)
      kind = 2;
    else if (v.type == ecma119::kTypeSupplementary && v.version == 1 && IsJolietEscape(v.escapeSequences))
      kind = 3;
    if (kind == 0 || v.rootRecord.length < sizeof(DirectoryRecord)) continue;
    if (kind == 1 && !primary) {
      primary = true;
      out.rockExtent = v.rootRecord.extent.Get();
      out.rockLength = v.rootRecord.dataLength.Get();
    }
    if (kind <= rank) continue;
    rank = kind;
    found = true;
    out.coding = kind == 3 ? TNameCoding::Joliet : TNameCoding::EightBit;
    out.rootExtent = v.rootRecord.extent.Get();
    out.rootLength = v.rootRecord.dataLength.Get();
    out.end = VolumeEnd(source, first - kFirstDescriptor, v.volumeSpaceSize.Get());
    std::memcpy(out.volumeId, v.volumeId, sizeof out.volumeId);
  }
  // Rock Ridge lives in the primary tree; when it is there, it is read instead of the others.
  out.rockRidge = found && primary && TreeHasRockRidge(source, out.end, out.rockExtent, out.suspSkip);
  return found;
}

void ImportTree(TCDFiles& cd, TBlockSource& source, const TSessionVolume& volume, pDirEntry dest) {
  TImporter importer(cd, source, volume);
  if (volume.rockRidge)
    importer.Directory(volume.rockExtent, volume.rockLength, dest, 0);
  else
    importer.Directory(volume.rootExtent, volume.rootLength, dest, 0);
}

bool SessionStartAddress(TSCSIDevice& device, uint32_t session, uint32_t& start) {
  if (session == 0 || session > 255 || int32_t(session) > SessionsOnDisc(device)) return false;
  return SessionStart(device, uint8_t(session), start);
}

bool FindDiscSessionVolume(TSCSIDevice& device, uint32_t session, TSessionVolume& out) {
  uint32_t start = 0;
  if (!SessionStartAddress(device, session, start)) return false;
  if (start > UINT32_MAX - kFirstDescriptor - kDiscDescriptorBlocks) return false;
  TDriveSource source(device);
  return FindSessionVolume(source, start + kFirstDescriptor, kDiscDescriptorBlocks, out);
}

int32_t ImportSessionW(TCDFiles& cd, TSCSIDevice& device, uint8_t SessionNo, std::u16string_view DestPath) {
  cd.ComponentStatus = stImportingSession;
  int32_t session = SessionNo ? SessionNo : SessionsOnDisc(device);
  pDirEntry dest = Destination(cd, DestPath);
  TMedium medium = DiscIs(device);
  SetWriteParameters(device, device.TestWrite, device.BurnProof, medium, false);
  TSessionVolume volume;
  bool found = session > 0 && FindDiscSessionVolume(device, uint32_t(session), volume);
  if (found) {
    TDriveSource source(device);
    ImportTree(cd, source, volume, dest);
  }
  cd.ComponentStatus = stIdle;
  return found ? session : -1;
}

bool ImportImageFile(TCDFiles& cd, const std::u16string& fileName, std::u16string_view DestPath) {
  std::unique_ptr<platform::File> ISOFileStream = platform::OpenFile(fileName, platform::FileMode::ReadExisting);
  if (!ISOFileStream) return false;
  cd.ComponentStatus = stImportingSession;
  pDirEntry dest = Destination(cd, DestPath);
  TImageFileSource source(*ISOFileStream);
  TSessionVolume volume;
  if (FindSessionVolume(source, kFirstDescriptor, kImageDescriptorBlocks, volume))
    ImportTree(cd, source, volume, dest);
  else
    cd.ImportDamage.push_back(u"the image's volume descriptors: none is readable");
  ISOFileStream->Close();
  cd.ComponentStatus = stIdle;
  return true;
}

std::u16string ReadVolumeLabelOfDisc(TSCSIDevice& device, uint8_t SessionNo) {
  int32_t session = SessionNo ? SessionNo : SessionsOnDisc(device);
  TSessionVolume volume;
  if (session <= 0 || !FindDiscSessionVolume(device, uint32_t(session), volume)) return {};
  return VolumeLabelOf(volume);
}

}  // namespace kel
