/*
 * Checks the ISO 9660 and Joliet structures byte by byte, with no drive or image file written. A
 * test fills the engine's compilation, calls Prepare to fix block numbers and record order, then
 * generates the header blocks into memory and reads descriptors, path tables and directory records
 * back out of them. The engine and the generated bytes are shared through the fixture, and
 * generation depends on Prepare having run since the last file was added. A derived fixture adds
 * one large compilation whose structures spill over block boundaries.
 */
#include "iso/ISO9660.h"

#include <gtest/gtest.h>

#include <set>

#include "AllocationCount.h"
#include "ImageFixture.h"

namespace kel {
namespace {

using namespace test;

// Holds one engine and the last generated header. Tests that loop over cases call ClearAll
// themselves, because the constructor empties the engine just once per test.
class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() { engine.ClearAll(); }
  TCDFiles& cd() { return engine.Compilation(); }
  // Generates the header afresh from the current layout and keeps it in the member. The pointer
  // refers to that vector, so a later call, including one through RootRecords, leaves earlier
  // pointers dangling.
  const uint8_t* Header() {
    header = GenerateHeader(cd());
    EXPECT_FALSE(header.empty());
    return header.data();
  }
  // Reads the root folder of one tree from a fresh header. Address counts blocks from the start of
  // that tree's folder extents, so the tree's own base is added, and the size in bytes becomes a
  // block count. Entries 0 and 1 are "." and "..", which is why the tests start at index 2.
  std::vector<Record> RootRecords(bool joliet) {
    const uint8_t* h = Header();
    pDirEntry root = cd().RootDir;
    uint32_t block = joliet ? cd().file_and_dir_descriptor_extent_j + root->AddressJ
                            : cd().FileDirDescriptorExtent + root->Address;
    return ReadDirectory(h, block, uint32_t((joliet ? root->DirSizeJ : root->DirSize) / 2048));
  }
  ROVERoderaZav engine{nullptr};
  std::vector<uint8_t> header;
};

// With nothing added, each structure takes one block: descriptors at 16 to 18, four path tables at
// 19 to 22, the two root folders at 23 and 24. That is 25 blocks with the unused first 16, and 125
// blank ones bring the first data sector to 150, which is also what Prepare returns.
TEST_F(LayoutTest, EmptyCompilationFillsBlocks16To24) {
  EXPECT_EQ(engine.Prepare(), 150u);
  EXPECT_EQ(cd().PathTableExtentL, 19u);
  EXPECT_EQ(cd().path_table_extent_m, 20u);
  EXPECT_EQ(cd().path_table_extent_j_l, 21u);
  EXPECT_EQ(cd().path_table_extent_j_m, 22u);
  EXPECT_EQ(cd().FileDirDescriptorExtent, 23u);
  EXPECT_EQ(cd().file_and_dir_descriptor_extent_j, 24u);
  EXPECT_EQ(cd().Blank, 125);
  EXPECT_EQ(cd().FirstDataSector, 150u);
  EXPECT_EQ(engine.ImageSize(), 160u);
  const uint8_t* h = Header();
  EXPECT_EQ(header.size(), 150u * 2048);
  struct {
    uint32_t block;
    uint8_t type;
  } descriptors[] = {{16, 1}, {17, 2}, {18, 255}};
  for (auto d : descriptors) {
    EXPECT_EQ(h[d.block * 2048], d.type) << d.block;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + d.block * 2048 + 1), 5), "CD001");
  }
  // The Joliet descriptor's escape sequence and both root records.
  EXPECT_EQ(h[17 * 2048 + 88], 0x25);
  // The root's directory record sits at byte 156 of a descriptor and its extent starts 2 bytes in,
  // low byte first, so a block number below 256 can be compared as one byte.
  EXPECT_EQ(h[16 * 2048 + 156 + 2], 23);
  EXPECT_EQ(h[17 * 2048 + 156 + 2], 24);
  EXPECT_EQ(RootRecords(false).size(), 2u);
}

// The enhanced descriptor takes block 17 and moves Joliet to 18 and the terminator to 19. It
// shares type 2 with the Joliet descriptor, so the version byte is what tells them apart.
TEST_F(LayoutTest, Iso1999AddsTheEnhancedDescriptor) {
  engine.SetISO9660v1999FS(true);
  engine.Prepare();
  const uint8_t* h = Header();
  EXPECT_EQ(h[17 * 2048], 2);
  EXPECT_EQ(h[17 * 2048 + 6], 2);    // version 2
  EXPECT_EQ(h[17 * 2048 + 881], 2);  // file structure version 2
  EXPECT_EQ(h[18 * 2048 + 88], 0x25);
  EXPECT_EQ(h[19 * 2048], 255);
}

TEST_F(LayoutTest, RecordsThatExactlyFillABlockKeepOneBlock) {
  // "." and ".." leave 1980 bytes: 45 records of 44 bytes (11-byte identifiers) fill them.
  struct Case {
    // A record is 33 bytes plus the identifier, padded to an even length. A 12-character last name
    // makes 46 bytes instead of 44, so 44 * 44 + 46 = 1982 exceeds 1980 and that record needs a
    // second block; a record may not cross a block boundary.
    int records;
    const char* lastShortName;
    int32_t dirSize;
  } cases[] = {{45, "FILES044.TX", 2048}, {45, "FILES044.TXT", 4096}, {44, "FILES043.TX", 2048}};
  for (const Case& c : cases) {
    engine.ClearAll();
    engine.SetJolietFileSystem(false);
    for (int i = 0; i < c.records; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "FILES%03d.TX", i);
      std::string s = i + 1 == c.records ? c.lastShortName : name;
      std::u16string w = platform::AnsiToWide(s);
      AddMemoryFile(engine, u"\\", w, 0, 'm', w);
    }
    engine.Prepare();
    EXPECT_EQ(cd().RootDir->DirSize, c.dirSize) << c.lastShortName;
  }
}

// An empty file must not claim a block: its record says extent 0, and the one-byte file after it
// still gets the first data sector. FilesSize counts blocks, so it is 1 here.
TEST_F(LayoutTest, ZeroSizeFileHasNoExtent) {
  AddMemoryFile(engine, u"\\", u"empty.dat", 0);
  AddMemoryFile(engine, u"\\", u"one.dat", 1);
  engine.Prepare();
  EXPECT_EQ(cd().FilesSize, 1u);
  auto records = RootRecords(false);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].identifier, "EMPTY.DAT");
  EXPECT_EQ(records[2].extent, 0u);
  EXPECT_EQ(records[2].length, 0u);
  EXPECT_EQ(records[3].extent, 150u);
  EXPECT_EQ(records[3].length, 1u);
}

// The plain mode records the short name in upper case, while the 1999 mode takes the long name
// unchanged. The two names passed in differ in case so that the source of the identifier shows.
TEST_F(LayoutTest, ShortNamesAreUpperCasedAndLongNamesKeepCaseIn1999Mode) {
  struct Case {
    bool iso1999;
    const char* expected;
  } cases[] = {{false, "README.TXT"}, {true, "ReadMe.txt"}};
  for (const Case& c : cases) {
    engine.ClearAll();
    engine.SetISO9660v1999FS(c.iso1999);
    AddMemoryFile(engine, u"\\", u"ReadMe.txt", 10, 'm', u"readme.txt");
    engine.Prepare();
    auto records = RootRecords(false);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].identifier, c.expected);
  }
}

TEST_F(LayoutTest, AShorterLabelLeavesNoTraceOfALongerOne) {
  engine.SetVolumeID("a much longer label");
  engine.Prepare();
  Header();
  // Changing the label does not make the layout stale, so no second Prepare is needed before
  // generating again. The 32-byte field at offset 40 must be padded with zeros to its end: 5 + 27
  // bytes in the primary descriptor, 10 + 22 in Joliet, where a character takes two bytes.
  engine.SetVolumeID("short");
  const uint8_t* h = Header();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 16 * 2048 + 40), 32), std::string("SHORT") + std::string(27, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h + 17 * 2048 + 40), 32),
            JolietBytes(u"short") + std::string(22, '\0'));
}

TEST_F(LayoutTest, CollidingShortNamesBecomeUniqueInBothRecordsAndPathTable) {
  engine.CreateDirW(u"\\", u"LongDirectoryOne");
  engine.CreateDirW(u"\\", u"LongDirectoryTwo");
  AddMemoryFile(engine, u"\\", u"a.txt", 1, 'a', u"SAME.TXT");
  AddMemoryFile(engine, u"\\", u"b.txt", 1, 'b', u"same.txt");
  engine.Prepare();
  auto records = RootRecords(false);
  std::set<std::string> names;
  for (size_t i = 2; i < records.size(); ++i) names.insert(records[i].identifier);
  EXPECT_EQ(names, (std::set<std::string>{"LONGDIRECTO", "LONGDI~1", "SAME.TXT", "SAME~1.TXT"}));
  // The path table names the directories as their records do.
  const uint8_t* pt = header.data() + cd().PathTableExtentL * 2048;
  std::set<std::string> tableNames;
  // Starts at 10 to skip the root's record: 8 fixed bytes, a one-byte identifier and its pad byte.
  // Odd identifiers are padded, so "LONGDIRECTO" advances by 8 + 11 + 1 = 20.
  for (size_t off = 10; off < cd().PathTableWidth;) {
    tableNames.insert(std::string(reinterpret_cast<const char*>(pt + off + 8), pt[off]));
    off += 8 + pt[off] + pt[off] % 2;
  }
  EXPECT_EQ(tableNames, (std::set<std::string>{"LONGDIRECTO", "LONGDI~1"}));
}

// The two names differ only in their 151st character, just before the extension, so cutting the
// end off the stem alone would make them equal. Sizes are in bytes, two per character, hence 8 for
// ".txt".
TEST_F(LayoutTest, LongJolietNamesAreShortenedUniqueWithTheirExtension) {
  std::u16string stem(150, u'x');
  AddMemoryFile(engine, u"\\", stem + u"1.txt", 1);
  AddMemoryFile(engine, u"\\", stem + u"2.txt", 1);
  engine.Prepare();
  auto records = RootRecords(true);
  ASSERT_EQ(records.size(), 4u);
  std::set<std::string> names;
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_LE(records[i].identifier.size(), 2 * kMaxJolietName);
    EXPECT_EQ(records[i].identifier.substr(records[i].identifier.size() - 8), JolietBytes(u".txt"));
    names.insert(records[i].identifier);
  }
  EXPECT_EQ(names.size(), 2u);
  // The tree keeps the full name.
  EXPECT_EQ(engine.FileName(0), stem + u"1.txt");
}

// The lists are in short-name order; here neither tree records them in that order ("A-B.TXT"
// sorts before "A.TXT" by bytes, after it by name then extension; the Joliet names are the other
// way round). Prepare settles each folder's record order once, and the writing follows it: the
// folder extents are written without sorting anything again.
TEST_F(LayoutTest, FolderExtentsAreWrittenInTheOrderPrepareSettled) {
  // Both files go in with the later Joliet name first, so insertion order cannot pass for the
  // sorted one in that tree.
  for (int i = 0; i < 40; ++i) {
    std::u16string folder = u"\\folder" + platform::AnsiToWide(std::to_string(i));
    engine.CreateDirW(u"\\", folder.substr(1));
    AddMemoryFile(engine, folder, u"zz", 1, 'z', u"A-B.TXT");
    AddMemoryFile(engine, folder, u"aa", 1, 'a', u"A.TXT");
  }
  engine.Prepare();
  std::unique_ptr<ImageHeaderGenerator> generator = BuildImageHeader(cd());
  ASSERT_TRUE(generator);
  header.assign(size_t(generator->Blocks()) * 2048, 0);
  const uint32_t folders = cd().FileDirDescriptorExtent;
  // The generator continues where the previous call stopped. This first call takes the blocks
  // before the folder extents, leaving their allocations out of the count that follows.
  ASSERT_TRUE(generator->Generate(folders, header.data()));
  long allocations = AllocationsOf(
      [&] { EXPECT_TRUE(generator->Generate(generator->Blocks() - folders, header.data() + size_t(folders) * 2048)); });
  EXPECT_EQ(allocations, 0);
  for (pDirEntry d : cd().Dirs) {
    // The root holds the 40 folders rather than the pair of files, so the checks below do not fit
    // it.
    if (d == cd().RootDir) continue;
    auto iso = ReadDirectory(header.data(), cd().FileDirDescriptorExtent + d->Address, uint32_t(d->DirSize / 2048));
    auto joliet =
        ReadDirectory(header.data(), cd().file_and_dir_descriptor_extent_j + d->AddressJ, uint32_t(d->DirSizeJ / 2048));
    ASSERT_EQ(iso.size(), 4u);
    ASSERT_EQ(joliet.size(), 4u);
    EXPECT_EQ(iso[2].identifier, "A.TXT");
    EXPECT_EQ(iso[3].identifier, "A-B.TXT");
    EXPECT_EQ(joliet[2].identifier, JolietBytes(u"aa"));
    EXPECT_EQ(joliet[3].identifier, JolietBytes(u"zz"));
  }
}

// A record holds a whole number of blocks below 4 GiB: a file of more is recorded as several,
// even one that a record's 32-bit length could still hold.
TEST_F(LayoutTest, FilesLargerThanOneRecordAreMultiExtentInBothTrees) {
  const struct {
    int64_t size;
    size_t records;
  } cases[] = {
      {int64_t(kMaxExtentBytes), 1}, {int64_t(kMaxExtentBytes) + 1, 2}, {(4LL << 30) - 1, 2},
      {4LL << 30, 2},                {(4LL << 30) + 1, 2},              {5LL << 30, 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    engine.ClearAll();
    WriteFile(dir / "huge.bin", "");
    // Only the length matters here, so the file is extended without writing gigabytes of content.
    fs::resize_file(dir / "huge.bin", uintmax_t(c.size));
    engine.InsertFileW(u"\\", Wide(dir / "huge.bin"));
    // A small file sorted after the huge one shows where the next free block was taken to be.
    AddMemoryFile(engine, u"\\", u"z.bin", 1);
    engine.Prepare();
    // Rounds up to whole blocks: 4 GiB + 1 byte gives 2097153. FilesSize has one more for z.bin.
    const uint32_t blocks = uint32_t((c.size + 2047) / 2048);
    EXPECT_EQ(cd().FilesSize, blocks + 1);
    for (bool joliet : {false, true}) {
      auto r = RootRecords(joliet);
      ASSERT_EQ(r.size(), 3 + c.records);
      uint64_t recorded = 0;
      for (size_t i = 2; i < 2 + c.records; ++i) {
        EXPECT_EQ(r[i].identifier, r[2].identifier);
        // Every record of a file but its last carries the multi-extent flag; a reader joins
        // records until it meets one without it.
        EXPECT_EQ(r[i].flags, i + 1 < 2 + c.records ? ecma119::kFlagMultiExtent : 0);
        // The pieces are contiguous. Dividing the bytes so far by 2048 is exact because each piece
        // before the last fills whole blocks.
        EXPECT_EQ(r[i].extent, r[2].extent + recorded / 2048);
        EXPECT_LE(r[i].length, kMaxExtentBytes);
        recorded += r[i].length;
      }
      EXPECT_EQ(recorded, uint64_t(c.size));
      EXPECT_EQ(r[2 + c.records].extent, 150 + blocks);
    }
  }
}

// A memory file's callback receives a 32-bit position, so 4294967295 bytes is the largest size
// taken. One byte more returns null, and the file count shows that the refused file left no entry
// behind.
TEST_F(LayoutTest, MemoryFilesBeyondA32BitPositionAreRefused) {
  EXPECT_NE(AddMemoryFile(engine, u"\\", u"max.bin", int64_t(UINT32_MAX)), nullptr);
  EXPECT_EQ(AddMemoryFile(engine, u"\\", u"big.bin", int64_t(UINT32_MAX) + 1), nullptr);
  EXPECT_EQ(engine.FilesCount(), 1u);
}

// The record keeps the year as one byte counted from 1900. A zero file time is 1601, or -299,
// which would wrap to 213 if it were merely cut to a byte; it has to become 0.
TEST_F(LayoutTest, YearsOutsideTheFieldAreClamped) {
  WIN32_FIND_DATAW fd = FindData(u"old.txt", 1);
  fd.ftLastWriteTime = {};  // 1601
  engine.InsertMemoryFileW(u"\\", fd, [](TObject*, pFileEntry, uint32_t, void*, uint32_t&) {});
  engine.Prepare();
  auto r = RootRecords(false);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].years, 0);
}

// A compilation whose header has every kind of area, most over several blocks: long-named folders
// give path tables whose records run from one block into the next, a full folder gives extents of
// many blocks, long names under Rock Ridge give continuation areas, deep folders are relocated;
// with the UDF bridge, the 1999 descriptor and a boot image.
class EveryAreaTest : public LayoutTest {
 protected:
  // Options and contents are all set before the single Prepare at the end, so the tests using this
  // fixture start from a current layout and only read it.
  EveryAreaTest() {
    engine.SetRockRidge(true);
    engine.SetUDFBridge(true);
    engine.SetISO9660v1999FS(true);
    engine.SetBootImage(tmp.File("boot.img", std::string(2048, '\x55')).string());
    for (int i = 0; i < 150; ++i)
      engine.CreateDirW(u"\\", u"a folder with a name long enough for several blocks " + Number(i));
    engine.CreateDirW(u"\\", u"full");
    for (int i = 0; i < 300; ++i) AddMemoryFile(engine, u"\\full", std::u16string(120, u'n') + Number(i) + u".txt", i);
    std::u16string deep = u"\\";
    // Ten nested levels go beyond the eight that ISO 9660 allows, which forces relocation in that
    // tree. Joliet keeps the folders where they are.
    for (int level = 0; level < 10; ++level) {
      engine.CreateDirW(deep, u"level" + Number(level));
      deep += u"level" + Number(level) + u"\\";
      AddMemoryFile(engine, deep, u"file.txt", 5);
    }
    engine.Prepare();
  }
  static std::u16string Number(int i) { return platform::AnsiToWide(std::to_string(i)); }
  TempDir tmp;
};

TEST_F(EveryAreaTest, TheHeaderIsTheSameInWhateverChunksItIsGenerated) {
  // These guard the test itself: without several continuation and path table blocks and a
  // relocated tree, the chunk comparison would pass without crossing the boundaries it is meant to
  // cross.
  ASSERT_GT(cd().ContinuationBlocks, 1u);
  ASSERT_GT(cd().path_table_extent_m - cd().PathTableExtentL, 1u);
  ASSERT_FALSE(cd().IsoDirs.empty());  // relocated
  std::vector<uint8_t> whole = GenerateHeader(cd());
  ASSERT_EQ(whole.size(), size_t(cd().BootImageLocation) * 2048);
  // Chunks of 1 block split every multi-block area, and chunks of 3 cut areas at shifting places,
  // so state carried between calls must resume in mid-area.
  for (uint32_t chunk : {1u, 3u, 32u}) EXPECT_EQ(GenerateHeader(cd(), chunk), whole) << chunk;
}

// Each table, L and M alike, lists every folder of its tree at the block that holds its extent,
// whose "." record names that block.
TEST_F(EveryAreaTest, PathTablesListEveryFolderAcrossBlocks) {
  const uint8_t* h = Header();
  // The ISO table is counted against IsoDirs, the relocated tree, and the Joliet one against Dirs.
  struct Table {
    uint32_t l, m, width;
    size_t folders;
  } tables[] = {{cd().PathTableExtentL, cd().path_table_extent_m, cd().PathTableWidth, cd().IsoDirs.size()},
                {cd().path_table_extent_j_l, cd().path_table_extent_j_m, cd().PathTableWidthJ, cd().Dirs.size()}};
  for (const Table& t : tables) {
    const uint8_t* l = h + size_t(t.l) * 2048;
    const uint8_t* m = h + size_t(t.m) * 2048;
    size_t folders = 0;
    // Walks the L and M tables with one offset, which works only while their identifier lengths
    // agree; that is why a mismatch ends the test at once.
    for (uint32_t off = 0; off < t.width; ++folders) {
      auto& rl = *reinterpret_cast<const ecma119::PathTableRecord<ecma119::LE>*>(l + off);
      auto& rm = *reinterpret_cast<const ecma119::PathTableRecord<ecma119::BE>*>(m + off);
      ASSERT_EQ(rl.identifierLength, rm.identifierLength) << off;
      ASSERT_EQ(std::memcmp(l + off + 8, m + off + 8, rl.identifierLength), 0) << off;
      EXPECT_EQ(rl.extent.Get(), rm.extent.Get()) << off;
      EXPECT_EQ(rl.parent.Get(), rm.parent.Get()) << off;
      uint32_t extent = rl.extent.Get();
      auto& dot = *reinterpret_cast<const ecma119::DirectoryRecord*>(h + size_t(extent) * 2048);
      EXPECT_EQ(dot.extent.Get(), extent) << off;
      off += 8 + rl.identifierLength + rl.identifierLength % 2;
    }
    EXPECT_EQ(folders, t.folders);
  }
}

// The header is written in block order: each tree's folder extents follow one another in the
// order of its folders.
TEST_F(EveryAreaTest, FolderExtentsFollowOneAnotherInFolderOrder) {
  // Running block totals, relative to each tree's first folder extent. A gap or overlap shows at
  // the next folder, and the final total must equal the width reserved for the tree.
  uint32_t iso = 0, joliet = 0;
  for (pDirEntry d : cd().IsoDirs) {
    EXPECT_EQ(d->Address, iso);
    iso += uint32_t(d->DirSize) / 2048;
  }
  EXPECT_EQ(iso, cd().FileDirDescriptorWidth);
  for (pDirEntry d : cd().Dirs) {
    EXPECT_EQ(d->AddressJ, joliet);
    joliet += uint32_t(d->DirSizeJ) / 2048;
  }
  EXPECT_EQ(joliet, cd().file_and_dir_descriptor_width_j);
}

// Adding a file after Prepare makes the layout stale, and BuildImageHeader then returns null
// instead of describing a disc without that file. Callers must run Prepare again first.
TEST_F(LayoutTest, HeaderNeedsACurrentLayout) {
  engine.Prepare();
  AddMemoryFile(engine, u"\\", u"late.txt", 1);
  EXPECT_EQ(BuildImageHeader(cd()), nullptr);
}

}  // namespace
}  // namespace kel
