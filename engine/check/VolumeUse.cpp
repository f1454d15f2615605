#include "check/VolumeUse.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "check/DiscTree.h"
#include "formats/ECMA119.h"
#include "formats/ECMA_167.h"

namespace kel {
namespace {

constexpr uint32_t kUdfAnchorBlock = 256;
// Far more than any descriptor sequence holds.
constexpr uint32_t kMaxSequenceBlocks = 64;

uint64_t BlocksOf(uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

bool IsIsoDescriptor(const uint8_t* b) { return std::memcmp(b + 1, "CD001", 5) == 0; }

// ECMA-167 2/9.1 and what ECMA-168 adds: the descriptors a recognition sequence may hold.
bool IsExtendedAreaDescriptor(const uint8_t* b) {
  static const char* const kIds[] = {"BEA01", "NSR02", "NSR03", "BOOT2", "CDW02", "TEA01"};
  return b[0] == 0 && std::any_of(std::begin(kIds), std::end(kIds), [&](const char* id) { return std::memcmp(b + 1, id, 5) == 0; });
}

bool IsUdfRecognition(const uint8_t* b) {
  return b[0] == 0 && (std::memcmp(b + 1, "NSR02", 5) == 0 || std::memcmp(b + 1, "NSR03", 5) == 0);
}

bool IsElToritoRecord(const uint8_t* b) {
  static const char kSystem[] = "EL TORITO SPECIFICATION";
  return b[0] == 0 && std::memcmp(b + 7, kSystem, sizeof kSystem - 1) == 0;
}

uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The blocks a boot entry loads: a floppy image has its medium's size whatever the entry counts.
uint64_t BootImageBlocks(uint8_t mediaType, uint16_t sectors) {
  switch (mediaType & 0x0F) {
    case 1: return 1228800 / kBlockSize;
    case 2: return 1474560 / kBlockSize;
    case 3: return 2949120 / kBlockSize;
    default: return std::max<uint64_t>(1, BlocksOf(uint64_t(sectors) * 512));
  }
}

// Walks the trees, the boot catalog and the UDF descriptors of the volume to the data they name,
// stopping at the first that covers one of the blocks asked about.
class TUseWalk {
 public:
  TUseWalk(TBlockSource& source, uint32_t end, std::vector<uint32_t> blocks)
      : source_(source), end_(end), blocks_(std::move(blocks)) {}

  bool Run(uint32_t setEnd, TKeptBlock& kept) {
    TSessionVolume volume;
    if (FindSessionVolume(source_, kFirstVolumeDescriptor, setEnd - kFirstVolumeDescriptor, volume)) {
      Tree(volume);
      // A file may be in the primary tree alone: it is read too where another tree was taken.
      if (!volume.rockRidge && volume.tree != TTreeKind::Primary) {
        TSessionVolume primary = volume;
        primary.tree = TTreeKind::Primary;
        primary.coding = TNameCoding::EightBit;
        primary.rootExtent = volume.rockExtent;
        primary.rootLength = volume.rockLength;
        Tree(primary);
      }
    } else {
      unreadable_ = true;
    }
    std::vector<uint8_t> b(kBlockSize);
    bool udf = false;
    for (uint32_t lba = kFirstVolumeDescriptor; lba < setEnd && !found_; ++lba) {
      if (!Read(lba, b.data())) continue;
      udf = udf || IsUdfRecognition(b.data());
      if (IsIsoDescriptor(b.data()) && IsElToritoRecord(b.data())) BootCatalog(LE32(b.data() + 0x47));
    }
    if (udf && !found_) Udf();
    if (!found_ && unreadable_) Keep(blocks_.front(), u"");
    kept = kept_;
    return found_;
  }

 private:
  bool Read(uint32_t lba, uint8_t* out) {
    if (lba < end_ && source_.Read(lba, 1, out)) return true;
    unreadable_ = true;
    return false;
  }

  void Keep(uint32_t block, std::u16string what) {
    found_ = true;
    kept_ = {block, std::move(what)};
  }

  // Data in the `count` blocks from `first`: kept, if one of the blocks asked about is there.
  void Data(uint32_t first, uint64_t count, const std::u16string& what) {
    for (uint32_t b : blocks_)
      if (!found_ && b >= first && b - first < count) Keep(b, what);
  }

  // A tree read whole; what cannot be read of it may hold data anywhere.
  void Tree(const TSessionVolume& volume) {
    TDiscTree tree;
    ReadTree(source_, volume, tree);
    unreadable_ = unreadable_ || !tree.damage.empty();
    Files(tree.root, u"/");
  }

  void Files(const TDiscEntry& folder, const std::u16string& path) {
    for (const TDiscEntry& e : folder.entries) {
      if (e.folder)
        Files(e, path + e.name + u"/");
      else if (!IsSpecial(e))
        Data(e.extent, BlocksOf(e.size), u"the file " + path + e.name);
    }
  }

  // El Torito: what the initial and section entries of the catalog load.
  void BootCatalog(uint32_t catalog) {
    std::vector<uint8_t> b(kBlockSize);
    if (!Read(catalog, b.data())) return;
    constexpr uint32_t kEntry = 32;
    for (uint32_t at = kEntry; at < uint32_t(kBlockSize); at += kEntry) {
      const uint8_t* e = b.data() + at;
      bool bootEntry = e[0] == 0x88 || e[0] == 0x00;
      uint32_t rba = LE32(e + 8);
      if (bootEntry && rba != 0) Data(rba, BootImageBlocks(e[1], LE16(e + 6)), u"a boot image");
    }
  }

  // UDF: the descriptor sequences the anchor at block 256 names, the partitions and the integrity
  // sequence they describe. A volume found by other anchors is not known here.
  void Udf() {
    std::vector<uint8_t> b(kBlockSize);
    const auto& anchor = *reinterpret_cast<const ecma167::AnchorVolumeDescriptorPointer*>(b.data());
    if (!Read(kUdfAnchorBlock, b.data())) return;
    if (anchor.tag.identifier.Get() != ecma167::kTagAnchor) {
      unreadable_ = true;
      return;
    }
    ecma167::ExtentAd sequences[] = {anchor.mainSequence, anchor.reserveSequence};
    for (const ecma167::ExtentAd& s : sequences) {
      uint32_t first = s.location.Get();
      uint64_t count = std::min<uint64_t>(BlocksOf(s.length.Get()), kMaxSequenceBlocks);
      Data(first, count, u"its UDF descriptors");
      for (uint32_t i = 0; i < count && !found_; ++i) {
        if (!Read(first + i, b.data())) return;
        uint16_t tag = reinterpret_cast<const ecma167::Tag*>(b.data())->identifier.Get();
        if (tag == ecma167::kTagTerminating) break;
        if (tag == ecma167::kTagPartition) {
          const auto& p = *reinterpret_cast<const ecma167::PartitionDescriptor*>(b.data());
          Data(p.startingLocation.Get(), p.length.Get(), u"its UDF partition");
        } else if (tag == ecma167::kTagLogicalVolume) {
          const auto& l = *reinterpret_cast<const ecma167::LogicalVolumeDescriptor*>(b.data());
          Data(l.integritySequence.location.Get(), BlocksOf(l.integritySequence.length.Get()), u"its UDF descriptors");
        }
      }
    }
  }

  TBlockSource& source_;
  uint32_t end_;
  std::vector<uint32_t> blocks_;
  bool found_ = false;
  bool unreadable_ = false;
  TKeptBlock kept_;
};

bool IsAnchorAt(TBlockSource& source, uint32_t lba) {
  std::vector<uint8_t> b(kBlockSize);
  const auto& tag = *reinterpret_cast<const ecma167::Tag*>(b.data());
  return source.Read(lba, 1, b.data()) && tag.identifier.Get() == ecma167::kTagAnchor && tag.location.Get() == lba;
}

}  // namespace

uint32_t DescriptorSetEnd(TBlockSource& source, uint32_t limit) {
  std::vector<uint8_t> b(kBlockSize);
  bool terminated = false;
  uint32_t lba = kFirstVolumeDescriptor;
  for (; lba < limit && source.Read(lba, 1, b.data()); ++lba) {
    if (!terminated) {
      if (!IsIsoDescriptor(b.data())) break;
      terminated = b[0] == ecma119::kTypeTerminator;
    } else if (!IsExtendedAreaDescriptor(b.data())) {
      break;
    } else if (std::memcmp(b.data() + 1, "TEA01", 5) == 0) {
      return lba + 1;
    }
  }
  return lba;
}

bool FindKeptBlock(TBlockSource& source, uint32_t volumeEnd, std::span<const uint32_t> blocks, TKeptBlock& kept) {
  uint32_t setEnd = DescriptorSetEnd(source);
  std::vector<uint32_t> asked;
  for (uint32_t b : blocks) {
    bool descriptor = (b >= kFirstVolumeDescriptor && b < setEnd) || (b == kUdfAnchorBlock && IsAnchorAt(source, b));
    if (!descriptor) asked.push_back(b);
  }
  if (asked.empty()) return false;
  return TUseWalk(source, volumeEnd, std::move(asked)).Run(setEnd, kept);
}

bool TMemorySource::Read(uint32_t lba, uint32_t count, uint8_t* out) {
  if (lba < first_ || uint64_t(lba) + count > uint64_t(first_) + count_) return false;
  std::memcpy(out, data_ + size_t(lba - first_) * kBlockSize, size_t(count) * kBlockSize);
  return true;
}

}  // namespace kel
