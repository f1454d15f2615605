// Reading discs back with kelburn-cli (ls-disc, extract, the import of burn --append, verify), from
// images that xorriso and genisoimage make: every entry under its recorded name, nothing left out
// without a word, damage named with exit 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "CliSupport.h"
#include "ImageFixture.h"
#include "ReaderSupport.h"

namespace kel::test {
namespace {

#ifndef _WIN32

std::set<std::string> LinesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) lines.insert(s);
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs a peer's command line, %s standing for the image and then the source folder.
void MakeImage(std::string command, const fs::path& image, const fs::path& source) {
  command.replace(command.find("%s"), 2, Quote(image.string()));
  command.replace(command.find("%s"), 2, Quote(source.string()));
  Output o = Shell(command);
  ASSERT_EQ(o.status, 0) << command << "\n" << o.text;
}

std::string JolietId(const std::string& ascii) {
  std::string id;
  for (char c : ascii) id += std::string(1, '\0') + c;
  return id;
}

// The byte offset of the one directory record of `image` whose identifier is `id`.
size_t RecordOf(const std::string& image, const std::string& id) {
  size_t found = std::string::npos, count = 0;
  for (size_t at = image.find(id); at != std::string::npos; at = image.find(id, at + 1)) {
    if (at < 33 || uint8_t(image[at - 1]) != id.size() || uint8_t(image[at - 33]) < 33 + id.size()) continue;
    found = at - 33;
    ++count;
  }
  EXPECT_EQ(count, 1u) << "records named " << id.size() << " bytes";
  return found;
}

void PutBoth32(std::string& image, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    image[at + size_t(i)] = char(v >> (8 * i));
    image[at + 7 - size_t(i)] = char(v >> (8 * i));
  }
}

uint32_t VolumeBlocks(const std::string& image) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(image[16 * 2048 + 80 + size_t(i)]);
  return v;
}

// ---- Names that differ only in case ------------------------------------------------------------------

struct Peer {
  const char* name;
  const char* command;  // %s: the image, then the source folder
};

void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

class CaseVariants : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    WriteFile(dir / "src/a.txt", "lower\n");
    WriteFile(dir / "src/A.TXT", "UPPER CASE\n");
    WriteFile(dir / "src/Dir/one", "in Dir\n");
    WriteFile(dir / "src/dir/one", "in dir, longer\n");
    WriteFile(dir / "new.txt", "new\n");
    MakeImage(GetParam().command, image, dir / "src");
  }
  TempDir dir;
  fs::path image = dir / "peer.iso";
  std::string drive = "virtual:dvd+r:" + Quote((dir / "disc.img").string());
};

// Every entry is listed and extracted under its recorded name, with nothing on stderr; an append
// keeps them all where Rock Ridge can record both names of a pair, and refuses naming them where
// it cannot.
TEST_P(CaseVariants, EveryEntryIsReadAndKept) {
  const std::set<std::string> listed = {"           6  /a.txt", "          11  /A.TXT", "         DIR  /Dir/",
                                        "           7  /Dir/one",  "         DIR  /dir/", "          15  /dir/one"};
  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(LinesOf(list.out), listed) << list.out;

  CliRun extract = Cli("extract -i " + Quote(image.string()) + " " + Quote((dir / "out").string()));
  EXPECT_EQ(extract.status, 0) << extract.out;
  EXPECT_EQ(extract.out, "");
  for (const char* name : {"a.txt", "A.TXT", "Dir/one", "dir/one"})
    EXPECT_TRUE(testutil::SameBytes(ReadFile(dir / "out" / name), ReadFile(dir / "src" / name))) << name;

  ASSERT_EQ(Cli("burn-iso -d " + drive + " " + Quote(image.string())).status, 0);
  std::string added = " " + Quote((dir / "new.txt").string());
  CliRun refused = Cli("burn -d " + drive + " --append" + added);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(Count(refused.out, "kelburn-cli burn: cannot keep /a.txt: ") + Count(refused.out, "kelburn-cli burn: cannot keep /A.TXT: "), 1u)
      << refused.out;
  EXPECT_EQ(Count(refused.out, "kelburn-cli burn: cannot keep /dir/: ") + Count(refused.out, "kelburn-cli burn: cannot keep /Dir/: "), 1u)
      << refused.out;
  EXPECT_NE(refused.out.find("Nothing was written"), std::string::npos) << refused.out;
  EXPECT_NE(Cli("info -d " + drive).out.find("Sessions: 1\n"), std::string::npos);

  CliRun kept = Cli("burn -d " + drive + " --append --rock --verify" + added);
  ASSERT_EQ(kept.status, 0) << kept.out;
  std::set<std::string> withNew = listed;
  withNew.insert("           4  /new.txt");
  CliRun again = Cli("ls-disc -d " + drive);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(LinesOf(again.out), withNew) << again.out;
  // xorriso reads the new session through its Rock Ridge names; the Joliet tree, which readers take
  // ignoring case, holds every entry under a name of its own.
  uint32_t start = LastSessionStart(dir / "disc.img");
  Listing rock = ListXorriso((dir / "disc.img").string(), "-load lba " + std::to_string(start));
  EXPECT_EQ(rock, (Listing{{"/a.txt", 6}, {"/A.TXT", 11}, {"/Dir", -1}, {"/Dir/one", 7}, {"/dir", -1}, {"/dir/one", 15},
                           {"/new.txt", 4}}));
  Listing joliet = ListIsoinfo(LastSessionView(dir / "disc.img", start, dir / "view.iso").string(), true);
  std::set<std::string> folded;
  for (auto& [path, size] : joliet) {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    folded.insert(lower);
  }
  EXPECT_EQ(joliet.size(), 7u);
  EXPECT_EQ(folded.size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Peers, CaseVariants,
                         ::testing::Values(Peer{"xorriso_rock_joliet", "xorriso -as mkisofs -R -J -o %s %s"},
                                           Peer{"xorriso_joliet", "xorriso -as mkisofs --norock -J -o %s %s"},
                                           Peer{"genisoimage_rock_joliet", "genisoimage -quiet -R -J -o %s %s"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Size ---------------------------------------------------------------------------------------------

// 210 folders of 1,000 empty files each: more entries than a compilation holds. Reading has no such
// limit; an append says it cannot take them all.
TEST(CliReading, MoreEntriesThanACompilationHolds) {
  TempDir dir;
  for (int i = 0; i < 1000; ++i) WriteFile(dir / ("one/f" + std::to_string(i)), "");
  std::string maps;
  for (int d = 0; d < 210; ++d) maps += " -map " + Quote((dir / "one").string()) + " /d" + std::to_string(d);
  fs::path image = dir / "big.iso";
  Output made = Shell("xorriso -outdev " + Quote(image.string()) + maps + " -commit");
  ASSERT_EQ(made.status, 0) << made.text;

  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  EXPECT_EQ(list.status, 0) << list.out.substr(0, 1000);
  EXPECT_EQ(Count(list.out, "\n"), 210210u);
  EXPECT_NE(list.out.find("           0  /d209/f999\n"), std::string::npos);

  CliRun extract = Cli("extract -i " + Quote(image.string()) + " " + Quote((dir / "out").string()));
  EXPECT_EQ(extract.status, 0) << extract.out.substr(0, 1000);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out")) files += e.is_regular_file();
  EXPECT_EQ(files, 210000u);

  std::string drive = "virtual:dvd+r:" + Quote((dir / "disc.img").string());
  ASSERT_EQ(Cli("burn-iso -d " + drive + " " + Quote(image.string())).status, 0);
  WriteFile(dir / "new.txt", "new\n");
  CliRun append = Cli("burn -d " + drive + " --append " + Quote((dir / "new.txt").string()));
  EXPECT_EQ(append.status, 1) << append.out;
  EXPECT_NE(append.out.find("kelburn-cli burn: cannot keep the session: it holds 210210 entries (210 of them folders), more than the compilation's "
                            "tables (200000 entries, 65000 folders) have room for"),
            std::string::npos)
      << append.out;
  EXPECT_NE(Cli("info -d " + drive).out.find("Sessions: 1\n"), std::string::npos);
}

// Rock Ridge records names of up to 255 bytes: one longer than a compilation's names is read, and
// an append that cannot record it refuses, naming it.
TEST(CliReading, ANameLongerThanACompilationsIsReadAndRefusesTheAppend) {
  TempDir dir;
  std::string name(230, 'n');
  WriteFile(dir / ("src/" + name), "long name\n");
  fs::path image = dir / "long.iso";
  MakeImage("xorriso -as mkisofs -R -o %s %s", image, dir / "src");
  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out, "          10  /" + name + "\n");
  std::string drive = "virtual:dvd+r:" + Quote((dir / "disc.img").string());
  ASSERT_EQ(Cli("burn-iso -d " + drive + " " + Quote(image.string())).status, 0);
  WriteFile(dir / "new.txt", "new\n");
  CliRun append = Cli("burn -d " + drive + " --append --rock " + Quote((dir / "new.txt").string()));
  EXPECT_EQ(append.status, 1) << append.out;
  EXPECT_NE(append.out.find("kelburn-cli burn: cannot keep /" + name + ": its name is longer than the 217 UTF-16 units"),
            std::string::npos)
      << append.out;
}

// ---- Damage --------------------------------------------------------------------------------------------

// A Joliet image of xorriso's: the Joliet descriptor at block 17, a long name in a folder.
struct JolietPeerImage : ::testing::Test {
  void SetUp() override {
    WriteFile(dir / "src/ln/A long file name.txt", "long\n");
    WriteFile(dir / "src/ok.txt", "ok\n");
    WriteFile(dir / "src/sub/in.txt", "in\n");
    MakeImage("xorriso -as mkisofs --norock -J -o %s %s", image, dir / "src");
    bytes = ReadFile(image);
    ASSERT_EQ(bytes.compare(17 * 2048, 6, "\2CD001"), 0);
  }
  void Save(const std::string& changed) { WriteFile(image, changed); }
  TempDir dir;
  fs::path image = dir / "j.iso";
  std::string bytes;
};

// What is read instead of the unreadable Joliet descriptor's tree (the primary one's 8.3 names) is
// not what the disc shows its readers.
TEST_F(JolietPeerImage, AnUnreadableDescriptorIsDamage) {
  std::string rom = "virtual:dvd-rom:" + Quote(image.string()) + "?fault=read-error@17";
  for (const std::string& command : {"ls-disc -d " + rom, "extract -d " + rom + " " + Quote((dir / "out").string())}) {
    CliRun r = Cli(command);
    EXPECT_EQ(r.status, 1) << command << "\n" << r.out;
    EXPECT_NE(r.out.find("cannot read the volume descriptors: block 17 cannot be read\n"), std::string::npos)
        << command << "\n" << r.out;
  }
  std::string disc = Quote((dir / "disc.img").string());
  ASSERT_EQ(Cli("burn-iso -d virtual:dvd+r:" + disc + " " + Quote(image.string())).status, 0);
  WriteFile(dir / "new.txt", "new\n");
  CliRun append = Cli("burn -d 'virtual:dvd+r:" + (dir / "disc.img").string() + "?fault=read-error@17' --append " +
                      Quote((dir / "new.txt").string()));
  EXPECT_EQ(append.status, 1) << append.out;
  EXPECT_NE(append.out.find("Nothing was written (--append-damaged appends anyway)"), std::string::npos) << append.out;
  EXPECT_NE(Cli("info -d virtual:dvd+r:" + disc).out.find("Sessions: 1\n"), std::string::npos);
}

TEST_F(JolietPeerImage, AnImageShorterThanItsVolumeIsDamage) {
  uint32_t blocks = VolumeBlocks(bytes);
  ASSERT_GT(blocks, 100u);
  Save(bytes.substr(0, 100 * 2048));  // every folder and file lies in the first 100 blocks
  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  EXPECT_EQ(list.status, 1) << list.out;
  EXPECT_NE(list.out.find("kelburn-cli ls-disc: cannot read the image file: it holds 100 of the volume's " +
                          std::to_string(blocks) + " blocks\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("/ln/A long file name.txt\n"), std::string::npos) << list.out;
}

TEST_F(JolietPeerImage, AFolderThatDoesNotStartWithItsDotRecordIsDamage) {
  uint32_t zeros = VolumeBlocks(bytes) - 1;  // the padding at the end of the volume
  ASSERT_EQ(bytes.substr(size_t(zeros) * 2048, 2048), std::string(2048, '\0'));
  std::string changed = bytes;
  PutBoth32(changed, RecordOf(bytes, JolietId("sub")) + 2, zeros);
  Save(changed);
  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  EXPECT_EQ(list.status, 1) << list.out;
  EXPECT_NE(list.out.find("kelburn-cli ls-disc: cannot read /sub/: the folder's extent (block " + std::to_string(zeros) +
                          ") does not start with its \".\" record\n"),
            std::string::npos)
      << list.out;
}

// Joliet names that cannot be names in a folder are named as damage, as their Rock Ridge forms are,
// and never leave the destination of an extraction.
TEST_F(JolietPeerImage, NamesThatCannotBeNamesInAFolderAreDamage) {
  WriteFile(dir / "src/zz", "dots\n");
  WriteFile(dir / "src/xabs", "absolute\n");
  WriteFile(dir / "src/a_b", "backslash\n");
  MakeImage("xorriso -as mkisofs --norock -J -o %s %s", image, dir / "src");
  std::string changed = ReadFile(image);
  for (auto [from, to] : {std::pair{"zz", ".."}, std::pair{"xabs", "/abs"}, std::pair{"a_b", "a\\b"}}) {
    size_t at = RecordOf(changed, JolietId(from));
    ASSERT_NE(at, std::string::npos);
    changed.replace(at + 33, 2 * std::strlen(to), JolietId(to));
  }
  Save(changed);
  for (std::string command : {"ls-disc -i", "extract -i"}) {
    if (command[0] == 'e') command += " " + Quote(image.string()) + " " + Quote((dir / "out").string());
    else command += " " + Quote(image.string());
    CliRun r = Cli(command);
    EXPECT_EQ(r.status, 1) << command << "\n" << r.out;
    for (const char* name : {"\"..\"", "\"/abs\"", "\"a\\b\""})
      EXPECT_NE(r.out.find(std::string("cannot read /: the Joliet name ") + name +
                           " cannot be a name in a folder; the entry is left out\n"),
                std::string::npos)
          << command << "\n" << r.out;
  }
  std::set<std::string> extracted;
  for (const auto& e : fs::recursive_directory_iterator(dir / "out")) extracted.insert(e.path().lexically_relative(dir.path()).string());
  EXPECT_EQ(extracted, (std::set<std::string>{"out/ln", "out/ln/A long file name.txt", "out/ok.txt", "out/sub",
                                              "out/sub/in.txt"}));
}

// Without an NM field, a Rock Ridge entry's name is its ISO 9660 identifier, read as ISO 9660 reads
// it, whatever the Joliet tree beside it.
TEST(CliReading, ARockRidgeEntryWithoutANameTakesItsIsoIdentifier) {
  TempDir dir;
  WriteFile(dir / "src/lower.txt", "no name field\n");
  WriteFile(dir / "src/kept.txt", "named\n");
  fs::path image = dir / "rr.iso";
  MakeImage("xorriso -as mkisofs -R -J -o %s %s", image, dir / "src");
  std::string bytes = ReadFile(image);
  std::string nm = std::string("NM\x0e\x01\x00", 5) + "lower.txt";
  size_t at = bytes.find(nm);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 2, "ZZ");  // an entry no reader knows, skipped
  WriteFile(image, bytes);
  CliRun list = Cli("ls-disc -i " + Quote(image.string()));
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(LinesOf(list.out), (std::set<std::string>{"           6  /kept.txt", "          14  /LOWER.TXT"})) << list.out;
}

// ---- Verification ------------------------------------------------------------------------------------

// A disc recorded from folder "v"; verification reads the disc's tree and looks each source up by
// its path there.
struct VerifyByPath : ::testing::Test {
  void SetUp() override {
    WriteFile(dir / "v/a.txt", "first file\n");
    WriteFile(dir / "v/b.txt", "second file\n");
    WriteFile(dir / "v/c.txt", "third file!\n");
    WriteFile(dir / "v/A long name of a file.txt", "long\n");
  }
  CliRun Verify(const std::string& options = "") { return Cli("verify -d " + drive + options + " " + Quote((dir / "v").string())); }
  TempDir dir;
  std::string drive = "virtual:dvd+r:" + Quote((dir / "disc.img").string());
};

TEST_F(VerifyByPath, RenamedRemovedAndAddedSourcesAreNamed) {
  ASSERT_EQ(Cli("burn -d " + drive + " " + Quote((dir / "v").string())).status, 0);
  CliRun clean = Verify();
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("OK      /v/A long name of a file.txt\n"), std::string::npos) << clean.out;

  fs::rename(dir / "v/c.txt", dir / "v/d.txt");
  fs::remove(dir / "v/b.txt");
  WriteFile(dir / "v/empty.txt", "");
  CliRun changed = Verify();
  EXPECT_EQ(changed.status, 1) << changed.out;
  for (const char* line : {"OK      /v/a.txt\n", "FAILED  /v/d.txt: the disc holds nothing of its path\n",
                           "FAILED  /v/empty.txt: the disc holds nothing of its path\n",
                           "EXTRA   /v/b.txt: not among the sources\n", "EXTRA   /v/c.txt: not among the sources\n"})
    EXPECT_NE(changed.out.find(line), std::string::npos) << line << changed.out;
  EXPECT_EQ(changed.out.find("verified"), std::string::npos) << changed.out;
}

// The disc's own trees decide how the names are matched: options given for another layout, or none
// for the one recorded, change nothing.
TEST_F(VerifyByPath, LayoutOptionsDoNotMatter) {
  ASSERT_EQ(Cli("burn -d " + drive + " --no-joliet " + Quote((dir / "v").string())).status, 0);
  for (const std::string& options : {std::string(""), std::string(" --no-joliet"), std::string(" --rock --udf")}) {
    CliRun r = Verify(options);
    EXPECT_EQ(r.status, 0) << options << "\n" << r.out;
    EXPECT_NE(r.out.find("OK      /v/A long name of a file.txt\n"), std::string::npos) << options << "\n" << r.out;
  }
}

#endif

}  // namespace
}  // namespace kel::test
