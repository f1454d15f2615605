// Reading sessions back: images made by this engine and by xorriso and genisoimage, and small
// images written record by record to show how damage is handled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "check/SessionImport.h"
#include "formats/ECMA119.h"
#include "CliSupport.h"
#include "ImageFixture.h"
#include "tree/Tree.h"

namespace kel::test {
namespace {

// An image written block by block: descriptors from block 16, then directories and data.
class TinyImage {
 public:
  // The vector starts zeroed, and the images rely on that: a record length of 0 ends the records
  // of a block, and each descriptor field that is not set reads as 0.
  explicit TinyImage(uint32_t blocks = 64) : bytes_(size_t(blocks) * 2048) {}

  // There is no range check, so `b` has to stay below the block count given to the constructor.
  // The storage is not resized afterwards, so pointers and record references into it stay valid
  // while the image is being built.
  uint8_t* Block(uint32_t b) { return &bytes_[size_t(b) * 2048]; }
  ecma119::VolumeDescriptor& Descriptor(uint32_t b) { return *reinterpret_cast<ecma119::VolumeDescriptor*>(Block(b)); }

  // A descriptor at block `b` whose root directory is `rootBlocks` blocks at `root`.
  void AddDescriptor(uint32_t b, uint8_t type, uint8_t version, bool joliet, uint32_t root, uint32_t rootBytes) {
    // The volume size is the whole image, 64 blocks by default, which is where the "ends at block
    // 64" in the expected damage messages comes from.
    auto& v = Descriptor(b);
    v.type = type;
    std::memcpy(v.standardId, "CD001", 5);
    v.version = version;
    // This escape sequence is what marks a supplementary descriptor as Joliet, with two-byte
    // names. Without it, and with version 2, the same descriptor type stands for the ISO 9660:1999
    // tree.
    if (joliet) std::memcpy(v.escapeSequences, "%/E", 3);
    v.volumeSpaceSize.Set(uint32_t(bytes_.size() / 2048));
    // 33 header bytes plus the root's one-byte identifier, which is 0 and therefore already in
    // place.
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
                                uint8_t flags = 0, const std::string& systemUse = "") {
    // The record is written straight into the block, and neither its end nor the block's is
    // checked. Callers stay inside 2048 bytes or move on to another block themselves.
    auto& r = *reinterpret_cast<ecma119::DirectoryRecord*>(Block(b) + offset);
    // A pad byte follows an identifier of even length, so that the system use area starts at an
    // even offset. "ok.txt" in Joliet is 12 bytes, giving 33 + 12 + 1 = 46; "FILE.;1" is 7 bytes
    // and needs no pad, giving 40.
    size_t idEnd = 33 + id.size() + (id.size() % 2 == 0);
    r.length = uint8_t(idEnd + systemUse.size());
    std::memcpy(Block(b) + offset + idEnd, systemUse.data(), systemUse.size());
    r.extent.Set(extent);
    r.dataLength.Set(length);
    r.flags = flags;
    // The year counts from 1900, so this is 1 June 2020, 12:00:00; the last field is the offset
    // from GMT in quarter hours. Tests that check times overwrite it or expect another source to
    // win over it.
    r.date = {120, 6, 1, 12, 0, 0, 0};
    r.identifierLength = uint8_t(id.size());
    std::memcpy(Block(b) + offset + 33, id.data(), id.size());
    // The offset moves on by the length written here. A caller that changes `length` through the
    // returned reference therefore damages the record without shifting where the next one goes.
    offset += r.length;
    return r;
  }
  // A directory's "." and ".." records (the first with `systemUse`).
  uint32_t Dots(uint32_t b, const std::string& systemUse = "") {
    // Both records point at `b` itself with one block of length, whatever the real parent or size
    // is. Without system use bytes each takes 34 bytes, so the first real record starts at byte
    // 68, the offset named in several damage messages.
    uint32_t off = 0;
    Add(b, off, std::string(1, '\0'), b, 2048, ecma119::kFlagDirectory, systemUse);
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
  // The map gives a fixed order, so a whole tree can be compared with one literal. Folders carry
  // -1 in place of a size, which keeps them apart from empty files.
  std::map<std::string, int64_t> out;
  for (int32_t i = 0; i < cd.FileCounter; ++i) {
    pFileEntry e = cd.Files[size_t(i)];
    std::string name;
    pDirEntry parent = nullptr;
    // The parent is found by searching the file list of every folder for this entry. Folders have
    // an entry in their parent's list too, so the same search serves them.
    for (pDirEntry d : cd.Dirs)
      for (pFileEntry f = d->Files; f; f = f->NextFile)
        if (f == e) parent = d;
    name = platform::WideToAnsi(GetDirPath(cd, parent)) + platform::WideToAnsi(e->LongName);
    out[e->DirRecord ? name + "/" : name] = e->DirRecord ? -1 : e->FileSize;
  }
  return out;
}

struct Mounted {
  // The mount runs in the constructor body, after all members are initialised, so its result
  // replaces the default `false` of `ok`. Tests that need a handler or an option set before
  // mounting use an engine of their own.
  explicit Mounted(const fs::path& image) : path(image) { ok = engine.MountISOImage(image.string()); }
  // Reads the bytes from the image file itself, at the address and size the engine reports, so a
  // wrong extent shows up as wrong content. A name that is not found gives a marker text, which
  // makes the comparison fail instead of reading from a bad index.
  std::string Bytes(const std::string& dir, const std::string& name) {
    int64_t id = engine.FindFile(dir, name);
    if (id < 0) return "<missing>";
    std::ifstream in(path, std::ios::binary);
    in.seekg(engine.FileAddress(int32_t(id)));
    // The string is filled with zeros beforehand, so a read that comes up short leaves zeros at
    // the end and differs from the expected content.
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
  // Needed because the engine's own tool stores the source folder itself, while the other writers
  // store only its contents at the root.
  const char* root = "";  // where the source folder's contents are
};

// GoogleTest finds this overload through the parameter's namespace and prints the name; without it
// a failure would show the struct as raw bytes.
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
  // The writer has to exit with 0, and its output is thrown away; a failure prints the command so
  // that it can be run by hand.
  ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0) << command;

  Mounted m(image);
  ASSERT_TRUE(m.ok);
  bool longNames = GetParam().longNames;
  // For the other writers this gives "\" and for the engine "\src\", so `sub` becomes
  // "\sub\deeper" or "\src\sub\deeper". The image with only a primary tree holds upper-case names
  // instead.
  std::string root = std::string(GetParam().root) + "\\";
  std::string sub = root + (longNames ? "sub\\deeper" : "SUB\\DEEPER");
  EXPECT_TRUE(m.Bytes(sub, longNames ? "data.bin" : "DATA.BIN") == content);
  EXPECT_TRUE(m.Bytes(root, longNames ? "readme.txt" : "README.TXT") == small);
  int64_t empty = m.engine.FindFile(root, longNames ? "empty.txt" : "EMPTY.TXT");
  ASSERT_GE(empty, 0);
  EXPECT_EQ(m.engine.FileSize(int32_t(empty)), 0);
  // An empty file has no bytes in the image to refer to, so it is expected as an entry of size 0
  // that does not count as imported.
  EXPECT_FALSE(m.engine.Compilation().Files[size_t(empty)]->Imported);
  // The lower-case name is used for every writer, including the one that records DATA.BIN, so this
  // lookup also depends on FindFile ignoring case.
  pFileEntry data = m.engine.Compilation().Files[size_t(m.engine.FindFile(sub, "data.bin"))];
  EXPECT_TRUE(data->Imported);
  // An imported entry has no source path on the local disk, since its data stays in the image.
  EXPECT_EQ(data->Path, nullptr);
  EXPECT_EQ(data->attributes, 0x80);
  // The count covers folders as well: data.bin, readme.txt, empty.txt, sub and deeper make five,
  // and a non-empty root adds "src".
  EXPECT_EQ(m.engine.FilesCount(), *GetParam().root ? 6u : 5u);  // three files, two or three folders
}

// The writers cover the kinds of tree an import may choose: Joliet from the first two, ISO
// 9660:1999 from level 4, a primary tree alone, and an image from the engine's command line tool.
// The case names become test names, so they keep to letters, digits and underscores.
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
  // The folder's contents go straight to the root, which is why the files are looked up at "\"
  // below. Prepare has to follow the last change to the compilation and come before BuildImage.
  maker.InsertDirW(u"\\", Wide(dir / "src"), u"*.*", true, false);
  maker.SetVolumeIDW(u"Session One");
  maker.Prepare();
  ASSERT_FALSE(BuildImage(maker, dir / "one.iso").failed);

  Mounted m(dir / "one.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.Bytes("\\", "a_b.txt"), "semicolon");
  EXPECT_EQ(m.Bytes("\\", "Mixed Case Name.data"), "long");
  // Mounting must leave the engine idle again, ready for the next operation.
  EXPECT_EQ(m.engine.ComponentStatus(), stIdle);
}

// A failed open has to leave the compilation empty as well as answer false, so no half-made
// entries remain.
TEST(SessionImport, MountOfAMissingFileAnswersFalse) {
  ROVERoderaZav engine(nullptr);
  EXPECT_FALSE(engine.MountISOImage("/nonexistent/image.iso"));
  EXPECT_EQ(engine.FilesCount(), 0u);
}

// ---- Names, times and merging ------------------------------------------------------------------------

TEST(SessionImport, IdentifierDecoding) {
  // The raw bytes go in as they stand on the disc: big-endian 16-bit units for Joliet, single
  // bytes otherwise. A tail from the last ";" on is a version only when nothing or digits follow
  // it, so "a;b;12" becomes "a;b" but "a;b.txt" stays whole. In the 8-bit case "NOEXT.;1" also
  // loses the dot left at its end. An empty result means the name is refused, as for "..", for
  // either slash, or for a NUL inside.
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
  // The text is 26 characters, or 52 bytes, and only the first 32 bytes fit the field. That leaves
  // "A Label That Is " with a blank as its sixteenth character; the blank is trimmed, and the
  // version has been cut away before it could matter.
  std::string joliet = JolietBytes(u"A Label That Is Too Long;1");
  std::memcpy(v.volumeId, joliet.data(), 32);
  v.coding = TNameCoding::Joliet;
  EXPECT_EQ(VolumeLabelOf(v), u"A Label That Is");  // 16 characters at the most, no trailing blank
  // Here the rest of the field is zeros. The 14 bytes are the seven characters of "Short;1", so
  // the label has to end at the padding and then lose its version.
  std::memset(v.volumeId, 0, 32);
  std::memcpy(v.volumeId, JolietBytes(u"Short;1").data(), 14);
  EXPECT_EQ(VolumeLabelOf(v), u"Short");
  // 8-bit labels are padded with blanks, not zeros, and those must not become part of the label.
  std::memset(v.volumeId, ' ', 32);
  std::memcpy(v.volumeId, "PRIMARY_ONLY", 12);
  v.coding = TNameCoding::EightBit;
  EXPECT_EQ(VolumeLabelOf(v), u"PRIMARY_ONLY");
}

TEST(SessionImport, JolietWinsOverPrimaryAndEnhancedIsReadWithEightBitNames) {
  TempDir dir;
  // Both descriptors are present in each round, and each has its own root block with a differently
  // named file. The name that turns up therefore tells which tree was read.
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
    // SetISO9660v1999FS is tried both ways with the same expectation: the choice between the trees
    // must follow the image, not this setting of the engine.
    for (bool v1999 : {false, true}) {
      Mounted m(dir / "img.iso");
      m.engine.SetISO9660v1999FS(v1999);
      // The constructor of `m` has already mounted the image once. The compilation is emptied
      // before the second mount, so the count of 1 below also shows that nothing is left from the
      // first mount and that just one tree came in.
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
  // The offset counts quarter hours: 8 × 15 minutes is two hours ahead, so 12:00 is 10:00 UTC. For
  // the next record, -20 × 15 minutes is five hours behind, which gives 17:00 UTC.
  img.Add(20, off, JolietBytes(u"east"), 30, 1).date = {120, 6, 1, 12, 0, 0, 8};   // 12:00 at GMT+2
  img.Add(20, off, JolietBytes(u"west"), 31, 1).date = {120, 6, 1, 12, 0, 0, -20};  // 12:00 at GMT-5
  img.Save(dir / "t.iso");
  Mounted m(dir / "t.iso");
  ASSERT_TRUE(m.ok);
  // The expected value passes through the same conversion from UTC to local time as an imported
  // stamp, so the test holds in whatever time zone the machine uses.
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
  // Both rounds must end with one entry, since "same.txt;1" loses its version and meets the local
  // name. Without replacement the local file stays, with the 5 bytes of "local" and address 0;
  // with it the entry becomes the imported one, 100 bytes at block 30.
  for (bool replace : {false, true}) {
    ROVERoderaZav engine(nullptr);
    engine.ClearAll();
    engine.SetReplaceFile(replace);
    // The local file has to be in the compilation before the mount, because the rule is about what
    // the import finds already there.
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
  // The handler is set before the mount, as it is called while the tree is imported. It records
  // each name it is offered before deciding, so the list shows skipped entries too.
  engine.SetOnAddFile([&](TObject*, const char16_t*, WIN32_FIND_DATAW& fd, bool& skip) {
    seen.push_back(fd.cFileName);
    skip = std::u16string(fd.cFileName) == u"skipme";
  });
  ASSERT_TRUE(engine.MountISOImage((dir / "h.iso").string()));
  // "inside.txt" must not even be offered: skipping a folder ends the walk below it, while its
  // sibling "keep.txt" is still handled.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"skipme", u"keep.txt"}));
  EXPECT_EQ(engine.FilesCount(), 1u);
}

// ---- Multi-extent files ------------------------------------------------------------------------------

TEST(SessionImport, MultiExtentRecordsJoinWhenContiguous) {
  TempDir dir;
  for (bool gap : {false, true}) {
    TinyImage img = JolietImage();
    uint32_t off = img.Dots(20);
    // Each extent but the last carries the multi-extent flag, and 4096 bytes take two blocks.
    // Without a gap the extents start at 30, 32 and 34, so each begins where the one before it
    // ends. With a gap the second starts at 33 and the third still follows it directly, so one
    // break is enough to refuse the file.
    img.Add(20, off, JolietBytes(u"big"), 30, 4096, ecma119::kFlagMultiExtent);
    img.Add(20, off, JolietBytes(u"big"), gap ? 33 : 32, 4096, ecma119::kFlagMultiExtent);
    img.Add(20, off, JolietBytes(u"big"), gap ? 35 : 34, 100);
    img.Add(20, off, JolietBytes(u"after"), 40, 1);
    img.Save(dir / "m.iso");
    Mounted m(dir / "m.iso");
    ASSERT_TRUE(m.ok);
    int64_t big = m.engine.FindFile("\\", "big");
    // The record behind the group must survive in both rounds, so a refused file may not take the
    // next one with it.
    EXPECT_GE(m.engine.FindFile("\\", "after"), 0);
    if (gap) {
      EXPECT_EQ(big, -1);  // never cut to its first extent
      EXPECT_EQ(m.engine.ErrorStringW(), u"Error opening file \\'big\\'");
    } else {
      ASSERT_GE(big, 0);
      // 4096 + 4096 + 100 bytes, joined into one entry that starts at the first extent.
      EXPECT_EQ(m.engine.FileSize(int32_t(big)), 8292);
      EXPECT_EQ(m.engine.FileAddress(int32_t(big)), 30 * 2048);
      EXPECT_EQ(m.engine.ErrorNumber(), 0u);
    }
  }
}

// ---- Damage ------------------------------------------------------------------------------------------

struct Damage {
  const char* name;
  // A plain function pointer, so the lambdas of the cases cannot capture anything; they get all
  // they need from the healthy image.
  void (*apply)(TinyImage& img);
  // The complete listing after the import, not just the damaged part, so an entry that is lost or
  // invented also fails the test.
  std::map<std::string, int64_t> expected;
  const char* reported = nullptr;  // the first thing the import damage names, when anything
};

// Root at 20 with "ok.txt" (block 40), folder "sub" at 21 holding "in.txt" (block 41).
TinyImage Healthy() {
  // With the two dot records in front, the records of block 20 have the indexes 2 for "ok.txt" and
  // 3 for "sub"; the damage cases address them by these numbers.
  TinyImage img = JolietImage();
  uint32_t off = img.Dots(20);
  img.Add(20, off, JolietBytes(u"ok.txt"), 40, 10);
  img.Add(20, off, JolietBytes(u"sub"), 21, 2048, ecma119::kFlagDirectory);
  off = img.Dots(21);
  img.Add(21, off, JolietBytes(u"in.txt"), 41, 10);
  return img;
}

// Steps over `index` records by their length bytes, so the lengths in front of the wanted record
// must still be sound. Index 2 in the healthy root is at byte 68, and index 3 at 68 + 46 = 114.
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
  // Damage does not make the mount fail, not even when no descriptor is readable; it is told
  // through the damage list instead.
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(Listing(m.engine.Compilation()), GetParam().expected);
  const auto& damage = m.engine.ImportDamage();
  if (!GetParam().reported) {
    // The streamed text is only evaluated when the expectation fails, so `damage[0]` is not
    // touched while the list is empty.
    EXPECT_TRUE(damage.empty()) << platform::WideToAnsi(damage[0]);
    return;
  }
  ASSERT_FALSE(damage.empty());
  // Only the first message is compared, as one piece of damage may lead to further ones.
  EXPECT_EQ(platform::WideToAnsi(damage[0]), GetParam().reported);
}

// The listing of the undamaged image, for cases where the damage must cost none of the entries.
const std::map<std::string, int64_t> kAll = {{"\\ok.txt", 10}, {"\\sub/", -1}, {"\\sub\\in.txt", 10}};

// A damaged record drops the rest of its block, so a bad "ok.txt" also takes "sub" along and the
// listing is empty. A file with a bad extent costs only itself, and a folder that cannot be read
// stays as an empty one. With the huge root length the listing still must not gain "in.txt" at the
// root, although block 21 directly follows the root's block. A length of 0xFFFFFFFF bytes rounds
// up to 2097152 blocks, the number in that message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        Damage{"healthy", [](TinyImage&) {}, kAll},
        Damage{"cycle_to_root", [](TinyImage& img) { RecordAt(img, 20, 3).extent.Set(20); },
               {{"\\ok.txt", 10}, {"\\sub/", -1}},
               "/sub/: the folder's block 20 belongs to a folder read before (a loop)"},
        Damage{"cycle_to_itself",
               [](TinyImage& img) {
                 // Finds the first free byte by following the record lengths until a zero, which
                 // works because the unused part of a block is zero.
                 uint32_t off = 0;
                 while (img.Block(21)[off]) off += img.Block(21)[off];
                 // The new folder points at the block that holds it. Everything read before the
                 // loop is noticed must stay, and the folder itself is kept without contents.
                 img.Add(21, off, JolietBytes(u"loop"), 21, 2048, ecma119::kFlagDirectory);
               },
               {{"\\ok.txt", 10}, {"\\sub/", -1}, {"\\sub\\in.txt", 10}, {"\\sub\\loop/", -1}},
               "/sub/loop/: the folder's block 21 belongs to a folder read before (a loop)"},
        Damage{"huge_directory_length", [](TinyImage& img) { img.Descriptor(16).rootRecord.dataLength.Set(0xFFFFFFFF); },
               kAll, "/: the folder runs past the end of the volume (block 64)"},
        Damage{"record_crosses_the_block_end",
               [](TinyImage& img) {
                 // The healthy records end at byte 154. Fillers of 34 bytes are added while the
                 // offset is below 1900, and 52 of them bring it to 154 + 52 × 34 = 1922, the byte
                 // named in the message.
                 uint32_t off = 0;
                 while (img.Block(20)[off]) off += img.Block(20)[off];
                 while (off < 1900) img.Add(20, off, std::string(1, '\0'), 20, 2048);  // skipped like "."
                 // Add moves `off` past the new record, so its start is saved for the length
                 // computed below.
                 uint32_t at = off;
                 // The record itself takes 44 bytes and fits the block; only its length byte is
                 // changed, to 2048 - 1922 + 10 = 136, so it claims to end ten bytes past the
                 // block.
                 img.Add(20, off, JolietBytes(u"cross"), 40, 1).length = uint8_t(2048 - at + 10);
               },
               kAll, "/: the record at byte 1922 of block 20 is damaged; the rest of that block is not read"},
        Damage{"file_extent_beyond_the_image", [](TinyImage& img) { RecordAt(img, 20, 2).extent.Set(64); },
               {{"\\sub/", -1}, {"\\sub\\in.txt", 10}},
               "/ok.txt: its data (block 64, 1 blocks) lies outside the volume, which ends at block 64"},
        Damage{"file_length_beyond_the_image", [](TinyImage& img) { RecordAt(img, 20, 2).dataLength.Set(0xFFFFFFFF); },
               {{"\\sub/", -1}, {"\\sub\\in.txt", 10}},
               "/ok.txt: its data (block 40, 2097152 blocks) lies outside the volume, which ends at block 64"},
        Damage{"directory_extent_beyond_the_image", [](TinyImage& img) { RecordAt(img, 20, 3).extent.Set(0x7FFFFFFF); },
               {{"\\ok.txt", 10}, {"\\sub/", -1}},
               "/sub/: the folder's extent (block 2147483647) lies outside the volume, which ends at block 64"},
        Damage{"identifier_longer_than_its_record",
               [](TinyImage& img) { RecordAt(img, 20, 2).identifierLength = 200; }, {},
               "/: the record at byte 68 of block 20 is damaged; the rest of that block is not read"},
        Damage{"record_shorter_than_its_header", [](TinyImage& img) { RecordAt(img, 20, 2).length = 20; }, {},
               "/: the record at byte 68 of block 20 is damaged; the rest of that block is not read"},
        Damage{"folder_without_its_dot_record", [](TinyImage& img) { RecordAt(img, 20, 3).extent.Set(30); },
               {{"\\ok.txt", 10}, {"\\sub/", -1}},
               "/sub/: the folder's extent (block 30) does not start with its \".\" record"},
        Damage{"root_without_its_dot_record", [](TinyImage& img) { img.Descriptor(16).rootRecord.extent.Set(40); }, {},
               "/: the folder's extent (block 40) does not start with its \".\" record"},
        Damage{"root_beyond_the_image", [](TinyImage& img) { img.Descriptor(16).rootRecord.extent.Set(1000); }, {},
               "/: the folder's extent (block 1000) lies outside the volume, which ends at block 64"},
        Damage{"no_descriptor", [](TinyImage& img) { img.Descriptor(16).standardId[0] = 'X'; }, {},
               "the image's volume descriptors: none is readable"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Rock Ridge fields written entry by entry ---------------------------------------------------------

std::string Both32(uint32_t v) {
  // ISO 9660 stores such numbers twice, little-endian and then big-endian. Each round places one
  // byte at both ends, so 1000 (0x3E8) becomes E8 03 00 00 00 00 03 E8.
  std::string s(8, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = s[size_t(7 - i)] = char(v >> (8 * i));
  return s;
}
// The length byte counts the four header bytes along with the body, and the byte after it is the
// entry's version, 1.
std::string Entry(const char* sig, const std::string& body) {
  return std::string(sig, 2) + char(4 + body.size()) + '\1' + body;
}
// The two check bytes are followed by the number of bytes to skip in each system use area, here 0.
// The size is given explicitly because the text contains a zero byte.
std::string SP() { return Entry("SP", std::string("\xBE\xEF\0", 3)); }
// The four leading bytes are the length of the identifier (10), of the description and of the
// source (both 0), and the extension's version. The identifier follows them.
std::string ER() { return Entry("ER", std::string("\x0A\0\0\1", 4) + "RRIP_1991A"); }
// Flag 1 says that the name goes on in the next NM entry.
std::string NM(const std::string& name, uint8_t flags = 0) { return Entry("NM", std::string(1, char(flags)) + name); }
// Mode, link count, user 1000, group 100 and, in the longer form, a serial number. With the header
// that makes 44 bytes, or 36 without the serial; the continuation lengths in the cases count on
// 44.
std::string PX(uint32_t mode, bool withSerial = true) {
  return Entry("PX", Both32(mode) + Both32(1) + Both32(1000) + Both32(100) + (withSerial ? Both32(7) : ""));
}
// Points to more entries elsewhere: the block, the byte offset inside it and the number of bytes
// to read there.
std::string CE(uint32_t block, uint32_t offset, uint32_t length) {
  return Entry("CE", Both32(block) + Both32(offset) + Both32(length));
}
// Flag 1 says that the link target goes on in the next SL entry.
std::string SL(const std::string& components, uint8_t flags = 0) { return Entry("SL", std::string(1, char(flags)) + components); }
// Flag 1 joins the text with that of the next component, 2 stands for ".", 4 for ".." and 8 for
// the root. The last three carry no text of their own.
std::string Component(uint8_t flags, const std::string& text = "") { return std::string(1, char(flags)) + char(text.size()) + text; }
// TF with a modification time in the 17-digit form.
std::string TF(const char* digits) { return Entry("TF", std::string("\x82") + digits + '\0'); }

// A primary descriptor at 16 whose root (block 20) starts SUSP with `rootFields`; `off` is where
// the root's next record goes.
TinyImage RockImage(const std::string& rootFields, uint32_t& off) {
  TinyImage img;
  img.AddDescriptor(16, ecma119::kTypePrimary, 1, false, 20, 2048);
  img.Terminate(17);
  // The fields go into the root's "." record, because that is where a reader looks for SP before
  // it trusts system use entries elsewhere.
  off = img.Dots(20, rootFields);
  return img;
}

struct RockCase {
  const char* name;
  std::string rootFields;
  std::string identifier;
  std::string fields;
  std::string continuation;  // put at byte 100 of block 30
  // An empty name means that the entry must be left out altogether.
  std::string expectedName;
  // Zero means that no POSIX data is expected on the entry, so neither owner nor link target is
  // checked.
  uint32_t expectedMode;
  std::string expectedTarget;
  bool damaged;
};

void PrintTo(const RockCase& c, std::ostream* os) { *os << c.name; }

class RockFields : public ::testing::TestWithParam<RockCase> {};

TEST_P(RockFields, NamesModesAndLinksFromTheFields) {
  const RockCase& c = GetParam();
  TempDir dir;
  uint32_t off = 0;
  TinyImage img = RockImage(c.rootFields, off);
  img.Add(20, off, c.identifier, 40, 5, 0, c.fields);
  // Copied for every case; an empty continuation leaves the block zeroed.
  std::memcpy(img.Block(30) + 100, c.continuation.data(), c.continuation.size());
  img.Save(dir / "rr.iso");
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  // Set after ClearAll and before the mount, so the import runs with it.
  engine.SetRockRidge(true);
  ASSERT_TRUE(engine.MountISOImage((dir / "rr.iso").string()));
  EXPECT_EQ(engine.ImportDamage().empty(), !c.damaged);
  // An entry the compilation cannot take is left out and named, never cut.
  ASSERT_EQ(engine.FilesCount(), c.expectedName.empty() ? 0u : 1u);
  if (c.expectedName.empty()) return;
  const TFileEntry& e = *engine.Compilation().Files[0];
  EXPECT_EQ(platform::WideToAnsi(e.LongName), c.expectedName);
  ASSERT_EQ(bool(e.Posix), c.expectedMode != 0);
  if (!e.Posix) return;
  EXPECT_EQ(e.Posix->mode, c.expectedMode);
  EXPECT_EQ(e.Posix->linkTarget, c.expectedTarget);
  // The mask keeps the file type bits, so the owner is compared for regular files only; 1000 and
  // 100 are the values PX writes.
  if ((c.expectedMode & 0170000) == 0100000) {
    EXPECT_EQ(std::make_pair(e.Posix->uid, e.Posix->gid), std::make_pair(1000u, 100u));
  }
}

// The long name is 100 characters in the record and 110 behind CE, whose length of 159 covers an
// NM of 115 bytes and a PX of 44. In the link, the root gives the leading slash, "li" and "b" join
// to "lib", and the parent gives "..". Block 5000 lies outside the volume, and 2000 + 100 runs
// past a block's 2048 bytes; what stood before such a CE is kept. ER without SP leaves the fields
// unread, whereas SP without ER is enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, RockFields,
    ::testing::Values(
        RockCase{"name_and_mode", SP() + ER(), "FILE.;1", NM("Real Name.txt") + PX(0100644), "", "Real Name.txt", 0100644, "", false},
        RockCase{"name_in_two_entries", SP() + ER(), "FILE.;1", NM("first ", 1) + NM("second") + PX(0100600), "",
                 "first second", 0100600, "", false},
        RockCase{"rrip_1_09_without_er_and_short_px", SP() + PX(040755, false), "OLD.;1", NM("old name") + PX(0100640, false),
                 "", "old name", 0100640, "", false},
        RockCase{"name_continued_in_a_continuation_area", SP() + ER(), "LONG.;1",
                 NM(std::string(100, 'a'), 1) + CE(30, 100, 4 + 1 + 110 + 44), NM(std::string(110, 'b')) + PX(0100644),
                 std::string(100, 'a') + std::string(110, 'b'), 0100644, "", false},
        RockCase{"name_longer_than_the_compilation_takes", SP() + ER(), "LONG.;1",
                 NM(std::string(200, 'a'), 1) + CE(30, 100, 4 + 1 + 50 + 44), NM(std::string(50, 'b')) + PX(0100644),
                 "", 0, "", true},
        RockCase{"link_with_root_parent_and_split_component", SP() + ER(), "LINK.;1",
                 NM("lnk") + PX(0120777) +
                     SL(Component(8) + Component(0, "usr") + Component(1, "li") + Component(0, "b") + Component(4)),
                 "", "lnk", 0120777, "/usr/lib/..", false},
        RockCase{"link_in_two_entries", SP() + ER(), "LINK.;1",
                 NM("lnk") + PX(0120777) + SL(Component(2) + Component(0, "a"), 1) + SL(Component(0, "b")), "", "lnk",
                 0120777, "./a/b", false},
        RockCase{"fifo", SP() + ER(), "PIPE.;1", NM("pipe") + PX(010644), "", "pipe", 010644, "", false},
        RockCase{"continuation_outside_the_volume", SP() + ER(), "FILE.;1", NM("kept", 1) + PX(0100644) + CE(5000, 0, 10), "",
                 "kept", 0100644, "", true},
        RockCase{"continuation_past_its_block", SP() + ER(), "FILE.;1", NM("kept") + PX(0100644) + CE(30, 2000, 100), "",
                 "kept", 0100644, "", true},
        RockCase{"entry_longer_than_its_area", SP() + ER(), "FILE.;1", PX(0100644) + "NM\xF0\1", "", "FILE", 0100644, "", true},
        RockCase{"name_with_a_slash_falls_back", SP() + ER(), "FILE.;1", NM("a/b") + PX(0100644), "", "FILE", 0100644, "", true},
        RockCase{"no_sp_means_no_rock_ridge", ER(), "FILE.;1", NM("ignored") + PX(0100644), "", "FILE", 0, "", false},
        RockCase{"time_in_the_digit_form", SP() + ER(), "T.;1", NM("t") + PX(0100644) + TF("2001020304050600"), "", "t",
                 0100644, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RockRidgeRecords, TheDigitFormTimeIsTheModificationTime) {
  TempDir dir;
  uint32_t off = 0;
  TinyImage img = RockImage(SP() + ER(), off);
  // The record's own date is in 2020, so finding 2001 shows that the TF entry wins. The digits are
  // year, month, day, hour, minute, second and hundredths, and the zero byte after them is the GMT
  // offset.
  img.Add(20, off, "T.;1", 40, 5, 0, NM("t") + TF("2001020304050600"));
  img.Save(dir / "t.iso");
  Mounted m(dir / "t.iso");
  ASSERT_TRUE(m.ok);
  SYSTEMTIME st{};
  st.wYear = 2001, st.wMonth = 2, st.wDay = 3, st.wHour = 4, st.wMinute = 5, st.wSecond = 6;
  SYSTEMTIME want = platform::FileTimeToSystemTime(platform::FileTimeToLocalFileTime(platform::SystemTimeToFileTime(st)));
  ASSERT_EQ(m.engine.FilesCount(), 1u);
  const SYSTEMTIME& t = m.engine.Compilation().Files[0]->Time;
  EXPECT_EQ(std::tie(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond),
            std::tie(want.wYear, want.wMonth, want.wDay, want.wHour, want.wMinute, want.wSecond));
}

TEST(RockRidgeRecords, DevicesKeepTheirNumbersOrAreNamed) {
  TempDir dir;
  uint32_t off = 0;
  TinyImage img = RockImage(SP() + ER(), off);
  // A character device has no data, hence extent and length 0; its numbers are in PN, first the
  // high and then the low half.
  img.Add(20, off, "TTY.;1", 0, 0, 0, NM("tty") + PX(020620) + Entry("PN", Both32(4) + Both32(64)));
  img.Save(dir / "dev.iso");
  for (bool rock : {true, false}) {
    ROVERoderaZav engine(nullptr);
    engine.ClearAll();
    engine.SetRockRidge(rock);
    ASSERT_TRUE(engine.MountISOImage((dir / "dev.iso").string()));
    // Without Rock Ridge the compilation could not write the device back, so it is left out and
    // mentioned in the notes.
    if (!rock) {
      EXPECT_EQ(engine.FilesCount(), 0u);
      ASSERT_EQ(engine.ImportNotes().size(), 1u);
      EXPECT_EQ(platform::WideToAnsi(engine.ImportNotes()[0]), "/tty: a device, left out: only Rock Ridge records it");
      continue;
    }
    ASSERT_EQ(engine.FilesCount(), 1u);
    const TFileEntry& e = *engine.Compilation().Files[0];
    ASSERT_TRUE(e.Posix);
    EXPECT_EQ(e.Posix->mode, 020620u);
    // The two PN halves are packed into one 64-bit value, 4 in the upper 32 bits and 64 in the
    // lower.
    EXPECT_EQ(e.Posix->device, (uint64_t(4) << 32) | 64);
    EXPECT_EQ(e.FileSize, 0);
    // Written again with Rock Ridge, it reads back as the same device.
    engine.Prepare();
    ASSERT_FALSE(BuildImage(engine, dir / "again.iso").failed);
    // A second engine reads the new image, so nothing can be carried over in memory; `e` still
    // belongs to the first one, which stays alive for the comparison.
    ROVERoderaZav again(nullptr);
    again.ClearAll();
    again.SetRockRidge(true);
    ASSERT_TRUE(again.MountISOImage((dir / "again.iso").string()));
    int32_t tty = again.FindFile("\\", "tty");
    ASSERT_GE(tty, 0);
    const TFileEntry& read = *again.Compilation().Files[size_t(tty)];
    ASSERT_TRUE(read.Posix);
    EXPECT_EQ(std::make_pair(read.Posix->mode, read.Posix->device), std::make_pair(e.Posix->mode, e.Posix->device));
  }
}

// A relocated folder appears where its child link is; the relocation folder and the folder's own
// record in it do not appear.
TEST(RockRidgeRecords, RelocatedFolderAppearsInPlace) {
  TempDir dir;
  uint32_t off = 0;
  TinyImage img = RockImage(SP() + ER(), off);
  img.Add(20, off, "A", 21, 2048, ecma119::kFlagDirectory, NM("a") + PX(040755));
  img.Add(20, off, "RR_MOVED", 22, 2048, ecma119::kFlagDirectory, NM("rr_moved") + PX(040755));
  off = img.Dots(21);
  img.Add(21, off, "DEEP", 40, 0, 0, NM("deep") + PX(040700) + Entry("CL", Both32(23)));
  off = img.Dots(22);
  // The same block is reached a second time from the relocation folder. The RE entry marks this
  // record as moved, so it must be neither listed nor reported as a loop.
  img.Add(22, off, "DEEP", 23, 2048, ecma119::kFlagDirectory, NM("deep") + PX(040700) + Entry("RE", ""));
  off = img.Dots(23);
  img.Add(23, off, "F.TXT;1", 41, 3, 0, NM("f.txt") + PX(0100644));
  img.Save(dir / "moved.iso");
  Mounted m(dir / "moved.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_TRUE(m.engine.ImportDamage().empty());
  EXPECT_EQ(Listing(m.engine.Compilation()),
            (std::map<std::string, int64_t>{{"\\a/", -1}, {"\\a\\deep/", -1}, {"\\a\\deep\\f.txt", 3}}));
}

#ifndef _WIN32  // the programs run through a POSIX shell

struct CliDamage {
  const char* name;
  void (*apply)(TinyImage& img);
  // 64 keeps the whole image; a smaller number removes blocks that the descriptor still counts.
  uint32_t keepBlocks;  // the image file is cut to this many blocks
  const char* named;    // what the programs say they cannot read
};

void PrintTo(const CliDamage& d, std::ostream* os) { *os << d.name; }

class DamagedInTheCli : public ::testing::TestWithParam<CliDamage> {
 protected:
  // The damage is applied before saving and the cut is made on the saved file, so the descriptor
  // goes on claiming 64 blocks. The file lives in the fixture's folder, which exists until the
  // test ends.
  fs::path Image() {
    TinyImage img = Healthy();
    GetParam().apply(img);
    fs::path path = dir / "d.iso";
    img.Save(path);
    fs::resize_file(path, uintmax_t(GetParam().keepBlocks) * 2048);
    return path;
  }
  TempDir dir;
};

TEST_P(DamagedInTheCli, ListAndExtractNameTheDamageAndExitOne) {
  fs::path image = Image();
  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  // Status 1 tells of the damage, yet the readable part must still be listed. The message is
  // searched for as a part of the output, so `named` need only be its beginning.
  EXPECT_EQ(list.status, 1) << list.out;
  EXPECT_NE(list.out.find(std::string("kelburn-cli ls-disc: cannot read ") + GetParam().named), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("DIR  /sub/"), std::string::npos) << list.out;  // what can be read is listed
  CliRun extract = Cli("extract -i " + Quote(image.string()) + " " + Quote((dir / "out").string()));
  EXPECT_EQ(extract.status, 1) << extract.out;
  EXPECT_NE(extract.out.find(std::string("kelburn-cli extract: cannot read ") + GetParam().named), std::string::npos)
      << extract.out;
  // The folder is created even when its own contents cannot be read.
  EXPECT_TRUE(fs::is_directory(dir / "out/sub"));
}

// A cut image file has no counterpart on a disc, where the session's blocks are all there.
class DamagedOnADisc : public DamagedInTheCli {};

TEST_P(DamagedOnADisc, AppendRefusesBeforeWritingUnlessAskedFor) {
  fs::path image = Image();
  // The virtual disc takes whole packets; the damage stays what it was.
  std::string drive = "virtual:dvd+r:" + Quote((dir / "disc.img").string());
  // Burning the image copies it, damage included, and must succeed; the check comes only when a
  // later session would build on that tree.
  ASSERT_EQ(Cli("burn-iso -d " + drive + " " + Quote(image.string())).status, 0);
  WriteFile(dir / "new.txt", "new\n");
  CliRun refused = Cli("burn -d " + drive + " --append " + Quote((dir / "new.txt").string()));
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find(std::string("kelburn-cli burn: cannot read ") + GetParam().named), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("Nothing was written (--append-damaged appends anyway)"), std::string::npos) << refused.out;
  // Still one session, which shows that the refusal came before anything was written.
  EXPECT_NE(Cli("info -d " + drive).out.find("Sessions: 1\n"), std::string::npos);

  // Run on the same disc after the refusal, so it also shows that the refused attempt left the
  // disc able to take another session.
  CliRun accepted = Cli("burn -d " + drive + " --append --append-damaged " + Quote((dir / "new.txt").string()));
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_NE(accepted.out.find(std::string("kelburn-cli burn: left out, cannot read ") + GetParam().named),
            std::string::npos)
      << accepted.out;
  CliRun list = Cli("ls-disc -d " + drive);
  // Status 0 here, unlike for the damaged image: the new session's tree was written without what
  // could not be read, so listing it meets no damage.
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("/new.txt\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("DIR  /sub/\n"), std::string::npos) << list.out;
}

const CliDamage kRecordLengthPastItsBlock{"record_length_past_its_block",
                                          [](TinyImage& img) {
                                            uint32_t off = 0;
                                            while (img.Block(20)[off]) off += img.Block(20)[off];
                                            while (off < 1900) img.Add(20, off, std::string(1, '\0'), 20, 2048);
                                            // The offset is 1922 here as well, reached with the
                                            // same fillers as in the import case of this kind, and
                                            // the changed length again claims ten bytes too many.
                                            uint32_t at = off;
                                            img.Add(20, off, JolietBytes(u"cross"), 40, 1).length = uint8_t(2048 - at + 10);
                                          },
                                          64, "/: the record at byte 1922 of block 20 is damaged"};
// The expected text stops before the block at which the volume ends, so it does not depend on that
// number, which need not be the same for the file and the disc.
const CliDamage kExtentOutsideTheVolume{"directory_extent_outside_the_volume",
                                        [](TinyImage& img) { RecordAt(img, 20, 3).extent.Set(5000); }, 64,
                                        "/sub/: the folder's extent (block 5000) lies outside the volume"};
// The folder "back" inside "sub" points to the root's block, so the loop runs over two levels.
const CliDamage kLoop{"loop",
                      [](TinyImage& img) {
                        uint32_t off = 0;
                        while (img.Block(21)[off]) off += img.Block(21)[off];
                        img.Add(21, off, JolietBytes(u"back"), 20, 2048, ecma119::kFlagDirectory);
                      },
                      64, "/sub/back/: the folder's block 20 belongs to a folder read before (a loop)"};
// Blocks 0 to 39 remain, so both folders can still be read and "ok.txt" at block 40 is the first
// thing lost. The volume has to end where the file does, at 40, and not at the 64 that the
// descriptor claims.
const CliDamage kTruncated{"truncated_image", [](TinyImage&) {}, 40,
                           "/ok.txt: its data (block 40, 1 blocks) lies outside the volume, which ends at block 40"};

// Shared by both suites, whose parameters are of the same type; without it the tests would be
// numbered instead of named.
auto CaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Cases, DamagedInTheCli,
                         ::testing::Values(kRecordLengthPastItsBlock, kExtentOutsideTheVolume, kTruncated, kLoop), CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, DamagedOnADisc, ::testing::Values(kRecordLengthPastItsBlock, kExtentOutsideTheVolume, kLoop),
                         CaseName);

#endif

TEST(SessionImport, DirectoriesLargerThan64KiBAreReadWhole) {
  TempDir dir;
  // 40 blocks are 80 KiB, enough to pass the limit in the test's name.
  constexpr uint32_t kDirBlocks = 40;
  TinyImage img(100);
  img.AddDescriptor(16, ecma119::kTypeSupplementary, 1, true, 20, kDirBlocks * 2048);
  img.Terminate(17);
  int files = 0;
  for (uint32_t b = 20; b < 20 + kDirBlocks; ++b) {
    // Only the first block of a folder starts with the dot records; the others begin with ordinary
    // ones.
    uint32_t off = b == 20 ? img.Dots(b) : 0;
    // At most 48 bytes per record, so 20 of them leave the end of each block empty, and the reader
    // has to go on to the next block when it meets the zero. All the files share the one byte at
    // block 90, which the import accepts.
    for (int i = 0; i < 20; ++i) img.Add(b, off, JolietBytes(u"file" + platform::AnsiToWide(std::to_string(files++))), 90, 1);
  }
  img.Save(dir / "big.iso");
  Mounted m(dir / "big.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.engine.FilesCount(), uint32_t(files));
  // 40 × 20 files are numbered from 0, so this is the last record of the last block.
  EXPECT_GE(m.engine.FindFile("\\", "file799"), 0);
}

// A source whose blocks from `bad` on cannot be read, like a disc damaged there.
class TDamagedSource final : public TBlockSource {
 public:
  // Keeps a reference only, so the wrapped source has to outlive this one.
  TDamagedSource(TBlockSource& whole, uint32_t bad) : whole_(whole), bad_(bad) {}
  bool Read(uint32_t lba, uint32_t count, uint8_t* out) override {
    // A read that touches a bad block fails as a whole. With `bad` at 23, two blocks from 21
    // succeed but five from 21 fail, so a reader that asked for all five must ask again for fewer
    // to get the good ones.
    return lba + count <= bad_ && whole_.Read(lba, count, out);
  }
  uint32_t End() const override { return whole_.End(); }

 private:
  TBlockSource& whole_;
  uint32_t bad_;
};

// Bad folder blocks are reported once per run, and a long run ends the folder: a drive may spend
// seconds on each bad block.
TEST(SessionImport, UnreadableFolderBlocksAreReportedAsRuns) {
  struct Case {
    uint32_t subBlocks;
    const char* reported;
  };
  // The folder starts at block 21, so its blocks 21 and 22 are good. Five blocks end at 25, and
  // the run 23 to 25 is reported whole. Forty blocks end at 60: after 16 bad ones, 23 to 38, the
  // reader gives up and leaves the remaining 39 to 60, which are 22 blocks.
  for (const Case& c : {Case{5, "/sub/: blocks 23 to 25 of the folder cannot be read"},
                        Case{40, "/sub/: blocks 23 to 38 of the folder cannot be read; its last 22 blocks are not read"}}) {
    TempDir dir;
    TinyImage img = Healthy();
    RecordAt(img, 20, 3).dataLength.Set(c.subBlocks * 2048);
    img.Save(dir / "d.iso");
    auto file = platform::OpenFile(Wide(dir / "d.iso"), platform::FileMode::ReadExisting);
    ASSERT_TRUE(file);
    // Both sources only refer to what they wrap, so they are declared after the file and used
    // within its lifetime.
    TImageFileSource whole(*file);
    TDamagedSource source(whole, 23);
    TSessionVolume volume;
    ASSERT_TRUE(FindSessionVolume(source, 16, 16, volume));
    TCDFiles cd;
    ClearAll(cd);
    TDiscTree tree;
    // These steps are called one by one because MountISOImage takes a path, which leaves no place
    // to put the damaged source in between.
    ReadTree(source, volume, tree);
    ImportTree(cd, tree, cd.RootDir);
    // Nothing is lost, as the folder's only file is recorded in its first block. The file data at
    // blocks 40 and 41 cannot be read either, but the import goes by the extents and does not need
    // the data.
    EXPECT_EQ(Listing(cd), kAll);
    ASSERT_EQ(cd.ImportDamage.size(), 1u);
    EXPECT_EQ(platform::WideToAnsi(cd.ImportDamage[0]), c.reported);
  }
}

TEST(SessionImport, DepthIsBounded) {
  TempDir dir;
  constexpr uint32_t kLevels = 300;
  // Blocks 20 to 319 hold the folders, and block 320 is where the last of them points.
  TinyImage img(20 + kLevels + 1);
  img.AddDescriptor(16, ecma119::kTypeSupplementary, 1, true, 20, 2048);
  img.Terminate(17);
  for (uint32_t b = 20; b < 20 + kLevels; ++b) {
    uint32_t off = img.Dots(b);
    // Every folder has a block of its own, so the loop check does not apply and only the depth
    // limit can end the walk.
    img.Add(b, off, JolietBytes(u"d"), b + 1, 2048, ecma119::kFlagDirectory);
  }
  img.Save(dir / "deep.iso");
  Mounted m(dir / "deep.iso");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.engine.DirsCount(), 101u);  // the root and 100 levels
}

}  // namespace
}  // namespace kel::test
