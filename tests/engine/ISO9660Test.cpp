#include "iso/ISO9660.h"

#include <gtest/gtest.h>

#include <set>

#include "ImageFixture.h"

namespace kel {
namespace {

using namespace test;

class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() { engine.ClearAll(); }
  TCDFiles& cd() { return engine.Compilation(); }
  const uint8_t* Header() {
    EXPECT_TRUE(BuildImageHeader(cd()));
    return cd().isom.get();
  }
  std::vector<Record> RootRecords(bool joliet) {
    const uint8_t* h = Header();
    pDirEntry root = cd().RootDir;
    uint32_t block = joliet ? cd().file_and_dir_descriptor_extent_j + root->AddressJ
                            : cd().FileDirDescriptorExtent + root->Address;
    return ReadDirectory(h, block, uint32_t((joliet ? root->DirSizeJ : root->DirSize) / 2048));
  }
  ROVERoderaZav engine{nullptr};
};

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
  EXPECT_EQ(cd().IsoHeaderSize, 150 * 2048);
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
  EXPECT_EQ(h[16 * 2048 + 156 + 2], 23);
  EXPECT_EQ(h[17 * 2048 + 156 + 2], 24);
  EXPECT_EQ(RootRecords(false).size(), 2u);
}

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
  const uint8_t* pt = cd().isom.get() + cd().PathTableExtentL * 2048;
  std::set<std::string> tableNames;
  for (size_t off = 10; off < cd().PathTableWidth;) {
    tableNames.insert(std::string(reinterpret_cast<const char*>(pt + off + 8), pt[off]));
    off += 8 + pt[off] + pt[off] % 2;
  }
  EXPECT_EQ(tableNames, (std::set<std::string>{"LONGDIRECTO", "LONGDI~1"}));
}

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
    fs::resize_file(dir / "huge.bin", uintmax_t(c.size));
    engine.InsertFileW(u"\\", Wide(dir / "huge.bin"));
    AddMemoryFile(engine, u"\\", u"z.bin", 1);
    engine.Prepare();
    const uint32_t blocks = uint32_t((c.size + 2047) / 2048);
    EXPECT_EQ(cd().FilesSize, blocks + 1);
    for (bool joliet : {false, true}) {
      auto r = RootRecords(joliet);
      ASSERT_EQ(r.size(), 3 + c.records);
      uint64_t recorded = 0;
      for (size_t i = 2; i < 2 + c.records; ++i) {
        EXPECT_EQ(r[i].identifier, r[2].identifier);
        EXPECT_EQ(r[i].flags, i + 1 < 2 + c.records ? ecma119::kFlagMultiExtent : 0);
        EXPECT_EQ(r[i].extent, r[2].extent + recorded / 2048);
        EXPECT_LE(r[i].length, kMaxExtentBytes);
        recorded += r[i].length;
      }
      EXPECT_EQ(recorded, uint64_t(c.size));
      EXPECT_EQ(r[2 + c.records].extent, 150 + blocks);
    }
  }
}

TEST_F(LayoutTest, MemoryFilesBeyondA32BitPositionAreRefused) {
  EXPECT_NE(AddMemoryFile(engine, u"\\", u"max.bin", int64_t(UINT32_MAX)), nullptr);
  EXPECT_EQ(AddMemoryFile(engine, u"\\", u"big.bin", int64_t(UINT32_MAX) + 1), nullptr);
  EXPECT_EQ(engine.FilesCount(), 1u);
}

TEST_F(LayoutTest, YearsOutsideTheFieldAreClamped) {
  WIN32_FIND_DATAW fd = FindData(u"old.txt", 1);
  fd.ftLastWriteTime = {};  // 1601
  engine.InsertMemoryFileW(u"\\", fd, [](TObject*, pFileEntry, uint32_t, void*, uint32_t&) {});
  engine.Prepare();
  auto r = RootRecords(false);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].years, 0);
}

TEST_F(LayoutTest, HeaderNeedsACurrentLayout) {
  engine.Prepare();
  AddMemoryFile(engine, u"\\", u"late.txt", 1);
  EXPECT_FALSE(BuildImageHeader(cd()));
  EXPECT_EQ(cd().isom, nullptr);
}

}  // namespace
}  // namespace kel
