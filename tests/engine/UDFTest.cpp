// The UDF bridge and El Torito: layout numbers, descriptors and the file structure generator,
// checked on images the engine builds.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/ECMA_167.h"
#include "ImageFixture.h"
#include "iso/ElTorito.h"
#include "udf/UDF_CRC.h"
#include "udf/UDFBridge.h"
#include "udf/UDFFiles.h"

namespace kel {
namespace {

using namespace test;
using namespace ecma167;

// Builds an image with the UDF bridge on and keeps it in memory for inspection. A test sets up the
// tree, calls Build, then reads blocks by number with Block, TagAt and ExpectSound; a test that
// needs just the layout calls Prepare and runs the generator itself.
class UdfImage : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.ClearAll();
    engine.SetUDFBridge(true);
  }
  // Builds the image file and reads it whole.
  void Build() {
    engine.Prepare();
    BuildResult r = BuildImage(engine, dir / "udf.iso");
    ASSERT_TRUE(r.started && r.reported && !r.failed);
    image = ReadFile(dir / "udf.iso");
    ASSERT_EQ(image.size(), size_t(cd().TotalImageSize) * 2048);
  }
  TCDFiles& cd() { return engine.Compilation(); }
  const uint8_t* Block(uint32_t b) const { return reinterpret_cast<const uint8_t*>(image.data()) + size_t(b) * 2048; }
  const Tag& TagAt(uint32_t b, uint32_t offset = 0) const { return *reinterpret_cast<const Tag*>(Block(b) + offset); }
  // A descriptor is sound when its checksum and CRC verify.
  void ExpectSound(uint32_t b, uint16_t identifier, uint32_t location, uint32_t offset = 0) const {
    const Tag& t = TagAt(b, offset);
    EXPECT_EQ(t.identifier.Get(), identifier) << "block " << b;
    // location is given apart from b because structures inside the partition are tagged with a
    // block number counted from its start: with the start at 257, block 257 carries 0 and block
    // 258 carries 1.
    EXPECT_EQ(t.location.Get(), location) << "block " << b;
    const uint8_t* p = Block(b) + offset;
    uint8_t sum = 0;
    // The checksum is the sum of the 16 tag bytes modulo 256, leaving out byte 4, which holds the
    // checksum itself. The CRC covers the crcLength bytes after the tag.
    for (int i = 0; i < 16; ++i)
      if (i != 4) sum = uint8_t(sum + p[i]);
    EXPECT_EQ(t.checksum, sum) << "block " << b;
    EXPECT_EQ(t.crc.Get(), UdfCrc(p + 16, t.crcLength.Get())) << "block " << b;
  }
  // The structures of the current layout, generated `perCall` blocks at a time.
  std::string Generated(uint32_t perCall) {
    UDFFileStructureGenerator generator(cd());
    uint32_t total = cd().UDFBridgeInfo.NumberOfBlocksRequiredForFileDirStructures;
    std::string out(size_t(total) * 2048, '\0');
    for (uint32_t b = 0; b < total; b += perCall)
      EXPECT_TRUE(generator.Generate(std::min(perCall, total - b), reinterpret_cast<uint8_t*>(out.data()) + size_t(b) * 2048));
    uint8_t spare[2048];
    EXPECT_FALSE(generator.Generate(1, spare));
    return out;
  }

  ROVERoderaZav engine{nullptr};
  TempDir dir;
  std::string image;
};

TEST(UdfCrc, CheckValueAndZeroTails) {
  EXPECT_EQ(UdfCrc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
  // Zero tails take a shortcut: it must agree with the plain bit-by-bit definition.
  auto slow = [](const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i)
      for (int bit = 7; bit >= 0; --bit) {
        bool top = ((crc >> 15) ^ (p[i] >> bit)) & 1;
        crc = uint16_t((crc << 1) ^ (top ? 0x1021 : 0));
      }
    return crc;
  };
  uint8_t block[2032] = {};
  // The heads must rise: each pass rewrites the bytes below head, and those above are zero only
  // because no earlier pass reached them. 2032 bytes are a block less its 16-byte tag.
  for (size_t head : {size_t(0), size_t(1), size_t(170), size_t(2031)}) {
    for (size_t i = 0; i < head; ++i) block[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(UdfCrc(block, sizeof block), slow(block, sizeof block)) << head;
    // For heads of 170 and 2031 the first 100 bytes have no zero tail, so this also covers the
    // path without the shortcut.
    EXPECT_EQ(UdfCrc(block, 100), slow(block, 100)) << head;
  }
  // Tails longer than the largest zero shift, and heads of every length modulo eight.
  std::vector<uint8_t> large(140000);
  for (size_t head : {size_t(3), size_t(9), size_t(4093), size_t(70001)}) {
    for (size_t i = 0; i < head; ++i) large[i] = uint8_t(i * 53 + 7);
    EXPECT_EQ(UdfCrc(large.data(), large.size()), slow(large.data(), large.size())) << head;
    EXPECT_EQ(UdfCrc(large.data(), head + 5), slow(large.data(), head + 5)) << head;
  }
}

TEST_F(UdfImage, EmptyCompilationPlacesEveryVolumeStructure) {
  engine.SetVolumeIDW(u"Empty");
  Build();
  const UDFBridgeInformation& u = cd().UDFBridgeInfo;
  EXPECT_EQ(u.NumberOfBlocksRequiredForFileDirStructures, 2u);
  EXPECT_EQ(cd().PathTableExtentL, 259u);
  EXPECT_EQ(Block(18)[0], 255);  // terminator, then the recognition sequence
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block(19) + 1), 5), "BEA01");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block(20) + 1), 5), "NSR02");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block(21) + 1), 5), "TEA01");
  const uint16_t sequence[] = {kTagPrimaryVolume, kTagLogicalVolume, kTagPartition, kTagUnallocatedSpace,
                               kTagImplementationUse, kTagTerminating};
  // The main descriptor sequence starts at block 32 and its reserve copy at 48, with the same six
  // descriptors tagged with their own positions.
  for (uint32_t first : {32u, 48u})
    for (uint32_t i = 0; i < 6; ++i) ExpectSound(first + i, sequence[i], first + i);
  ExpectSound(64, kTagIntegrity, 64);
  ExpectSound(65, kTagTerminating, 65);
  ExpectSound(256, kTagAnchor, 256);
  ExpectSound(257, kTagFileSet, 0);
  ExpectSound(258, kTagTerminating, 1);
  uint32_t last = cd().TotalImageSize - 1;
  ExpectSound(last, kTagAnchor, last);
  auto& lvid = *reinterpret_cast<const LogicalVolumeIntegrityDescriptor*>(Block(64));
  EXPECT_EQ(lvid.nextUniqueId.Get(), 17u);
  EXPECT_EQ(lvid.numberOfDirectories.Get(), 1u);
  EXPECT_EQ(lvid.numberOfFiles.Get(), 0u);
  auto& partition = *reinterpret_cast<const PartitionDescriptor*>(Block(34));
  EXPECT_EQ(partition.startingLocation.Get(), 257u);
  // The partition runs from 257 up to, but not including, the last block, which holds the second
  // anchor.
  EXPECT_EQ(partition.length.Get(), last - 257);
  // The root's entry and data: the data holds only the parent descriptor.
  uint32_t root = u.RootDirectoryICB_LSAWRTSession;
  ExpectSound(root, kTagFileEntry, root - 257);
  ExpectSound(root + 1, kTagFileIdentifier, root + 1 - 257);
  // 38 fixed bytes without a name, rounded up to a multiple of four, make 40.
  EXPECT_EQ(reinterpret_cast<const FileEntry*>(Block(root))->informationLength.Get(), 40u);
  EXPECT_EQ(cd().FirstDataSector, root + 2);
}

TEST_F(UdfImage, OneFiveCharacterNameGivesA52ByteDescriptor) {
  AddMemoryFile(engine, u"\\", u"abcde", 3000, 'q');
  Build();
  const UDFBridgeInformation& u = cd().UDFBridgeInfo;
  EXPECT_EQ(u.NumberOfBlocksRequiredForFileDirStructures, 3u);
  uint32_t root = u.RootDirectoryICB_LSAWRTSession;
  // 38 + 1 + 5 * 2 = 49 bytes, rounded up to 52, follow the parent's 40, which makes 92. The name
  // takes two bytes a character after one leading byte.
  EXPECT_EQ(reinterpret_cast<const FileEntry*>(Block(root))->informationLength.Get(), 92u);
  const Tag& fid = TagAt(root + 1, 40);
  EXPECT_EQ(fid.identifier.Get(), kTagFileIdentifier);
  EXPECT_EQ(fid.crcLength.Get(), 52u - 16);
  // The file's entry points at its data, which holds its bytes.
  auto& fe = *reinterpret_cast<const FileEntry*>(Block(root + 2));
  ExpectSound(root + 2, kTagFileEntry, root + 2 - 257);
  EXPECT_EQ(fe.informationLength.Get(), 3000u);
  EXPECT_EQ(fe.uniqueId.Get(), 16u);
  // The allocation descriptors follow the 176 fixed bytes of the entry. Their positions count from
  // the partition start, so 257 is added to find the block in the image.
  auto& ad = *reinterpret_cast<const ShortAd*>(Block(root + 2) + 176);
  EXPECT_EQ(ad.length.Get(), 3000u);
  EXPECT_EQ(Block(ad.position.Get() + 257)[0], 'q');
}

TEST_F(UdfImage, DescriptorsFillingABlockExactlyTakeOneDataBlock) {
  // 40 (parent) + 12 descriptors of 38 + 1 + 2 * 65 = 169 -> 172 bytes = 2104: too many. Use names
  // whose descriptors make 2048 exactly: 40 + 8 * 251 = 2048 with 106-unit names (38 + 213 -> 252).
  // 40 + 8 * 252 = 2056, so mix: 7 of 252 and one of 244 (102 units: 38 + 205 = 243 -> 244).
  for (int i = 0; i < 7; ++i) AddMemoryFile(engine, u"\\", std::u16string(105, char16_t(u'a' + i)) + u"x", 1);
  AddMemoryFile(engine, u"\\", std::u16string(102, u'z'), 1);
  Build();
  uint32_t root = cd().UDFBridgeInfo.RootDirectoryICB_LSAWRTSession;
  // 40 + 7 * 252 + 244 = 2048. Rounding up by adding a block regardless would reserve a second,
  // empty data block and push the eight file entries one block on.
  EXPECT_EQ(reinterpret_cast<const FileEntry*>(Block(root))->informationLength.Get(), 2048u);
  // Root entry, one data block, then the eight file entries.
  EXPECT_EQ(cd().UDFBridgeInfo.NumberOfBlocksRequiredForFileDirStructures, 10u);
  ExpectSound(root + 2, kTagFileEntry, root + 2 - 257);
}

TEST_F(UdfImage, GeneratingInCallsOfOneOrThirtyTwoBlocksGivesTheSameBytes) {
  // Enough long names that descriptors cross block ends, in nested folders.
  engine.CreateDirW(u"\\", u"folder one");
  engine.CreateDirW(u"\\folder one", u"inner");
  engine.CreateDirW(u"\\", u"empty");
  for (int i = 0; i < 40; ++i) {
    AddMemoryFile(engine, u"\\folder one", u"file with a rather long name number " + std::u16string(1, char16_t(u'A' + i)), 10);
    AddMemoryFile(engine, u"\\", u"root " + std::u16string(i + 1, u'r'), 0);
  }
  AddMemoryFile(engine, u"\\folder one\\inner", u"deep", 5);
  engine.Prepare();
  // With one block a call, a descriptor that crosses a block end is split between two calls, so
  // the generator has to carry the rest over.
  std::string one = Generated(1), many = Generated(32);
  EXPECT_EQ(one, many);
  // The descriptor that crosses the first data block's end is tagged with the block it starts in.
  pDirEntry folder = FindDirByPath(cd(), u"\\folder one");
  uint32_t data = folder->UDFDirInfo.DirData_LSOffsetWRTSession;
  EXPECT_GT(folder->UDFDirInfo.InformationLength, 2048);
  uint32_t offset = 0;
  uint32_t base = cd().UDFBridgeInfo.RootDirectoryICB_LSAWRTSession;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(one.data()) + size_t(data - base) * 2048;
  // A descriptor is its 16-byte tag plus crcLength bytes. The walk stops at the first one that
  // would end beyond byte 2048; an offset below 2048 then proves that it begins inside the block
  // and does not merely follow it.
  while (offset + reinterpret_cast<const Tag*>(bytes + offset)->crcLength.Get() + 16 <= 2048)
    offset += reinterpret_cast<const Tag*>(bytes + offset)->crcLength.Get() + 16;
  ASSERT_LT(offset, 2048u);
  EXPECT_EQ(reinterpret_cast<const Tag*>(bytes + offset)->location.Get(), data - 257);
}

TEST_F(UdfImage, DataEndingOnAPacketBoundaryAddsAPacketForTheAnchor) {
  engine.Prepare();
  // The file's own entry moves the data area one block on; fill it up to a packet boundary.
  uint32_t start = cd().FirstDataSector + 1;
  // Rounds start up to a multiple of 32 and takes the distance: a start of 270 would give 301 / 32
  // * 32 = 288 and so 18 blocks.
  uint32_t blocks = (start + 31) / 32 * 32 - start;
  AddMemoryFile(engine, u"\\", u"fill", int64_t(blocks) * 2048, 'f');
  Build();
  EXPECT_EQ((cd().FirstDataSector + cd().FilesSize) % 32, 0u);
  EXPECT_TRUE(cd().UDFBridgeInfo.IsNewPacketRequiredForLastAVDP);
  uint32_t last = cd().TotalImageSize - 1;
  EXPECT_EQ(last + 1, cd().FirstDataSector + cd().FilesSize + 32);
  ExpectSound(last, kTagAnchor, last);
  // The added packet is empty but for the anchor in its last block, so the 31 blocks before it
  // begin with zero.
  for (uint32_t b = last - 31; b < last; ++b) EXPECT_EQ(Block(b)[0], 0) << b;
}

TEST_F(UdfImage, FilesOfAGibibyteOrMoreGetSeveralExtents) {
  // An extent's length has 30 bits, so it stays below 2^30 bytes, and an extent that is not the
  // last fills whole blocks. Three of at most 2^30 - 2048 leave at least 6149 bytes, so a fourth
  // is needed. The generator is used alone, which avoids writing a 3 GiB image.
  const int64_t size = (3LL << 30) + 5;
  AddMemoryFile(engine, u"\\", u"big", size, 'b');
  engine.Prepare();
  UDFFileStructureGenerator generator(cd());
  std::string out(3 * 2048, '\0');
  ASSERT_TRUE(generator.Generate(3, reinterpret_cast<uint8_t*>(out.data())));
  auto* ad = reinterpret_cast<const ShortAd*>(out.data() + 2 * 2048 + 176);
  uint64_t total = 0;
  uint32_t next = ad[0].position.Get();
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(ad[i].length.Get(), 1u << 30);
    EXPECT_EQ(ad[i].position.Get(), next);
    next += ad[i].length.Get() / 2048;
    total += ad[i].length.Get();
  }
  EXPECT_EQ(ad[4].length.Get(), 0u);
  EXPECT_EQ(total, uint64_t(size));
}

TEST_F(UdfImage, NamesTooLongForAnIdentifierAreShortenedUniquely) {
  std::u16string stem(150, u's');
  AddMemoryFile(engine, u"\\", stem + u"1.txt", 1);
  AddMemoryFile(engine, u"\\", stem + u"2.txt", 1);
  AddMemoryFile(engine, u"\\", stem.substr(0, 122) + u"~1.txt", 1);  // what the first would become
  engine.Prepare();
  std::set<std::u16string> names;
  // A null Identifier means that the UDF name is the long name itself. The set catches a
  // duplicate, since insert then returns false.
  for (pFileEntry e = cd().RootDir->Files; e; e = e->NextFile) {
    std::u16string name = e->UDFFileInfo.Identifier ? e->UDFFileInfo.Identifier : e->LongNameWIN32;
    EXPECT_LE(name.size(), kUdfMaxNameUnits);
    EXPECT_EQ(name.substr(name.size() - 4), u".txt");
    EXPECT_TRUE(names.insert(name).second);
  }
  // The tree keeps the full name.
  EXPECT_EQ(engine.FindFile("\\", platform::WideToAnsi(stem + u"1.txt")), 0);
}

TEST_F(UdfImage, ImportedFilesBelowThePartitionMoveItsStart) {
  WIN32_FIND_DATAW fd = FindData(u"old.txt", 5000);
  // The file's data already lies at block 100, below the usual partition start of 257. Block
  // numbers in a partition cannot be negative, so the partition has to begin at 100.
  pFileEntry old = AddFileToDir(cd(), cd().RootDir, fd, true, 100, nullptr);
  ASSERT_NE(old, nullptr);
  Build();
  const UDFBridgeInformation& u = cd().UDFBridgeInfo;
  EXPECT_EQ(u.PartitionStarting_LSA, 100u);
  auto& partition = *reinterpret_cast<const PartitionDescriptor*>(Block(34));
  EXPECT_EQ(partition.startingLocation.Get(), 100u);
  EXPECT_EQ(partition.length.Get(), cd().TotalImageSize - 1 - 100);
  uint32_t fe = old->UDFFileInfo.FileICB_LSOffsetWRTSession;
  ExpectSound(fe, kTagFileEntry, fe - 100);
  // Positions now count from 100: the old data is at 0 and the file set at 257 - 100 = 157.
  EXPECT_EQ(reinterpret_cast<const ShortAd*>(Block(fe) + 176)->position.Get(), 0u);
  ExpectSound(257, kTagFileSet, 157);
}

// A size equal to a 1.2, 1.44 or 2.88 MB floppy selects that emulation and loads one sector. The
// 2048-byte image gets no emulation, with the count in sectors of 512 bytes: 2048 / 512 = 4.
TEST(ElTorito, EmulationFollowsTheImageSize) {
  struct Case {
    int64_t size;
    uint8_t media;
    uint16_t sectors;
  } cases[] = {{2048, 0, 4}, {1228800, 1, 1}, {1474560, 2, 1}, {2949120, 3, 1}};
  for (const Case& c : cases) {
    BootEmulation e = BootEmulationFor(c.size);
    EXPECT_EQ(e.mediaType, c.media) << c.size;
    EXPECT_EQ(e.sectorCount, c.sectors) << c.size;
  }
}

TEST_F(UdfImage, BootRecordCatalogAndImageArePlaced) {
  engine.SetUDFBridge(false);
  WriteFile(dir / "floppy.img", Pattern(1474560, 3));
  engine.SetBootImage((dir / "floppy.img").string());
  AddMemoryFile(engine, u"\\", u"after.bin", 100, 'a');
  Build();
  EXPECT_EQ(Block(17)[0], 0);  // boot record, then Joliet and the terminator
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Block(17) + 7)), "EL TORITO SPECIFICATION");
  EXPECT_EQ(Block(18)[0], 2);
  EXPECT_EQ(Block(19)[0], 255);
  uint32_t catalog = cd().BootCatalogLocation;
  EXPECT_EQ(Block(17)[71] | Block(17)[72] << 8, int(catalog));
  const uint8_t* c = Block(catalog);
  // The validation entry is valid when its sixteen 16-bit words add up to 0 modulo 65536.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = uint16_t(sum + (c[i] | c[i + 1] << 8));
  EXPECT_EQ(sum, 0);
  EXPECT_EQ(c[32], 0x88);
  EXPECT_EQ(c[33], 2);
  EXPECT_EQ(c[38], 1);
  EXPECT_EQ(cd().BootImageLocation, 150u);
  EXPECT_EQ(c[40] | c[41] << 8, 150);
  // 1474560 / 2048 = 720 blocks for the boot image, and the first file follows directly.
  EXPECT_EQ(cd().FirstDataSector, 150u + 720);
  EXPECT_EQ(image.substr(150 * 2048, 1474560), ReadFile(dir / "floppy.img"));
  EXPECT_EQ(image[size_t(cd().FirstDataSector) * 2048], 'a');
}

}  // namespace
}  // namespace kel
