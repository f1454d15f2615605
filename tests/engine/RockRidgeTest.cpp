// Rock Ridge read back from images that xorriso and genisoimage make: names, modes, times, links
// and relocated folders as xorriso shows them, bytes as the sources hold them; and an append onto
// a disc whose first session xorriso wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "ImageFixture.h"
#include "ReaderSupport.h"

namespace kel::test {
namespace {

#ifndef _WIN32  // the peers run through a POSIX shell

// 2001-02-03 04:05:06 UTC: a time no test run has as "now".
constexpr time_t kFixedTime = 981173106;

std::string DeepPath() { return "1/2/3/4/5/6/7/8/9/10/11/12"; }
std::string LongName() { return std::string(100, 'n') + ".txt"; }
// More than the 110 units a Joliet record holds, well within what Rock Ridge does.
std::string TooLongForJoliet() { return std::string(150, 'j') + ".txt"; }

// A source tree with what Rock Ridge has to carry: case and length beyond ISO 9660, a ";" in a name,
// non-ASCII names, a link, a FIFO, modes, a fixed time, and a folder deeper than 8 levels.
void MakeTree(const fs::path& src) {
  WriteFile(src / "Mixed Case Folder/a long lower-case name.txt", "hello\n");
  WriteFile(src / "Mixed Case Folder/a;b.txt", "semicolon\n");
  WriteFile(src / "Grüße/Übung.bin", Pattern(70000, 1));
  WriteFile(src / DeepPath() / "B.txt", "deep\n");
  WriteFile(src / LongName(), Pattern(3000, 2));
  WriteFile(src / "script.sh", "#!/bin/sh\n");
  fs::create_symlink("Mixed Case Folder/a long lower-case name.txt", src / "link");
  fs::create_symlink("/etc/hostname", src / "absolute link");
  ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0640), 0);
  fs::permissions(src / "script.sh", fs::perms(0750));
  struct timeval times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
  ASSERT_EQ(utimes((src / "script.sh").c_str(), times), 0);
}

std::string ModeText(uint32_t mode) {
  static const std::map<uint32_t, char> kTypes = {{0040000, 'd'}, {0100000, '-'}, {0120000, 'l'},
                                                  {0010000, 'p'}, {0020000, 'c'}, {0060000, 'b'}};
  std::string s(1, kTypes.count(mode & 0170000) ? kTypes.at(mode & 0170000) : '?');
  for (int shift = 6; shift >= 0; shift -= 3) {
    s += (mode >> shift) & 4 ? 'r' : '-';
    s += (mode >> shift) & 2 ? 'w' : '-';
    s += (mode >> shift) & 1 ? 'x' : '-';
  }
  return s;
}

// Path -> "mode size" (folders without size, links with their target), as xorriso lists them.
using FullListing = std::map<std::string, std::string>;

FullListing ListXorrisoFull(const std::string& image, const std::string& load = "") {
  Output o = Shell("xorriso -indev " + Quote(image) + " " + load + " -find / -exec lsdl 2>/dev/null");
  EXPECT_EQ(o.status, 0) << o.text;
  FullListing l;
  std::regex line(R"(^(\S{10})\s+\d+\s+\d+\s+\d+\s+(\d+) \S+\s+\S+\s+\S+ '(.*?)'(?: -> '(.*)')?$)");
  std::istringstream in(o.text);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (!std::regex_match(s, m, line) || m[3] == "/") continue;
    std::string mode = m[1];
    l[m[3]] = mode + (mode[0] == '-' ? " " + std::string(m[2]) : "") + (m[4].matched ? " -> " + std::string(m[4]) : "");
  }
  return l;
}

// The same of the mounted tree.
FullListing ListMounted(const ROVERoderaZav& engine) {
  FullListing l;
  std::function<void(pDirEntry, const std::string&)> walk = [&](pDirEntry d, const std::string& prefix) {
    for (pFileEntry e = d->Files; e; e = e->NextFile) {
      std::string path = prefix + "/" + platform::WideToAnsi(e->LongName);
      uint32_t mode = e->Posix ? e->Posix->mode : 0;
      std::string text = ModeText(mode);
      if (!e->DirRecord && (mode & 0170000) == 0100000) text += " " + std::to_string(e->FileSize);
      if ((mode & 0170000) == 0120000) text += " -> " + e->Posix->linkTarget;
      l[path] = text;
      if (e->DirRecord) walk(e->DirRecord, path);
    }
  };
  walk(engine.Compilation().RootDir, "");
  return l;
}

std::string Bytes(ROVERoderaZav& engine, const std::string& dir, const std::string& name) {
  int32_t id = engine.FindFile(dir, name);
  if (id < 0) return "<missing>";
  std::string bytes;
  engine.ReadImportedFile(*engine.Compilation().Files[size_t(id)], [&](const uint8_t* d, uint32_t n) {
    bytes.append(reinterpret_cast<const char*>(d), n);
    return true;
  });
  return bytes;
}

// The UTC modification time an entry keeps (as local time by the offset of the last clearing).
time_t ModifiedAt(const ROVERoderaZav& engine, const TFileEntry& e) {
  FILETIME ft = platform::SystemTimeToFileTime(e.Time);
  int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return time_t(ticks / 10000000 - 11644473600LL) - engine.Compilation().UtcOffsetMinutes * 60;
}

struct Writer {
  const char* name;
  const char* command;  // %s: the image, then the source folder
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class RockRidgeImport : public ::testing::TestWithParam<Writer> {};

TEST_P(RockRidgeImport, NamesModesTimesLinksAndDeepFoldersAsXorrisoShowsThem) {
  TempDir dir;
  MakeTree(dir / "src");
  fs::path image = dir / "rr.iso";
  char command[1024];
  std::snprintf(command, sizeof command, GetParam().command, image.c_str(), (dir / "src").c_str());
  Output made = Shell(command);
  ASSERT_EQ(made.status, 0) << command << "\n" << made.text;

  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  engine.SetRockRidge(true);
  ASSERT_TRUE(engine.MountISOImage(image.string()));
  EXPECT_TRUE(engine.ImportDamage().empty()) << platform::WideToAnsi(engine.ImportDamage()[0]);
  FullListing ours = ListMounted(engine), theirs = ListXorrisoFull(image.string());
  // xorriso still lists genisoimage's relocation folder (emptied of what it relocated).
  theirs.erase("/rr_moved");
  EXPECT_EQ(ours, theirs);
  // The relocated folder is where it belongs, and the relocation folder is gone.
  EXPECT_EQ(ours["/" + DeepPath() + "/B.txt"], "-rw-r--r-- 5");
  for (auto& [path, text] : ours) EXPECT_EQ(path.find("rr_moved"), std::string::npos) << path;
  EXPECT_EQ(ours["/link"], "lrwxrwxrwx -> Mixed Case Folder/a long lower-case name.txt");
  EXPECT_EQ(ours["/fifo"].substr(0, 1), "p");

  EXPECT_EQ(Bytes(engine, "\\Grüße", "Übung.bin"), Pattern(70000, 1));
  EXPECT_EQ(Bytes(engine, "\\", LongName()), Pattern(3000, 2));
  EXPECT_EQ(Bytes(engine, "\\Mixed Case Folder", "a;b.txt"), "semicolon\n");
  int32_t script = engine.FindFile("\\", "script.sh");
  ASSERT_GE(script, 0);
  const TFileEntry& e = *engine.Compilation().Files[size_t(script)];
  EXPECT_EQ(ModifiedAt(engine, e), kFixedTime);
  ASSERT_TRUE(e.Posix);
  EXPECT_EQ(e.Posix->mode, 0100750u);
}

INSTANTIATE_TEST_SUITE_P(Writers, RockRidgeImport,
                         ::testing::Values(Writer{"xorriso_defaults", "xorriso -outdev %s -map %s / 2>&1"},
                                           Writer{"xorriso_mkisofs_R_J", "xorriso -as mkisofs -R -J -o %s %s 2>&1"},
                                           Writer{"genisoimage_R", "genisoimage -R -o %s %s 2>&1"},
                                           Writer{"genisoimage_R_J", "genisoimage -R -J -joliet-long -o %s %s 2>&1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RockRidgeLeftOut, WithoutRockRidgeWritingLinksAndFifosAreNamedNotMadeEmptyFiles) {
  TempDir dir;
  MakeTree(dir / "src");
  fs::path image = dir / "rr.iso";
  ASSERT_EQ(Shell("xorriso -outdev " + Quote(image.string()) + " -map " + Quote((dir / "src").string()) + " /").status,
            0);
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  ASSERT_TRUE(engine.MountISOImage(image.string()));
  EXPECT_LT(engine.FindFile("\\", "link"), 0);
  EXPECT_LT(engine.FindFile("\\", "fifo"), 0);
  std::vector<std::string> notes;
  for (auto& n : engine.ImportNotes()) notes.push_back(platform::WideToAnsi(n));
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "/absolute link: a symbolic link to /etc/hostname, left out: only Rock Ridge records it",
                       "/fifo: a FIFO, left out: only Rock Ridge records it",
                       "/link: a symbolic link to Mixed Case Folder/a long lower-case name.txt, left out: only Rock "
                       "Ridge records it"}));
  EXPECT_GE(engine.FindFile("\\Mixed Case Folder", "a long lower-case name.txt"), 0);
}

// ---- Writing Rock Ridge ------------------------------------------------------------------------

// 250 bytes of UTF-8 in 125 characters: more than a record holds with the name's other fields.
std::string ContinuedName() {
  std::string s;
  for (int i = 0; i < 125; ++i) s += "é";
  return s;
}

// The source tree as xorriso lists it: what lstat says of every entry under `top`, with `prefix`.
FullListing SourceListing(const fs::path& top, const std::string& prefix, bool rational) {
  FullListing l;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
    uint32_t mode = st.st_mode;
    if (rational) mode = (mode & 0170000) | 0444 | (((mode & 0111) || S_ISDIR(mode)) ? 0111 : 0);
    std::string text = ModeText(mode);
    if (S_ISREG(mode)) text += " " + std::to_string(st.st_size);
    if (S_ISLNK(mode)) text += " -> " + fs::read_symlink(it->path()).string();
    l[prefix + "/" + it->path().lexically_relative(top).string()] = text;
  }
  return l;
}

class RockRidgeWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(dir / "src");
    WriteFile(dir / "src" / ContinuedName(), "continued\n");
  }
  fs::path Make(const std::string& options) {
    fs::path image = dir / "made.iso";
    Output o = Shell(std::string(KELBURN_CLI) + " mkiso " + options + " -o " + Quote(image.string()) + " " +
                     Quote((dir / "src").string()));
    EXPECT_EQ(o.status, 0) << o.text;
    return image;
  }
  TempDir dir;
};

// Where the folder deeper than ISO 9660 allows is recorded: root, src, 1 to 6 fill the 8 levels.
constexpr const char* kRelocated = "/.rr_moved/7";
constexpr const char* kInPlace = "/src/1/2/3/4/5/6/7";

TEST_F(RockRidgeWriter, ReadersSeeTheSourceNamesModesTimesAndLinks) {
  fs::path image = Make("--rock");
  FullListing expected = SourceListing(dir / "src", "/src", false);
  expected["/src"] = ModeText(0040755);
  FullListing xorriso = ListXorrisoFull(image.string());
  // Readers follow the child link to the relocated folder; the relocation folder stays visible.
  EXPECT_EQ(xorriso["/.rr_moved"], ModeText(0040555));
  xorriso.erase("/.rr_moved");
  EXPECT_EQ(xorriso, expected);

  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  engine.SetRockRidge(true);
  ASSERT_TRUE(engine.MountISOImage(image.string()));
  EXPECT_TRUE(engine.ImportDamage().empty());
  EXPECT_EQ(ListMounted(engine), expected);
  EXPECT_EQ(Bytes(engine, "\\src", ContinuedName()), "continued\n");
  EXPECT_EQ(Bytes(engine, "\\src\\" + std::string("Grüße"), "Übung.bin"), Pattern(70000, 1));
  int32_t script = engine.FindFile("\\src", "script.sh");
  ASSERT_GE(script, 0);
  EXPECT_EQ(ModifiedAt(engine, *engine.Compilation().Files[size_t(script)]), kFixedTime);

  // isoinfo's full paths under Rock Ridge; it does not follow child links, so it shows the
  // relocated folder where it is recorded.
  Output isoinfo = Shell("isoinfo -R -f -i " + Quote(image.string()));
  ExpectClean(isoinfo, "isoinfo -R -f");
  std::set<std::string> paths;
  std::istringstream in(isoinfo.text);
  for (std::string s; std::getline(in, s);) {
    if (s.rfind(kRelocated, 0) == 0) s = kInPlace + s.substr(std::strlen(kRelocated));
    if (s != "/.rr_moved") paths.insert(s);
  }
  std::set<std::string> wanted;
  for (auto& [path, text] : expected) wanted.insert(path);
  EXPECT_EQ(paths, wanted);

  Output isovfy = Shell("isovfy " + Quote(image.string()));
  EXPECT_NE(isovfy.text.find("No errors found"), std::string::npos) << isovfy.text;
  // sleuthkit walks the tree (it reads the Joliet names).
  Output fls = Shell("fls -r -f iso9660 " + Quote(image.string()));
  EXPECT_EQ(fls.status, 0) << fls.text;
  for (const char* name : {"Mixed Case Folder", "a long lower-case name.txt", "B.txt", "script.sh"})
    EXPECT_NE(fls.text.find(name), std::string::npos) << name << "\n" << fls.text;
}

// Joliet and UDF cannot record links, devices or FIFOs: their trees leave them out, and each is
// named, rather than shown as an empty file; the Rock Ridge tree keeps them (above).
TEST_F(RockRidgeWriter, JolietAndUdfLeaveOutWhatOnlyRockRidgeRecords) {
  fs::create_directory_symlink("Mixed Case Folder", dir / "src/folder link");
  fs::path image = dir / "made.iso";
  Output made = Shell(std::string(KELBURN_CLI) + " mkiso --rock --udf -o " + Quote(image.string()) + " " +
                      Quote((dir / "src").string()));
  ASSERT_EQ(made.status, 0) << made.text;
  for (const char* what : {"/src/link: a symbolic link to Mixed Case Folder/a long lower-case name.txt",
                           "/src/absolute link: a symbolic link to /etc/hostname", "/src/fifo: a FIFO",
                           "/src/folder link: a symbolic link to Mixed Case Folder"}) {
    std::string note = std::string("warning: ") + what +
                       ", left out of the Joliet and UDF trees, which cannot record it (the Rock Ridge tree keeps it)";
    EXPECT_NE(made.text.find(note), std::string::npos) << note << "\n" << made.text;
  }
  struct Tree {
    const char* name;
    Listing listed;
  } trees[] = {{"Joliet", ListIsoinfo(image.string(), true)}, {"UDF", List7z(image.string(), "udf")}};
  for (const Tree& t : trees) {
    for (const char* left : {"/src/link", "/src/absolute link", "/src/fifo", "/src/folder link"})
      EXPECT_EQ(t.listed.count(left), 0u) << t.name << " " << left;
    EXPECT_EQ(t.listed.at("/src/Mixed Case Folder/a long lower-case name.txt"), 6) << t.name;
    EXPECT_EQ(t.listed.at("/src/script.sh"), 10) << t.name;
  }
  ExpectIsovfyClean(image.string());
}

TEST_F(RockRidgeWriter, LongIdentifiersOf1999ModeLeaveRoomForTheFields) {
  // (isovfy checks the classic identifier lengths, which 1999 mode exceeds on purpose.)
  fs::path image = Make("--rock --iso1999 --no-joliet");
  FullListing expected = SourceListing(dir / "src", "/src", false);
  expected["/src"] = ModeText(0040755);
  FullListing xorriso = ListXorrisoFull(image.string());
  xorriso.erase("/.rr_moved");
  EXPECT_EQ(xorriso, expected);
  Output isoinfo = Shell("isoinfo -R -l -i " + Quote(image.string()));
  ExpectClean(isoinfo, "isoinfo -R -l");
}

TEST_F(RockRidgeWriter, ARecordingWithRockRidgeVerifiesAgainstItsSources) {
  std::string drive = "virtual:dvd+r:" + Quote((dir / "disc.img").string());
  std::string cli = std::string(KELBURN_CLI) + " ";
  Output burned = Shell(cli + "burn -d " + drive + " --rock " + Quote((dir / "src").string()));
  ASSERT_EQ(burned.status, 0) << burned.text;
  Output verified = Shell(cli + "verify -d " + drive + " --rock " + Quote((dir / "src").string()));
  EXPECT_EQ(verified.status, 0) << verified.text;
  EXPECT_NE(verified.text.find("verified: every file matches"), std::string::npos) << verified.text;
  EXPECT_EQ(verified.text.find("link"), std::string::npos) << verified.text;  // links have no data to compare
}

TEST_F(RockRidgeWriter, SevenZipReadsTheNamesOfTheRockRidgeTree) {
  fs::path image = Make("--rock --no-joliet");
  // 7z does not follow child links either: the relocated folder is listed where it is recorded.
  Listing listed;
  for (auto& [path, size] : List7z(image.string()))
    listed[path.rfind(kRelocated, 0) == 0 ? kInPlace + path.substr(std::strlen(kRelocated)) : path] = size;
  // 7z does not follow continuation areas: the name that needs one is the only one it misses.
  FullListing expected = SourceListing(dir / "src", "/src", false);
  expected.erase("/src/" + ContinuedName());
  for (auto& [path, text] : expected) EXPECT_TRUE(listed.count(path)) << path;
  EXPECT_EQ(listed["/src/Grüße/Übung.bin"], 70000);
}

TEST_F(RockRidgeWriter, RationalModesAsSharedDiscsWantThem) {
  fs::path image = Make("--rock-rational");
  FullListing expected = SourceListing(dir / "src", "/src", true);
  expected["/src"] = ModeText(0040555);
  expected["/.rr_moved"] = ModeText(0040555);
  EXPECT_EQ(ListXorrisoFull(image.string()), expected);
  Output owners = Shell("xorriso -indev " + Quote(image.string()) + " -find / -exec lsdl 2>/dev/null");
  std::regex line(R"(^\S{10}\s+\d+\s+(\d+)\s+(\d+)\s)");
  std::istringstream in(owners.text);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_search(s, m, line)) {
      EXPECT_EQ(m[1].str() + " " + m[2].str(), "0 0") << s;
    }
  }
}

TEST_F(RockRidgeWriter, ANameThatDoesNotFitItsRecordGoesOnInAContinuationArea) {
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  engine.SetRockRidge(true);
  ASSERT_TRUE(engine.InsertDirW(u"\\", Wide(dir / "src"), u"*.*", true, false));
  engine.Prepare();
  const TCDFiles& cd = engine.Compilation();
  EXPECT_GE(cd.ContinuationBlocks, 1u);
  pFileEntry e = cd.Files[size_t(engine.FindFile("\\", ContinuedName()))];
  EXPECT_LE(33 + e->IsoIdentifier.size() + 1 + e->RockRidgeFields.size(), 255u);
  EXPECT_NE(e->RockRidgeFields.find("CE\x1c\x01"), std::string::npos);
  EXPECT_EQ(e->RockRidgeFields.find("NM"), std::string::npos);
  // Without Rock Ridge nothing of it is laid out.
  engine.SetRockRidge(false);
  engine.Prepare();
  EXPECT_EQ(cd.ContinuationBlocks, 0u);
  EXPECT_TRUE(e->RockRidgeFields.empty());
}

// ---- Extracting -------------------------------------------------------------------------------

// Path -> "mode size mtime [-> target]" of a folder's tree on the file system (the top excluded).
FullListing ExtractedTree(const fs::path& top) {
  FullListing l;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    EXPECT_EQ(lstat(it->path().c_str(), &st), 0);
    std::string text = ModeText(st.st_mode);
    if (S_ISREG(st.st_mode)) text += " " + std::to_string(st.st_size);
    if (!S_ISLNK(st.st_mode)) text += " " + std::to_string(st.st_mtime);
    if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(it->path()).string();
    l["/" + it->path().lexically_relative(top).string()] = text;
  }
  return l;
}

struct Extracted {
  const char* name;
  const char* writer;  // %s: the image, then the source folder
  const char* root;    // where the source folder's contents are
};

void PrintTo(const Extracted& e, std::ostream* os) { *os << e.name; }

class ExtractMatchesXorriso : public ::testing::TestWithParam<Extracted> {};

TEST_P(ExtractMatchesXorriso, TimesModesAndLinks) {
  TempDir dir;
  MakeTree(dir / "src");
  fs::path image = dir / "image.iso";
  char command[1024];
  std::snprintf(command, sizeof command, GetParam().writer, image.c_str(), (dir / "src").c_str());
  ASSERT_EQ(Shell(command).status, 0) << command;
  Output ours =
      Shell(std::string(KELBURN_CLI) + " extract -i " + Quote(image.string()) + " " + Quote((dir / "ours").string()));
  EXPECT_EQ(ours.status, 0) << ours.text;
  EXPECT_NE(ours.text.find("not made: "), std::string::npos) << ours.text;  // the FIFO
  Output theirs =
      Shell("xorriso -osirrox on -indev " + Quote(image.string()) + " -extract / " + Quote((dir / "theirs").string()));
  ASSERT_EQ(theirs.status, 0) << theirs.text;
  FullListing expected = ExtractedTree(dir / "theirs");
  expected.erase("/.rr_moved");  // what relocated folders leave behind in the ISO 9660 tree
  // xorriso makes FIFOs; this program names them instead.
  for (auto it = expected.begin(); it != expected.end();)
    it = it->second[0] == 'p' ? expected.erase(it) : std::next(it);
  EXPECT_EQ(ExtractedTree(dir / "ours"), expected);
  EXPECT_EQ(ReadFile(dir / ("ours" + std::string(GetParam().root) + "/Grüße/Übung.bin")), Pattern(70000, 1));
}

INSTANTIATE_TEST_SUITE_P(Images, ExtractMatchesXorriso,
                         ::testing::Values(Extracted{"xorriso_rock_ridge", "xorriso -outdev %s -map %s / 2>&1", ""},
                                           Extracted{"own_rock_ridge", KELBURN_CLI " mkiso --rock -o %s %s 2>&1",
                                                     "/src"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Extract, WithoutRockRidgeFilesGetTheRecordedTimes) {
  TempDir dir;
  WriteFile(dir / "src/old.txt", "old\n");
  struct timeval times[2] = {{kFixedTime, 0}, {kFixedTime, 0}};
  ASSERT_EQ(utimes((dir / "src/old.txt").c_str(), times), 0);
  fs::path image = dir / "plain.iso";
  ASSERT_EQ(Shell("genisoimage -J -o " + Quote(image.string()) + " " + Quote((dir / "src").string())).status, 0);
  Output ours =
      Shell(std::string(KELBURN_CLI) + " extract -i " + Quote(image.string()) + " " + Quote((dir / "ours").string()));
  ASSERT_EQ(ours.status, 0) << ours.text;
  struct stat st;
  ASSERT_EQ(stat((dir / "ours/old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kFixedTime);
}

std::set<std::string> Paths(const Listing& l) {
  std::set<std::string> out;
  for (auto& [path, size] : l) out.insert(path);
  return out;
}

// A disc whose first session xorriso wrote with its defaults gets a second one from this engine.
class RockRidgeAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeTree(dir / "src");
    WriteFile(dir / "src" / TooLongForJoliet(), "long\n");
    WriteFile(dir / "added.txt", "added\n");
    fs::path first = dir / "first.iso";
    ASSERT_EQ(
        Shell("xorriso -outdev " + Quote(first.string()) + " -map " + Quote((dir / "src").string()) + " /").status, 0);
    firstListing = ListXorrisoFull(first.string());
    ASSERT_EQ(Shell(cli + "burn-iso -d " + drive + " " + Quote(first.string())).status, 0);
  }
  Output Append(const std::string& options) {
    return Shell(cli + "burn -d " + drive + " --append " + options + " " + Quote((dir / "added.txt").string()));
  }
  // The last session as xorriso loads it.
  FullListing LastSession() {
    start = LastSessionStart(disc);
    EXPECT_GT(start, 0u);
    return ListXorrisoFull(disc.string(), "-load lba " + std::to_string(start));
  }
  std::set<std::string> ListedByTheCli() {
    Output listed = Shell(cli + "ls-disc -d " + drive);
    EXPECT_EQ(listed.status, 0) << listed.text;
    std::set<std::string> paths;
    std::regex line(R"(^\s*\S+  (.*?)/?( -> .*)?$)");
    std::istringstream in(listed.text);
    for (std::string s; std::getline(in, s);) {
      std::smatch m;
      if (std::regex_match(s, m, line)) paths.insert(m[1]);
    }
    return paths;
  }

  TempDir dir;
  fs::path disc = dir / "disc.img";
  std::string drive = "virtual:dvd+r:" + Quote(disc.string());
  std::string cli = std::string(KELBURN_CLI) + " ";
  FullListing firstListing;
  uint32_t start = 0;
};

TEST_F(RockRidgeAppend, WithoutRockRidgeEarlierFilesKeepTheirNamesAndWhatIsLeftOutIsNamed) {
  Output appended = Append("");
  ASSERT_EQ(appended.status, 0) << appended.text;
  for (std::string left :
       {std::string("warning: /link: a symbolic link to Mixed Case Folder/a long lower-case name.txt, left out"),
        std::string("warning: /absolute link: a symbolic link to /etc/hostname, left out"),
        std::string("warning: /fifo: a FIFO, left out"),
        "warning: /" + TooLongForJoliet() + ": Joliet records it as '" + TooLongForJoliet().substr(0, 100),
        std::string("warning: /Mixed Case Folder/a;b.txt: Joliet records it as 'a_b.txt' (--rock keeps the name)")})
    EXPECT_NE(appended.text.find(left), std::string::npos) << left << "\n" << appended.text;

  // Every name but those Joliet cannot hold stays: the long one keeps its start and its extension,
  // the one with ";" gets "_" for it.
  std::set<std::string> expected = {"/added.txt", "/Mixed Case Folder/a_b.txt"};
  for (auto& [path, text] : firstListing)
    if ((text[0] == 'd' || text[0] == '-') && path != "/" + TooLongForJoliet() && path != "/Mixed Case Folder/a;b.txt")
      expected.insert(path);
  auto withoutTheLongName = [](std::set<std::string> paths) {
    size_t shortened = 0;
    for (auto it = paths.begin(); it != paths.end();) {
      bool longName = it->rfind("/" + TooLongForJoliet().substr(0, 100), 0) == 0;
      shortened += longName && it->size() > 101 && it->substr(it->size() - 4) == ".txt";
      it = longName ? paths.erase(it) : std::next(it);
    }
    EXPECT_EQ(shortened, 1u);
    return paths;
  };
  EXPECT_EQ(withoutTheLongName(ListedByTheCli()), expected);
  std::set<std::string> fromXorriso;
  for (auto& [path, text] : LastSession()) fromXorriso.insert(path);
  EXPECT_EQ(withoutTheLongName(fromXorriso), expected);
  Listing sevenZip = List7z(LastSessionView(disc, start, dir / "view.iso").string());
  EXPECT_EQ(withoutTheLongName(Paths(sevenZip)), expected);
  EXPECT_EQ(sevenZip["/Grüße/Übung.bin"], 70000);
}

TEST_F(RockRidgeAppend, WithRockRidgeEveryEarlierEntryStaysAsItWas) {
  Output appended = Append("--rock");
  ASSERT_EQ(appended.status, 0) << appended.text;
  // The only warnings name what the new session's Joliet tree cannot record.
  std::set<std::string> warnings, joliet;
  std::istringstream lines(appended.text);
  for (std::string s; std::getline(lines, s);)
    if (s.find("warning") != std::string::npos) warnings.insert(s);
  for (const char* what : {"/link: a symbolic link to Mixed Case Folder/a long lower-case name.txt",
                           "/absolute link: a symbolic link to /etc/hostname", "/fifo: a FIFO"})
    joliet.insert(std::string("kelburn-cli: warning: ") + what +
                  ", left out of the Joliet tree, which cannot record it (the Rock Ridge tree keeps it)");
  EXPECT_EQ(warnings, joliet);
  FullListing expected = firstListing;
  struct stat st;
  ASSERT_EQ(stat((dir / "added.txt").c_str(), &st), 0);
  expected["/added.txt"] = ModeText(st.st_mode) + " 6";
  FullListing last = LastSession();
  last.erase("/.rr_moved");  // the new session relocates the deep folder
  EXPECT_EQ(last, expected);
  std::set<std::string> paths;
  for (auto& [path, text] : expected) paths.insert(path);
  EXPECT_EQ(ListedByTheCli(), paths);
}

#endif

}  // namespace
}  // namespace kel::test
