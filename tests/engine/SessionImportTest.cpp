// Reading sessions back: images made by this engine and by xorriso and genisoimage, and small
// images written record by record to show how damage is handled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "check/SessionImport.h"
#include "formats/ECMA119.h"
#include "ImageFixture.h"
#include "tree/Tree.h"

namespace kel::test {
namespace {

// An image written block by block: descriptors from block 16, then directories and data.
class TinyImage {
 public:
  explicit TinyImage(uint32_t blocks = 64) : bytes_(size_t(blocks) * 2048) {}

  uint8_t* Block(uint32_t b) { return &bytes_[size_t(b) * 2048]; }
  ecma119::VolumeDescriptor& Descriptor(uint32_t b) { return *reinterpret_cast<ecma119::VolumeDescriptor*>(Block(b)); }

  // A descriptor at block `b` whose root directory is `rootBlocks` blocks at `root`.
  void AddDescriptor(uint32_t b, uint8_t type, uint8_t version, bool joliet, uint32_t root, uint32_t rootBytes) {
    auto& v = Descriptor(b);
    v.type = type;
    std::memcpy(v.standardId, "CD001", 5);
    v.version = version;
    if (joliet) std::memcpy(v.escapeSequences, "%/E", 3);
    v.volumeSpaceSize.Set(uint32_t(bytes_.size() / 2048));
    v.rootRecord.length = 34;
    v.rootRecord.extent.Set(root);
    v.rootRecord.dataLength.Set(rootBytes);
    v.rootRecord.flags = ecma119::kFlagDirectory;
  }
  void Terminate(uint32_t b) {
    Descriptor(b).type = ecma119::kTypeTerminator;
    std::memcpy(Descriptor(b).standardId, "CD001", 5);
  }
  // Appends a record to block `b` at `offset` (advanced); the identifier is given as raw bytes.
  ecma119::DirectoryRecord& Add(uint32_t b, uint32_t& offset, const std::string& id, uint32_t extent, uint32_t length,
                                uint8_t flags = 0) {
    auto& r = *reinterpret_cast<ecma119::DirectoryRecord*>(Block(b) + offset);
    r.length = uint8_t(33 + id.size() + (id.size() % 2 == 0));
    r.extent.Set(extent);
    r.dataLength.Set(length);
    r.flags = flags;
    r.date = {120, 6, 1, 12, 0, 0, 0};
    r.identifierLength = uint8_t(id.size());
    std::memcpy(Block(b) + offset + 33, id.data(), id.size());
    offset += r.length;
    return r;
  }
  // A directory's "." and ".." records.
  uint32_t Dots(uint32_t b) {
    uint32_t off = 0;
    Add(b, off, std::string(1, '\0'), b, 2048, ecma119::kFlagDirectory);
    Add(b, off, std::string(1, '\1'), b, 2048, ecma119::kFlagDirectory);
    return off;
  }
  void Save(const fs::path& path) const { WriteFile(path, std::string(bytes_.begin(), bytes_.end())); }

 private:
  std::vector<uint8_t> bytes_;
};

// A Joliet descriptor at block 16 whose root is one block at 20; the set ends at block 17.
TinyImage JolietImage() {
  TinyImage img;
  img.AddDescriptor(16, ecma119::kTypeSupplementary, 1, true, 20, 2048);
  img.Terminate(17);
  return img;
}

// The mounted tree as "path size" lines (folders end with "/"), sorted.
std::map<std::string, int64_t> Listing(const TCDFiles& cd) {
  std::map<std::string, int64_t> out;
  for (int32_t i = 0; i < cd.FileCounter; ++i) {
    pFileEntry e = cd.Files[size_t(i)];
    std::string name;
    pDirEntry parent = nullptr;
    for (pDirEntry d : cd.Dirs)
      for (pFileEntry f = d->Files; f; f = f->NextFile)
        if (f == e) parent = d;
    name = platform::WideToAnsi(GetDirPath(cd, parent)) + platform::WideToAnsi(e->LongName);
    out[e->DirRecord ? name + "/" : name] = e->DirRecord ? -1 : e->FileSize;
  }
  return out;
}

struct Mounted {
  explicit Mounted(const fs::path& image) : path(image) { ok = engine.MountISOImage(image.string()); }
  std::string Bytes(const std::string& dir, const std::string& name) {
    int64_t id = engine.FindFile(dir, name);
    if (id < 0) return "<missing>";
    std::ifstream in(path, std::ios::binary);
    in.seekg(engine.FileAddress(int32_t(id)));
    std::string s(size_t(engine.FileSize(int32_t(id))), '\0');
    in.read(s.data(), std::streamsize(s.size()));
    return s;
  }
  fs::path path;
  ROVERoderaZav engine{nullptr};
  bool ok = false;
};

// ---- Images of the peers and of this engine ---------------------------------------------------------

struct PeerImage {
  const char* name;
  const char* command;  // %s: the image, then the source folder
  bool longNames;       // Joliet or ISO 9660:1999 names
  const char* root = "";  // where the source folder's contents are
};

void PrintTo(const PeerImage& p, std::ostream* os) { *os << p.name; }

class PeerImages : public ::testing::TestWithParam<PeerImage> {};

TEST_P(PeerImages, MountGivesEveryFileWithItsBytes) {
  SKIP_WITHOUT_LINUX_READERS();
  TempDir dir;
  std::string content = Pattern(65537, 3), small = "small file\n";
  WriteFile(dir / "src/sub/deeper/data.bin", content);
  WriteFile(dir / "src/readme.txt", small);
  WriteFile(dir / "src/empty.txt", "");
  fs::path image = dir / "out.iso";
  char command[1024];
  std::snprintf(command, sizeof command, GetParam().command, image.c_str(), (dir / "src").c_str());
  ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0) << command;

  Mounted m(image);
  ASSERT_TRUE(m.ok);
  bool longNames = GetParam().longNames;
  std::string root = std::string(GetParam().root) + "\\";
  std::string sub = root + (longNames ? "sub\\deeper" : "SUB\\DEEPER");
  EXPECT_TRUE(m.Bytes(sub, longNames ? "data.bin" : "DATA.BIN") == content);
  EXPECT_TRUE(m.Bytes(root, longNames ? "readme.txt" : "README.TXT") == small);
  int64_t empty = m.engine.FindFile(root, longNames ? "empty.txt" : "EMPTY.TXT");
  ASSERT_GE(empty, 0);
  EXPECT_EQ(m.engine.FileSize(int32_t(empty)), 0);
  EXPECT_FALSE(m.engine.Compilation().Files[size_t(empty)]->Imported);
  pFileEntry data = m.engine.Compilation().Files[size_t(m.engine.FindFile(sub, "data.bin"))];
  EXPECT_TRUE(data->Imported);
  EXPECT_EQ(data->Path, nullptr);
  EXPECT_EQ(data->attributes, 0x80);
  EXPECT_EQ(m.engine.FilesCount(), *GetParam().root ? 6u : 5u);  // three files, two or three folders
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PeerImages,
    ::testing::Values(PeerImage{"xorriso", "xorriso -as mkisofs -J -o %s %s", true},
                      PeerImage{"genisoimage", "genisoimage -J -o %s %s", true},
                      PeerImage{"genisoimage_1999", "genisoimage -iso-level 4 -o %s %s", true},
                      PeerImage{"genisoimage_primary", "genisoimage -o %s %s", false},
                      PeerImage{"engine", KELBURN_CLI " mkiso -o %s %s", true, "\\src"}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine records a ";" of a long name as "_" in the Joliet tree (readers take it for the
// version separator); the import takes that tree with the names it records.
TEST(SessionImport, EngineImageGivesItsRecordedJolietNames) {
  TempDir dir;
  WriteFile(dir / "src/a;b.txt", "semicolon");
  WriteFile(dir / "src/Mixed Case Name.data", "long");
  ROVERoderaZav maker(nullptr);
  maker.ClearAll();
  maker.InsertDirW(u"\\", Wide(dir / "src"), u"*.*", true, false);
  maker.SetVolumeIDW(u"Session One");
  maker.Prepare();
  ASSERT_FALSE(BuildImage(maker, dir / "one.iso").failed);

  Mounted m(dir / "one.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.Bytes("\\", "a_b.txt"), "semicolon");
  EXPECT_EQ(m.Bytes("\\", "Mixed Case Name.data"), "long");
  EXPECT_EQ(m.engine.ComponentStatus(), stIdle);
}

TEST(SessionImport, MountOfAMissingFileAnswersFalse) {
  ROVERoderaZav engine(nullptr);
  EXPECT_FALSE(engine.MountISOImage("/nonexistent/image.iso"));
  EXPECT_EQ(engine.FilesCount(), 0u);
}

// ---- Names, times and merging ------------------------------------------------------------------------

TEST(SessionImport, IdentifierDecoding) {
  struct Case {
    std::string raw;
    TNameCoding coding;
    std::u16string name;
  } cases[] = {
      {JolietBytes(u"README.TXT;1"), TNameCoding::Joliet, u"README.TXT"},
      {JolietBytes(u"a;b.txt"), TNameCoding::Joliet, u"a;b.txt"},
      {JolietBytes(u"a;b;12"), TNameCoding::Joliet, u"a;b"},
      {JolietBytes(u"x;"), TNameCoding::Joliet, u"x"},
      {JolietBytes(u".."), TNameCoding::Joliet, u""},
      {JolietBytes(u"a/b"), TNameCoding::Joliet, u""},
      {JolietBytes(u"a\\b"), TNameCoding::Joliet, u""},
      {"README.TXT;1", TNameCoding::EightBit, u"README.TXT"},
      {"NOEXT.;1", TNameCoding::EightBit, u"NOEXT"},
      {"lower case.txt", TNameCoding::EightBit, u"lower case.txt"},
      {std::string("a\0b", 3), TNameCoding::EightBit, u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeIdentifier(reinterpret_cast<const uint8_t*>(c.raw.data()), c.raw.size(), c.coding), c.name)
        << c.raw;
}

TEST(SessionImport, VolumeLabels) {
  TSessionVolume v;
  std::string joliet = JolietBytes(u"A Label That Is Too Long;1");
  std::memcpy(v.volumeId, joliet.data(), 32);
  v.coding = TNameCoding::Joliet;
  EXPECT_EQ(VolumeLabelOf(v), u"A Label That Is");  // 16 characters at the most, no trailing blank
  std::memset(v.volumeId, 0, 32);
  std::memcpy(v.volumeId, JolietBytes(u"Short;1").data(), 14);
  EXPECT_EQ(VolumeLabelOf(v), u"Short");
  std::memset(v.volumeId, ' ', 32);
  std::memcpy(v.volumeId, "PRIMARY_ONLY", 12);
  v.coding = TNameCoding::EightBit;
  EXPECT_EQ(VolumeLabelOf(v), u"PRIMARY_ONLY");
}

TEST(SessionImport, JolietWinsOverPrimaryAndEnhancedIsReadWithEightBitNames) {
  TempDir dir;
  for (bool enhanced : {false, true}) {
    TinyImage img;
    img.AddDescriptor(16, ecma119::kTypePrimary, 1, false, 20, 2048);
    img.AddDescriptor(17, ecma119::kTypeSupplementary, enhanced ? 2 : 1, !enhanced, 21, 2048);
    img.Terminate(18);
    uint32_t off = img.Dots(20);
    img.Add(20, off, "PRIMARY.TXT;1", 30, 5);
    off = img.Dots(21);
    img.Add(21, off, enhanced ? "enhanced name.txt" : JolietBytes(u"joliet name.txt;1"), 30, 5);
    img.Save(dir / "img.iso");
    for (bool v1999 : {false, true}) {
      Mounted m(dir / "img.iso");
      m.engine.SetISO9660v1999FS(v1999);
      m.engine.ClearAll();
      ASSERT_TRUE(m.engine.MountISOImage((dir / "img.iso").string()));
      EXPECT_GE(m.engine.FindFile("\\", enhanced ? "enhanced name.txt" : "joliet name.txt"), 0) << enhanced << v1999;
      EXPECT_EQ(m.engine.FilesCount(), 1u);
    }
  }
}

TEST(SessionImport, TimeStampsUseTheirOwnOffset) {
  TempDir dir;
  TinyImage img = JolietImage();
  uint32_t off = img.Dots(20);
  img.Add(20, off, JolietBytes(u"east"), 30, 1).date = {120, 6, 1, 12, 0, 0, 8};   // 12:00 at GMT+2
  img.Add(20, off, JolietBytes(u"west"), 31, 1).date = {120, 6, 1, 12, 0, 0, -20};  // 12:00 at GMT-5
  img.Save(dir / "t.iso");
  Mounted m(dir / "t.iso");
  ASSERT_TRUE(m.ok);
  auto expected = [](uint16_t utcHour) {
    SYSTEMTIME st;
    st.wYear = 2020, st.wMonth = 6, st.wDay = 1, st.wHour = utcHour;
    return platform::FileTimeToSystemTime(platform::FileTimeToLocalFileTime(platform::SystemTimeToFileTime(st)));
  };
  for (auto [name, hour] : {std::pair{"east", 10}, std::pair{"west", 17}}) {
    const SYSTEMTIME& t = m.engine.Compilation().Files[size_t(m.engine.FindFile("\\", name))]->Time;
    SYSTEMTIME want = expected(uint16_t(hour));
    EXPECT_EQ(std::tie(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute),
              std::tie(want.wYear, want.wMonth, want.wDay, want.wHour, want.wMinute))
        << name;
  }
}

TEST(SessionImport, ExistingEntriesStayUnlessReplaceFile) {
  TempDir dir;
  TinyImage img = JolietImage();
  uint32_t off = img.Dots(20);
  img.Add(20, off, JolietBytes(u"same.txt;1"), 30, 100);
  img.Save(dir / "s.iso");
  WriteFile(dir / "same.txt", "local");
  for (bool replace : {false, true}) {
    ROVERoderaZav engine(nullptr);
    engine.ClearAll();
    engine.SetReplaceFile(replace);
    engine.InsertFileW(u"\\", Wide(dir / "same.txt"));
    ASSERT_TRUE(engine.MountISOImage((dir / "s.iso").string()));
    ASSERT_EQ(engine.FilesCount(), 1u);
    pFileEntry e = engine.Compilation().Files[0];
    EXPECT_EQ(e->Imported, replace);
    EXPECT_EQ(e->FileSize, replace ? 100 : 5);
    EXPECT_EQ(e->Address, replace ? 30u : 0u);
  }
}

TEST(SessionImport, AHandlerThatSkipsAFolderSkipsItsContents) {
  TempDir dir;
  TinyImage img = JolietImage();
  uint32_t off = img.Dots(20);
  img.Add(20, off, JolietBytes(u"skipme"), 21, 2048, ecma119::kFlagDirectory);
  img.Add(20, off, JolietBytes(u"keep.txt"), 30, 10);
  off = img.Dots(21);
  img.Add(21, off, JolietBytes(u"inside.txt"), 31, 10);
  img.Save(dir / "h.iso");
  ROVERoderaZav engine(nullptr);
  std::vector<std::u16string> seen;
  engine.SetOnAddFile([&](TObject*, const char16_t*, WIN32_FIND_DATAW& fd, bool& skip) {
    seen.push_back(fd.cFileName);
    skip = std::u16string(fd.cFileName) == u"skipme";
  });
  ASSERT_TRUE(engine.MountISOImage((dir / "h.iso").string()));
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"skipme", u"keep.txt"}));
  EXPECT_EQ(engine.FilesCount(), 1u);
}

// ---- Multi-extent files ------------------------------------------------------------------------------

TEST(SessionImport, MultiExtentRecordsJoinWhenContiguous) {
  TempDir dir;
  for (bool gap : {false, true}) {
    TinyImage img = JolietImage();
    uint32_t off = img.Dots(20);
    img.Add(20, off, JolietBytes(u"big"), 30, 4096, ecma119::kFlagMultiExtent);
    img.Add(20, off, JolietBytes(u"big"), gap ? 33 : 32, 4096, ecma119::kFlagMultiExtent);
    img.Add(20, off, JolietBytes(u"big"), gap ? 35 : 34, 100);
    img.Add(20, off, JolietBytes(u"after"), 40, 1);
    img.Save(dir / "m.iso");
    Mounted m(dir / "m.iso");
    ASSERT_TRUE(m.ok);
    int64_t big = m.engine.FindFile("\\", "big");
    EXPECT_GE(m.engine.FindFile("\\", "after"), 0);
    if (gap) {
      EXPECT_EQ(big, -1);  // never cut to its first extent
      EXPECT_EQ(m.engine.ErrorStringW(), u"Error opening file \\'big\\'");
    } else {
      ASSERT_GE(big, 0);
      EXPECT_EQ(m.engine.FileSize(int32_t(big)), 8292);
      EXPECT_EQ(m.engine.FileAddress(int32_t(big)), 30 * 2048);
      EXPECT_EQ(m.engine.ErrorNumber(), 0u);
    }
  }
}

// ---- Damage ------------------------------------------------------------------------------------------

struct Damage {
  const char* name;
  void (*apply)(TinyImage& img);
  std::map<std::string, int64_t> expected;
};

// Root at 20 with "ok.txt" (block 40), folder "sub" at 21 holding "in.txt" (block 41).
TinyImage Healthy() {
  TinyImage img = JolietImage();
  uint32_t off = img.Dots(20);
  img.Add(20, off, JolietBytes(u"ok.txt"), 40, 10);
  img.Add(20, off, JolietBytes(u"sub"), 21, 2048, ecma119::kFlagDirectory);
  off = img.Dots(21);
  img.Add(21, off, JolietBytes(u"in.txt"), 41, 10);
  return img;
}

ecma119::DirectoryRecord& RecordAt(TinyImage& img, uint32_t block, int index) {
  uint32_t off = 0;
  for (int i = 0; i < index; ++i) off += img.Block(block)[off];
  return *reinterpret_cast<ecma119::DirectoryRecord*>(img.Block(block) + off);
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, ImportKeepsWhatIsSound) {
  TempDir dir;
  TinyImage img = Healthy();
  GetParam().apply(img);
  img.Save(dir / "d.iso");
  Mounted m(dir / "d.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(Listing(m.engine.Compilation()), GetParam().expected);
}

const std::map<std::string, int64_t> kAll = {{"\\ok.txt", 10}, {"\\sub/", -1}, {"\\sub\\in.txt", 10}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        Damage{"healthy", [](TinyImage&) {}, kAll},
        Damage{"cycle_to_root", [](TinyImage& img) { RecordAt(img, 20, 3).extent.Set(20); },
               {{"\\ok.txt", 10}, {"\\sub/", -1}}},
        Damage{"cycle_to_itself",
               [](TinyImage& img) {
                 uint32_t off = 0;
                 while (img.Block(21)[off]) off += img.Block(21)[off];
                 img.Add(21, off, JolietBytes(u"loop"), 21, 2048, ecma119::kFlagDirectory);
               },
               {{"\\ok.txt", 10}, {"\\sub/", -1}, {"\\sub\\in.txt", 10}, {"\\sub\\loop/", -1}}},
        Damage{"huge_directory_length", [](TinyImage& img) { img.Descriptor(16).rootRecord.dataLength.Set(0xFFFFFFFF); },
               kAll},
        Damage{"record_crosses_the_block_end",
               [](TinyImage& img) {
                 uint32_t off = 0;
                 while (img.Block(20)[off]) off += img.Block(20)[off];
                 while (off < 1900) img.Add(20, off, std::string(1, '\0'), 20, 2048);  // skipped like "."
                 uint32_t at = off;
                 img.Add(20, off, JolietBytes(u"cross"), 40, 1).length = uint8_t(2048 - at + 10);
               },
               kAll},
        Damage{"file_extent_beyond_the_image", [](TinyImage& img) { RecordAt(img, 20, 2).extent.Set(64); },
               {{"\\sub/", -1}, {"\\sub\\in.txt", 10}}},
        Damage{"file_length_beyond_the_image", [](TinyImage& img) { RecordAt(img, 20, 2).dataLength.Set(0xFFFFFFFF); },
               {{"\\sub/", -1}, {"\\sub\\in.txt", 10}}},
        Damage{"directory_extent_beyond_the_image", [](TinyImage& img) { RecordAt(img, 20, 3).extent.Set(0x7FFFFFFF); },
               {{"\\ok.txt", 10}, {"\\sub/", -1}}},
        Damage{"identifier_longer_than_its_record",
               [](TinyImage& img) { RecordAt(img, 20, 2).identifierLength = 200; }, {}},
        Damage{"record_shorter_than_its_header", [](TinyImage& img) { RecordAt(img, 20, 2).length = 20; }, {}},
        Damage{"root_beyond_the_image", [](TinyImage& img) { img.Descriptor(16).rootRecord.extent.Set(1000); }, {}},
        Damage{"no_descriptor", [](TinyImage& img) { img.Descriptor(16).standardId[0] = 'X'; }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionImport, DirectoriesLargerThan64KiBAreReadWhole) {
  TempDir dir;
  constexpr uint32_t kDirBlocks = 40;
  TinyImage img(100);
  img.AddDescriptor(16, ecma119::kTypeSupplementary, 1, true, 20, kDirBlocks * 2048);
  img.Terminate(17);
  int files = 0;
  for (uint32_t b = 20; b < 20 + kDirBlocks; ++b) {
    uint32_t off = b == 20 ? img.Dots(b) : 0;
    for (int i = 0; i < 20; ++i) img.Add(b, off, JolietBytes(u"file" + platform::AnsiToWide(std::to_string(files++))), 90, 1);
  }
  img.Save(dir / "big.iso");
  Mounted m(dir / "big.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.engine.FilesCount(), uint32_t(files));
  EXPECT_GE(m.engine.FindFile("\\", "file799"), 0);
}

TEST(SessionImport, DepthIsBounded) {
  TempDir dir;
  constexpr uint32_t kLevels = 300;
  TinyImage img(20 + kLevels + 1);
  img.AddDescriptor(16, ecma119::kTypeSupplementary, 1, true, 20, 2048);
  img.Terminate(17);
  for (uint32_t b = 20; b < 20 + kLevels; ++b) {
    uint32_t off = img.Dots(b);
    img.Add(b, off, JolietBytes(u"d"), b + 1, 2048, ecma119::kFlagDirectory);
  }
  img.Save(dir / "deep.iso");
  Mounted m(dir / "deep.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.engine.DirsCount(), 101u);  // the root and 100 levels
}

}  // namespace
}  // namespace kel::test
