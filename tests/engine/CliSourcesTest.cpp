// kelburn-cli on sources that are awkward on disk (unreadable folders and files, links, names the
// rules drop) and on image files that fail, are aborted, lie inside the sources or are pipes.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "CliSupport.h"
#include "ImageFixture.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kCli = KELBURN_CLI;

// The files beside an image: the image itself and nothing half-made.
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

void ExpectSays(const Output& o, const std::string& text, const std::string& what) {
  EXPECT_NE(o.text.find(text), std::string::npos) << what << ": no \"" << text << "\" in\n" << o.text;
}

class CliSources : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  fs::path out = dir / "out";
  void SetUp() override { fs::create_directories(out); }
  std::string Image(const std::string& name = "tree.iso") { return (out / name).string(); }
};

// Folders and files the user may not read. Root reads everything, so the commands then run as an
// ordinary user.
TEST_F(CliSources, UnreadableEntriesAreNamedAndFailUnlessSkipped) {
  WriteFile(src / "open/kept.txt", "kept\n");
  WriteFile(src / "closed/secret.txt", "secret\n");
  WriteFile(src / "locked.txt", "locked\n");
  WriteFile(src / "deep/closed/inner.txt", "inner\n");
  fs::permissions(src / "closed", fs::perms::none);
  fs::permissions(src / "deep/closed", fs::perms::none);
  fs::permissions(src / "locked.txt", fs::perms::none);
  std::string as = "";
  if (geteuid() == 0) {
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(out, fs::perms::all);
  }
  const std::string tree = Quote(src.string());
  struct Case {
    std::string command;
    int status;
    const char* verdict;  // how each unreadable entry is named
  } cases[] = {
      {"ls " + tree, 1, "kelburn-cli: error: "},
      {"mkiso -o " + Quote(Image()) + " " + tree, 1, "kelburn-cli: error: "},
      {"ls --skip-unreadable " + tree, 0, "kelburn-cli: warning: "},
      {"mkiso --skip-unreadable -o " + Quote(Image()) + " " + tree, 0, "kelburn-cli: warning: "},
  };
  for (const Case& c : cases) {
    Output o = Shell(as + kCli + " " + c.command);
    EXPECT_EQ(o.status, c.status) << c.command << ":\n" << o.text;
    for (const std::string& named :
         {"cannot list the folder '" + (src / "closed").string() + "': Permission denied",
          "cannot list the folder '" + (src / "deep/closed").string() + "': Permission denied",
          "cannot read '" + (src / "locked.txt").string() + "': Permission denied"})
      ExpectSays(o, c.verdict + named, c.command);
    if (c.status == 1) {
      ExpectSays(o, "3 entries cannot be read; nothing was made", c.command);
      EXPECT_FALSE(fs::exists(Image())) << c.command;
    } else {
      EXPECT_EQ(o.text.find("kelburn-cli: error"), std::string::npos) << o.text;
      ExpectSays(o, "Permission denied (left out)", c.command);
    }
  }
  // What was left out is not on the disc, not even as an empty folder; the rest is.
  Listing listed = List7z(Image());
  EXPECT_EQ(listed, (Listing{{"/src", -1}, {"/src/open", -1}, {"/src/open/kept.txt", 5}, {"/src/deep", -1}}));
  // A folder given itself that cannot be listed gets no entry either.
  Output o = Shell(as + kCli + " ls --skip-unreadable " + Quote((src / "closed").string()) + " " +
                   Quote((src / "open").string()));
  EXPECT_EQ(o.status, 0) << o.text;
  EXPECT_EQ(o.text.find("\\closed\t"), std::string::npos) << o.text;
  ExpectSays(o, "\\open\\kept.txt\t", "ls of a closed and an open folder");
  for (const char* closed : {"closed", "deep/closed", "locked.txt"})
    fs::permissions(src / closed, fs::perms::owner_all);
}

// Links are followed, to files and folders, except into a folder the walk is inside of; links
// that lead nowhere and entries that are neither files nor folders are named and left out.
TEST_F(CliSources, LinksFollowOneRuleAndNeverFailTheTree) {
  WriteFile(src / "sub/leaf.txt", "leaf\n");
  fs::create_directory_symlink("..", src / "sub/up");
  fs::create_directory_symlink(src / "sub", src / "again");
  fs::create_symlink("sub/leaf.txt", src / "leaf-link.txt");
  fs::create_symlink(dir / "nowhere", src / "dangling");
  fs::create_symlink("self", src / "self");
  ASSERT_EQ(Shell("mkfifo " + Quote((src / "pipe").string())).status, 0);

  Output ls = Shell(kCli + " ls " + Quote(src.string()));
  Output made = Shell(kCli + " mkiso -o " + Quote(Image()) + " " + Quote(src.string()));
  for (const Output* o : {&ls, &made}) {
    EXPECT_EQ(o->status, 0) << o->text;
    ExpectSays(*o,
               "warning: left out the link '" + (src / "sub/up").string() + "': it leads to '" + src.string() +
                   "', a folder it is inside of",
               "cycle");
    ExpectSays(*o, "warning: left out the link '" + (src / "again/up").string() + "'", "cycle through a link");
    ExpectSays(*o,
               "warning: left out the link '" + (src / "dangling").string() +
                   "': its target cannot be reached (No such file or directory)",
               "dangling link");
    ExpectSays(*o, "warning: left out the link '" + (src / "self").string() + "': its target cannot be reached",
               "link to itself");
    ExpectSays(*o, "warning: left out '" + (src / "pipe").string() + "': neither a file nor a folder", "pipe");
  }
  EXPECT_EQ(List7z(Image()), (Listing{{"/src", -1},
                                      {"/src/sub", -1},
                                      {"/src/sub/leaf.txt", 5},
                                      {"/src/again", -1},
                                      {"/src/again/leaf.txt", 5},
                                      {"/src/leaf-link.txt", 5}}));
}

// Names the rules make one entry: the first stays, each other one is named with what kept its place.
TEST_F(CliSources, EntriesTheNamingRulesDropAreNamed) {
  WriteFile(src / "Report.TXT", "first\n");
  WriteFile(src / "report.txt", "second\n");
  WriteFile(src / "Data/inside.txt", "inside\n");
  WriteFile(src / "data", "a file named like the folder\n");
  const std::string tooLong(218, 'n');
  WriteFile(src / tooLong, "long\n");
  const std::string kept217(217, 'k');
  WriteFile(src / kept217, "217\n");
  WriteFile(src / "Docs/upper.txt", "upper\n");
  WriteFile(src / "docs/lower.txt", "lower\n");
  Output ls = Shell(kCli + " ls " + Quote(src.string()));
  Output made = Shell(kCli + " mkiso -o " + Quote(Image()) + " " + Quote(src.string()));
  for (const Output* o : {&ls, &made}) {
    EXPECT_EQ(o->status, 0) << o->text;
    ExpectSays(*o,
               "warning: left out '" + (src / "report.txt").string() + "': its name equals that of '" +
                   (src / "Report.TXT").string() + "' ignoring case, which is kept",
               "case twins");
    ExpectSays(*o, "warning: left out '" + (src / "data").string() + "': the folder '\\src\\Data' has its name",
               "file");
    ExpectSays(*o, "warning: left out '" + (src / tooLong).string() + "': its name is longer than 217 UTF-16 units",
               "long name");
    EXPECT_EQ(o->text.find(kept217 + "'"), std::string::npos) << "217 units are a name, not a note";
    ExpectSays(*o,
               "warning: joined the folder '" + (src / "docs").string() +
                   "' to '\\src\\Docs', whose name differs only in case",
               "folder twins");
  }
  Listing listed = List7z(Image());
  EXPECT_EQ(listed.count("/src/Report.TXT") + listed.count("/src/report.txt"), 1u);
  EXPECT_EQ(listed.at("/src/Data"), -1);
  EXPECT_EQ(listed.at("/src/Docs/upper.txt"), 6);
  EXPECT_EQ(listed.at("/src/Docs/lower.txt"), 6);
  // 217 units are kept whole in the tree; the Joliet tree records what fits one record.
  ExpectSays(ls, "\\src\\" + kept217 + "\t", "ls");
  EXPECT_EQ(listed.count("/src/" + kept217.substr(0, 110)), 1u);
}

// How often `command` opens the folder `folder` itself (to list it), as the kernel reports it (the
// closes are watched too: the kernel joins repeated events that come one after another).
int OpensOf(const fs::path& folder, const std::string& command) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  int watch = inotify_add_watch(fd, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  EXPECT_GE(watch, 0);
  Output o = Shell(command);
  EXPECT_EQ(o.status, 0) << command << ":\n" << o.text;
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(fd, events, sizeof events)) > 0;)
    for (char* p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      opens += e->wd == watch && e->len == 0 && (e->mask & IN_OPEN);
    }
  close(fd);
  return opens;
}

// Every command that takes sources reads the listing of each folder given once, as it reads the
// folders inside it: the folder is made in the compilation from that listing.
TEST_F(CliSources, EachFolderGivenIsListedOnce) {
  WriteFile(src / "top/a.txt", "a\n");
  WriteFile(src / "top/inner/b.txt", "b\n");
  const fs::path top = src / "top";
  const std::string image = Image();
  for (const std::string& args : {std::string("ls "), std::string("dedup "), "mkiso -o " + Quote(image) + " ",
                                  "verify -d virtual:dvd-rom:" + Quote(image) + " "}) {
    EXPECT_EQ(OpensOf(top, kCli + " " + args + Quote(top.string())), 1) << args;
    EXPECT_EQ(OpensOf(top / "inner", kCli + " " + args + Quote(top.string())), 1) << args;
  }
}

// The folders given follow the naming rules of the folders inside them: one whose name differs
// only in case joins the first, one whose name a file given before has is left out; each is named.
TEST_F(CliSources, FoldersGivenAreNamedWhenTheNamingRulesJoinOrDropThem) {
  WriteFile(src / "one/Top/a.txt", "a\n");
  WriteFile(src / "two/top/b.txt", "b\n");
  WriteFile(src / "three/data", "a file\n");
  WriteFile(src / "four/data/c.txt", "c\n");
  Output o = Shell(kCli + " ls " + Quote((src / "one/Top").string()) + " " + Quote((src / "two/top").string()) + " " +
                   Quote((src / "three/data").string()) + " " + Quote((src / "four/data").string()));
  EXPECT_EQ(o.status, 0) << o.text;
  ExpectSays(
      o, "warning: joined the folder '" + (src / "two/top").string() + "' to '\\Top', whose name differs only in case",
      "folder twins");
  ExpectSays(o,
             "warning: left out the folder '" + (src / "four/data").string() + "' with its contents: the file '" +
                 (src / "three/data").string() + "' has its name ignoring case",
             "folder after a file");
  ExpectSays(o, "\\Top\\b.txt\t", "joined");
  EXPECT_EQ(o.text.find("c.txt"), std::string::npos) << o.text;
}

// A build that fails or is stopped leaves no partial image, and an image of the same name from an
// earlier run stays as it was.
TEST_F(CliSources, AFailedBuildKeepsThePreviousImage) {
  WriteFile(src / "small.txt", "small\n");
  ASSERT_EQ(Shell(kCli + " mkiso -o " + Quote(Image()) + " " + Quote(src.string())).status, 0);
  const std::string before = ReadFile(Image());
  ASSERT_FALSE(before.empty());
  // Data beyond the file-size limit, then zeros that take a while to stream (their holes unread).
  WriteFile(src / "data.bin", Pattern(5 << 20, 2));
  ASSERT_EQ(Shell("truncate -s 400G " + Quote((src / "sparse.bin").string())).status, 0);
  const std::string build = kCli + " mkiso -o " + Quote(Image()) + " " + Quote(src.string());
  struct Case {
    const char* what;
    std::string command;
    std::string message;
  } cases[] = {
      {"Ctrl-C", InterruptedOnProgress("mkiso", "-o " + Quote(Image()) + " " + Quote(src.string())),
       "kelburn-cli: mkiso: Aborted by user"},
      {"file-size limit", "bash -c " + Quote("trap '' XFSZ; ulimit -f 4096; exec " + build),
       "kelburn-cli: mkiso: Error creating file \\" + Image() + "\\: File too large"},
  };
  for (const Case& c : cases) {
    Output o = Shell(c.command);
    EXPECT_EQ(o.status, 1) << c.what << ":\n" << o.text;
    ExpectSays(o, c.message, c.what);
    EXPECT_EQ(FilesIn(out), std::set<std::string>{"tree.iso"}) << c.what;
    EXPECT_TRUE(testutil::SameBytes(ReadFile(Image()), before)) << c.what << ": the earlier image changed";
  }
}

// The image being written is never one of its sources, however often the build runs.
TEST_F(CliSources, TheImageInsideItsSourcesIsLeftOut) {
  WriteFile(src / "a.txt", "a\n");
  std::string image = (src / "inside.iso").string();
  for (int run = 0; run < 2; ++run) {
    Output o = Shell(kCli + " mkiso -o " + Quote(image) + " " + Quote(src.string()));
    EXPECT_EQ(o.status, 0) << o.text;
    if (run == 1) ExpectSays(o, "warning: left out '" + image + "': it is the image file being written", "run 2");
    EXPECT_EQ(List7z(image), (Listing{{"/src", -1}, {"/src/a.txt", 2}})) << "run " << run;
  }
  EXPECT_EQ(FilesIn(src), (std::set<std::string>{"a.txt", "inside.iso"}));
}

// Pipes get every byte, zeros included; the bytes read back as the image.
TEST_F(CliSources, ImagesGoToStandardOutputAndToPipes) {
  WriteFile(src / "data.bin", Pattern(200000, 3));
  ASSERT_EQ(Shell("truncate -s 3M " + Quote((src / "zeros.bin").string())).status, 0);
  const std::string tree = Quote(src.string());
  std::string piped = Image("piped.iso"), fifo = (dir / "fifo").string(), fromFifo = Image("fifo.iso");
  Output o = Shell(kCli + " mkiso -o - " + tree + " | cat > " + Quote(piped));
  EXPECT_EQ(o.status, 0) << o.text;
  ASSERT_EQ(Shell("mkfifo " + Quote(fifo)).status, 0);
  o = Shell("cat " + Quote(fifo) + " > " + Quote(fromFifo) + " & " + kCli + " mkiso -o " + Quote(fifo) + " " + tree +
            "; status=$?; wait; exit $status");
  EXPECT_EQ(o.status, 0) << o.text;
  for (const std::string& image : {piped, fromFifo}) {
    EXPECT_EQ(List7z(image), (Listing{{"/src", -1}, {"/src/data.bin", 200000}, {"/src/zeros.bin", 3 << 20}}));
    EXPECT_TRUE(SameCommandOutput("7z x -so " + Quote(image) + " src/data.bin 2>/dev/null", src / "data.bin"));
    EXPECT_TRUE(SameCommandOutput("7z x -so " + Quote(image) + " src/zeros.bin 2>/dev/null", src / "zeros.bin"));
    EXPECT_EQ(fs::file_size(image) % (32 * 2048), 0u);
  }
  // A pipe whose reader went away ends the build, as it ends any program that writes to it.
  o = Shell("bash -c " + Quote(kCli + " mkiso -o - " + tree + " | head -c 100 > /dev/null; exit ${PIPESTATUS[0]}"));
  EXPECT_NE(o.status, 0) << o.text;
}

TEST_F(CliSources, MkisoTellsItsWholeUsageCutLabelsAndDuplicates) {
  WriteFile(src / "one.bin", Pattern(5000, 7));
  WriteFile(src / "two.bin", Pattern(5000, 7));
  Output usage = Shell(kCli + " mkiso -o " + Quote(Image()));
  EXPECT_EQ(usage.status, 2) << usage.text;
  for (const char* option :
       {"--no-joliet", "--iso1999", "--udf", "--boot FILE", "--dedup", "--skip-unreadable", "--cache MB"})
    ExpectSays(usage, option, "usage after an error");

  const std::string label = "A label of forty characters, quite long";
  Output cut =
      Shell(kCli + " mkiso --udf --dedup -V " + Quote(label) + " -o " + Quote(Image()) + " " + Quote(src.string()));
  EXPECT_EQ(cut.status, 0) << cut.text;
  ExpectSays(cut, "the ISO 9660 tree records the label cut to 31 characters: 'A LABEL OF FORTY CHARACTERS_ QU'", "ISO");
  ExpectSays(cut, "the Joliet tree records the label cut to 16 characters: '" + label.substr(0, 16) + "'", "Joliet");
  ExpectSays(cut, "the UDF tree records the label cut to 15 characters: '" + label.substr(0, 15) + "'", "UDF");
  ExpectSays(cut, "2 files of 5000 bytes:", "dedup");
  ExpectSays(cut, "saved 6144 bytes (3 blocks)", "dedup");
  // The two names share one extent.
  Output info = Shell("isoinfo -J -l -i " + Quote(Image()) + " | grep '\\.bin'");
  std::regex extent(R"(\[\s*(\d+) )");
  std::vector<std::string> extents;
  std::istringstream lines(info.text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, extent)) extents.push_back(m[1]);
  }
  ASSERT_EQ(extents.size(), 2u) << info.text;
  EXPECT_EQ(extents[0], extents[1]) << info.text;

  Output fits = Shell(kCli + " mkiso -V Short -o " + Quote(Image()) + " " + Quote(src.string()));
  EXPECT_EQ(fits.text.find("records the label cut"), std::string::npos) << fits.text;
}

}  // namespace
}  // namespace kel::test
