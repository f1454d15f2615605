#include "check/DiscTree.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "check/RockRidge.h"
#include "formats/ECMA119.h"
#include "formats/RockRidge.h"
#include "mmc/MMC.h"
#include "platform/Utf8.h"

namespace kel {
namespace {

using ecma119::DirectoryRecord;
using ecma119::VolumeDescriptor;

// Deeper trees are not read further: no writer makes them, and a damaged disc must not take the
// reader's stack.
constexpr int kMaxDepth = 100;
constexpr uint32_t kMaxUnreadableRun = 16;
// Descriptors start at block 16 of a session; the set is read up to block 31 on a disc and up to
// block 32 in an image file.
constexpr uint32_t kFirstDescriptor = 16;
constexpr uint32_t kDiscDescriptorBlocks = 16;
constexpr uint32_t kImageDescriptorBlocks = 17;

bool IsJolietEscape(const uint8_t* esc) {
  return esc[0] == 0x25 && esc[1] == 0x2F && (esc[2] == 0x40 || esc[2] == 0x43 || esc[2] == 0x45);
}

std::u16string Number(uint64_t v) { return platform::AnsiToWide(std::to_string(v)); }

uint32_t BlocksOf(uint64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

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

// The name of an identifier, usable or not.
std::u16string NameOfIdentifier(const uint8_t* id, size_t length, TNameCoding coding) {
  std::u16string name;
  if (coding == TNameCoding::Joliet) {
    for (size_t i = 0; i + 1 < length; i += 2) name += char16_t((id[i] << 8) | id[i + 1]);
    CutVersionSuffix(name);
  } else {
    name = platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(id), length));
    CutVersionSuffix(name);
    // "NAME." is how ISO 9660 writes a name without extension.
    if (name.size() > 1 && name.back() == u'.') name.pop_back();
  }
  return name;
}

// A name for a message: quoted, with control characters shown as "?".
std::u16string Quoted(std::u16string name) {
  for (char16_t& c : name)
    if (c < 0x20) c = u'?';
  return u"\"" + name + u"\"";
}

// Links, devices, FIFOs and sockets: the types of entries without data.
bool SpecialType(uint32_t mode) {
  uint32_t type = mode & rockridge::kTypeMask;
  return type != 0 && type != rockridge::kTypeRegular && type != rockridge::kTypeDirectory;
}

bool IsSpecial(const TRockFields& rock) { return SpecialType(rock.posix.mode); }

// Reads one tree. The blocks of folders already read are kept, so that a folder that points at
// itself, at an ancestor or into another folder is read once; a file recorded in several extents
// is joined from its records as they come.
class TTreeReader {
 public:
  TTreeReader(TBlockSource& source, const TSessionVolume& volume, TDiscTree& tree)
      : source_(source),
        volume_(volume),
        tree_(tree),
        rock_(volume.rockRidge),
        coding_(volume.rockRidge ? TNameCoding::EightBit : volume.coding),
        treeName_(volume.rockRidge || volume.coding == TNameCoding::EightBit ? u"ISO 9660" : u"Joliet") {}

  void Read() {
    tree_.root.folder = true;
    if (rock_)
      Directory(volume_.rockExtent, volume_.rockLength, tree_.root, u"/", 0);
    else
      Directory(volume_.rootExtent, volume_.rootLength, tree_.root, u"/", 0);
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

  void Directory(uint32_t extent, uint32_t length, TDiscEntry& folder, const std::u16string& path, int depth) {
    if (extent >= volume_.end) {
      Damage(path, u"the folder's extent (block " + Number(extent) + u") lies outside the volume, which ends at block " +
                       Number(volume_.end));
      return;
    }
    // Folders are read whole, whatever their size (a 16-bit count would drop the blocks past
    // 64 KiB); a length beyond the volume is damage, and what lies inside the volume is still read.
    uint32_t blocks = BlocksOf(length);
    if (blocks > volume_.end - extent) {
      Damage(path, u"the folder runs past the end of the volume (block " + Number(volume_.end) + u")");
      blocks = volume_.end - extent;
    }
    std::vector<uint8_t> block(kBlockSize);
    Chain chain;
    uint32_t unreadable = 0;  // blocks in a row that could not be read
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!visited_.insert(extent + b).second) {
        if (unreadable) Unreadable(path, extent + b - unreadable, unreadable, 0);
        Damage(path, u"the folder's block " + Number(extent + b) + u" belongs to a folder read before (a loop)");
        break;
      }
      if (!ReadBlock(extent + b, block.data())) {
        // A drive may take seconds over each bad block: a run of them ends the folder, one report
        // for the run.
        if (++unreadable < kMaxUnreadableRun && b + 1 < blocks) continue;
        Unreadable(path, extent + b + 1 - unreadable, unreadable, blocks - b - 1);
        break;
      }
      if (unreadable) Unreadable(path, extent + b - unreadable, unreadable, 0);
      unreadable = 0;
      // What does not start with its "." record is no folder: its bytes would be taken for records.
      if (b == 0 && !StartsWithDot(block.data())) {
        Damage(path, u"the folder's extent (block " + Number(extent) + u") does not start with its \".\" record");
        return;
      }
      Records(block.data(), extent + b, folder, path, depth, chain);
    }
    if (chain.active) Refuse(path, chain.name);  // the chain never reached its last extent
  }

  static bool StartsWithDot(const uint8_t* block) {
    const auto& dot = *reinterpret_cast<const DirectoryRecord*>(block);
    return dot.length >= sizeof(DirectoryRecord) + 1 && dot.identifierLength == 1 && block[sizeof(DirectoryRecord)] == 0 &&
           (dot.flags & ecma119::kFlagDirectory);
  }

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

  void Unreadable(const std::u16string& path, uint32_t first, uint32_t count, uint32_t left) {
    std::u16string what = count == 1 ? u"block " + Number(first) : u"blocks " + Number(first) + u" to " + Number(first + count - 1);
    what += u" of the folder cannot be read";
    if (left) what += u"; its last " + Number(left) + u" blocks are not read";
    Damage(path, what);
  }

  void Damage(const std::u16string& path, const std::u16string& what) { tree_.damage.push_back(path + u": " + what); }

  // Walks the records of one block; a record that is too short for its identifier or runs past the
  // block ends the block's list as damage (a zero length byte is the padding before the next block).
  void Records(const uint8_t* block, uint32_t lba, TDiscEntry& folder, const std::u16string& path, int depth,
               Chain& chain) {
    for (uint32_t off = 0; off + sizeof(DirectoryRecord) < uint32_t(kBlockSize);) {
      const auto& r = *reinterpret_cast<const DirectoryRecord*>(block + off);
      if (r.length == 0) return;
      if (off + r.length > uint32_t(kBlockSize) || r.length < sizeof(DirectoryRecord) + r.identifierLength ||
          r.identifierLength == 0) {
        Damage(path, u"the record at byte " + Number(off) + u" of block " + Number(lba) +
                         u" is damaged; the rest of that block is not read");
        return;
      }
      Record(r, block + off + sizeof(DirectoryRecord), folder, path, depth, chain);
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
  // the identifier's as its tree writes it: the Rock Ridge tree is an ISO 9660 one. Empty, as
  // damage, when neither can be a name in a folder.
  std::u16string NameOf(const DirectoryRecord& r, const uint8_t* id, const TRockFields& rock, const std::u16string& path) {
    if (rock.hasName) {
      std::u16string name = platform::Utf8ToWide(rock.name);
      if (UsableName(name)) {
        if (platform::WideToUtf8(name) != rock.name)
          tree_.notes.push_back(path + name + u": the Rock Ridge name is not UTF-8; its bytes are read as Latin-1");
        return name;
      }
      Damage(path, u"the Rock Ridge name " + Quoted(name) + u" cannot be a name in a folder; the record's own is taken");
    }
    std::u16string name = NameOfIdentifier(id, r.identifierLength, coding_);
    if (UsableName(name)) return name;
    Damage(path, u"the " + treeName_ + u" name " + Quoted(name) + u" cannot be a name in a folder; the entry is left out");
    return {};
  }

  void Record(const DirectoryRecord& r, const uint8_t* id, TDiscEntry& folder, const std::u16string& path, int depth,
              Chain& chain) {
    if (r.identifierLength == 1 && id[0] <= 1) return;  // "." and ".."
    TRockFields rock = FieldsOf(r);
    if (rock.relocated) return;  // listed where its child link is
    std::u16string name = NameOf(r, id, rock, path);
    std::string identifier(reinterpret_cast<const char*>(id), r.identifierLength);
    if (chain.active && (identifier != chain.identifier || (r.flags & ecma119::kFlagDirectory))) {
      Refuse(path, chain.name);
      chain = Chain();
    }
    if (rock.damaged) Damage(path + name, u"its Rock Ridge fields cannot be read whole");
    if (name.empty()) return;
    if (rock.hasChild) return RelocatedDirectory(r, rock, name, folder, path, depth);
    if (r.flags & ecma119::kFlagDirectory) return SubDirectory(r, r.extent.Get(), r.dataLength.Get(), rock, name, folder, path, depth);
    if (IsSpecial(rock)) {
      Add(folder, r, rock, name, false);
      return;
    }
    if (!chain.active) chain.rock = rock;
    Extend(chain, r, name, identifier);
    if (r.flags & ecma119::kFlagMultiExtent) return;  // more extents follow
    Chain whole = chain;
    chain = Chain();
    if (whole.broken)
      Refuse(path, whole.name);
    else
      File(whole.first, whole.rock, whole.name, whole.size, folder, path);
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

  // The entry of a record, with the times of the record unless Rock Ridge gives them.
  TDiscEntry& Add(TDiscEntry& folder, const DirectoryRecord& r, const TRockFields& rock, const std::u16string& name,
                  bool isFolder) {
    TDiscEntry& e = folder.entries.emplace_back();
    e.name = name;
    e.folder = isFolder;
    e.modified = e.created = e.accessed = RecordedTime(r.date);
    if (rock.hasModify) e.modified = rock.modify;
    if (rock.hasCreation) e.created = rock.creation;
    if (rock.posix.access.dwLowDateTime || rock.posix.access.dwHighDateTime) e.accessed = rock.posix.access;
    if (rock.hasPosix || IsSpecial(rock)) e.posix = std::make_shared<TPosixInfo>(rock.posix);
    ++(isFolder ? tree_.folders : tree_.files);
    return e;
  }

  void File(const DirectoryRecord& r, const TRockFields& rock, const std::u16string& name, uint64_t size,
            TDiscEntry& folder, const std::u16string& path) {
    uint32_t extent = r.extent.Get();
    // Data outside the volume (or in its system area) cannot be what the record describes.
    if (size > 0 && (extent < kFirstDescriptor || uint64_t(extent) + BlocksOf(size) > volume_.end)) {
      Damage(path + name, u"its data (block " + Number(extent) + u", " + Number(BlocksOf(size)) +
                              u" blocks) lies outside the volume, which ends at block " + Number(volume_.end));
      return;
    }
    TDiscEntry& e = Add(folder, r, rock, name, false);
    e.size = size;
    e.extent = size > 0 ? extent : 0;
  }

  void SubDirectory(const DirectoryRecord& r, uint32_t extent, uint32_t length, const TRockFields& rock,
                    const std::u16string& name, TDiscEntry& folder, const std::u16string& path, int depth) {
    if (depth >= kMaxDepth) {
      Damage(path + name + u"/", u"the folder lies deeper than " + Number(kMaxDepth) + u" levels and is not read");
      return;
    }
    if (rock_ && IsRelocationFolder(extent, length)) return;
    // The folder's own list grows while this one's does not: the reference stays valid.
    TDiscEntry& sub = Add(folder, r, rock, name, true);
    Directory(extent, length, sub, path + name + u"/", depth + 1);
  }

  // A child link stands for the folder relocated to its block; its own "." record gives its size.
  void RelocatedDirectory(const DirectoryRecord& r, const TRockFields& rock, const std::u16string& name,
                          TDiscEntry& folder, const std::u16string& path, int depth) {
    std::vector<uint8_t> block(kBlockSize);
    const auto& dot = *reinterpret_cast<const DirectoryRecord*>(block.data());
    if (rock.child >= volume_.end || !source_.Read(rock.child, 1, block.data()) || !StartsWithDot(block.data())) {
      Damage(path + name + u"/", u"the relocated folder (block " + Number(rock.child) + u") cannot be read");
      return;
    }
    SubDirectory(r, rock.child, dot.dataLength.Get(), rock, name, folder, path, depth);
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
  void Refuse(const std::u16string& path, const std::u16string& name) {
    Damage(path + name, u"its extents do not follow each other; it is left out");
    tree_.brokenFile = name;
  }

  TBlockSource& source_;
  const TSessionVolume& volume_;
  TDiscTree& tree_;
  const bool rock_;
  const TNameCoding coding_;
  const std::u16string treeName_;
  std::unordered_set<uint32_t> visited_;
  std::vector<uint8_t> cached_ = std::vector<uint8_t>(kBlockSize);
  uint32_t cachedLba_ = 0;
  bool cachedValid_ = false;
};

}  // namespace

bool IsSpecial(const TDiscEntry& e) { return !e.folder && e.posix && SpecialType(e.posix->mode); }

std::u16string DecodeIdentifier(const uint8_t* id, size_t length, TNameCoding coding) {
  std::u16string name = NameOfIdentifier(id, length, coding);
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
  uint32_t primaryBlocks = 0;
  std::vector<uint32_t> unreadable;
  int rank = 0;  // 3 Joliet, 2 enhanced, 1 primary
  for (uint32_t b = first; b < first + count; ++b) {
    if (!source.Read(b, 1, block.data())) {
      unreadable.push_back(b);
      continue;
    }
    if (std::memcmp(v.standardId, "CD001", 5) != 0) continue;
    if (v.type == ecma119::kTypeTerminator) break;
    int kind = 0;
    if (v.type == ecma119::kTypePrimary && v.version == 1)
      kind = 1;
    else if (v.type == ecma119::kTypeSupplementary && v.version == 2)
      kind = 2;
    else if (v.type == ecma119::kTypeSupplementary && v.version == 1 && IsJolietEscape(v.escapeSequences))
      kind = 3;
    if (kind == 0 || v.rootRecord.length < sizeof(DirectoryRecord)) continue;
    out.joliet |= kind == 3;
    out.enhanced |= kind == 2;
    if (kind == 1 && !primary) {
      primary = true;
      primaryBlocks = v.volumeSpaceSize.Get();
      out.rockExtent = v.rootRecord.extent.Get();
      out.rockLength = v.rootRecord.dataLength.Get();
    }
    if (kind <= rank) continue;
    rank = kind;
    found = true;
    out.tree = kind == 3 ? TTreeKind::Joliet : kind == 2 ? TTreeKind::Enhanced : TTreeKind::Primary;
    out.coding = kind == 3 ? TNameCoding::Joliet : TNameCoding::EightBit;
    out.rootExtent = v.rootRecord.extent.Get();
    out.rootLength = v.rootRecord.dataLength.Get();
    out.end = VolumeEnd(source, first - kFirstDescriptor, v.volumeSpaceSize.Get());
    if (!primary) primaryBlocks = v.volumeSpaceSize.Get();
    std::memcpy(out.volumeId, v.volumeId, sizeof out.volumeId);
  }
  // A descriptor that cannot be read may be the one whose tree would be read (the Joliet names of
  // a disc): what is read instead is not what the disc shows its readers.
  for (uint32_t b : unreadable)
    out.damage.push_back(u"the volume descriptors: block " + Number(b) + u" cannot be read");
  if (found && source.End() != UINT32_MAX && source.End() < primaryBlocks)
    out.damage.push_back(u"the image file: it holds " + Number(source.End()) + u" of the volume's " +
                         Number(primaryBlocks) + u" blocks");
  // Rock Ridge lives in the primary tree; when it is there, it is read instead of the others.
  out.rockRidge = found && primary && TreeHasRockRidge(source, out.end, out.rockExtent, out.suspSkip);
  if (out.rockRidge) out.tree = TTreeKind::RockRidge;
  return found;
}

void ReadTree(TBlockSource& source, const TSessionVolume& volume, TDiscTree& tree) {
  tree.volume = volume;
  tree.damage.insert(tree.damage.end(), volume.damage.begin(), volume.damage.end());
  TTreeReader(source, tree.volume, tree).Read();
}

bool ReadImageTree(platform::File& image, TDiscTree& tree) {
  TImageFileSource source(image);
  TSessionVolume volume;
  if (!FindSessionVolume(source, kFirstDescriptor, kImageDescriptorBlocks, volume)) {
    tree.damage.push_back(u"the image's volume descriptors: none is readable");
    return false;
  }
  ReadTree(source, volume, tree);
  return true;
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

bool ReadDiscSessionTree(TSCSIDevice& device, uint32_t session, TDiscTree& tree) {
  TSessionVolume volume;
  if (!FindDiscSessionVolume(device, session, volume)) return false;
  TDriveSource source(device);
  ReadTree(source, volume, tree);
  return true;
}

}  // namespace kel
