// kelburn-cli's verify, dedup, ls-disc and extract, on images it builds and on a virtual DVD-ROM
// pressed from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CliSupport.h"
#include "DriveTestSupport.h"
#include "TestUtil.h"

namespace kel::test {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

// Every seventh byte is shifted by its index modulo 11, so the pattern repeats only after 77
// bytes: with seed 'a', bytes 0, 7 and 14 are 'a', 'h' and 'd'. Equal arguments give equal files,
// and another seed gives a file of the same size with other contents.
std::string Content(size_t size, char seed) {
  std::string s(size, seed);
  for (size_t i = 0; i < size; i += 7) s[i] = char(seed + i % 11);
  return s;
}

// Replaces a file that exists already, which is how a test changes a source after the image was
// made. The temporary stream closes at the end of the statement, so the bytes are out before a
// command reads them.
void Put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing copy fails the comparison
// with its source, none of which is empty here.
std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder "tree" with duplicates, a subfolder and a long name, and its image.
struct CliChecks : ::testing::Test {
  // The image is built anew for each test, before the test can touch the tree. other.bin has the
  // size of the three duplicates but not their bytes, so size alone cannot tell them apart.
  // ASSERT_EQ needs a function returning void, which a constructor is not, and its failure here
  // skips the test body.
  void SetUp() override {
    Put(root / "tree/one.bin", Content(10000, 'a'));
    Put(root / "tree/two.bin", Content(10000, 'a'));
    Put(root / "tree/sub/three.bin", Content(10000, 'a'));
    Put(root / "tree/sub/other.bin", Content(10000, 'b'));
    Put(root / "tree/A long name; with a semicolon.txt", "long\n");
    CliRun r = Cli("mkiso -o " + image + " " + (root / "tree").string());
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // The next two members are initialized from the ones above them, so this order of declaration
  // has to stay.
  fs::path root = TempDir("clichecks");
  std::string image = (root / "tree.iso").string();
  std::string drive = "virtual:dvd-rom:" + image;
};

// 10000 bytes take 5 blocks. One of the three equal files is kept and two are saved: 2 x 5 = 10
// blocks, or 20480 bytes. other.bin must not appear, since only its size matches.
TEST_F(CliChecks, DedupReportsTheGroupAndTheSaving) {
  CliRun r = Cli("dedup " + (root / "tree").string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 files of 10000 bytes:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("saved 20480 bytes (10 blocks)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("other.bin"), std::string::npos) << r.out;
}

TEST_F(CliChecks, ListingIsTheSameFromTheImageAndFromTheDisc) {
  CliRun fromImage = Cli("ls-disc -i " + image);
  EXPECT_EQ(fromImage.status, 0) << fromImage.out;
  EXPECT_NE(fromImage.out.find("         DIR  /tree/sub/\n"), std::string::npos) << fromImage.out;
  // The Joliet tree records ";" as "_".
  EXPECT_NE(fromImage.out.find("           5  /tree/A long name_ with a semicolon.txt\n"), std::string::npos);
  EXPECT_NE(fromImage.out.find("       10000  /tree/sub/other.bin\n"), std::string::npos);
  CliRun fromDisc = Cli("ls-disc -d " + drive);
  EXPECT_EQ(fromDisc.status, 0);
  EXPECT_EQ(fromDisc.out, fromImage.out);
  // Status 1 is for an image that cannot be opened, 2 for a command line that names no source at
  // all.
  EXPECT_EQ(Cli("ls-disc -i " + (root / "missing.iso").string()).status, 1);
  EXPECT_EQ(Cli("ls-disc").status, 2);
}

TEST_F(CliChecks, ExtractCopiesEveryFileWhole) {
  for (std::string source : {"-i " + image, "-d " + drive}) {
    // source[1] is the option letter, and to_string turns it into its character code: "-i"
    // extracts to out105 and "-d" to out100. Each source thus gets its own folder, and files from
    // the first cannot pass for those of the second.
    fs::path out = root / ("out" + std::to_string(source[1]));
    CliRun r = Cli("extract " + source + " " + out.string());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* name : {"one.bin", "two.bin", "sub/three.bin", "sub/other.bin"})
      EXPECT_TRUE(testutil::SameBytes(Get(out / "tree" / name), Get(root / "tree" / name))) << source << " " << name;
    // Under the name the Joliet tree records.
    EXPECT_TRUE(Get(out / "tree" / "A long name_ with a semicolon.txt") ==
                Get(root / "tree" / "A long name; with a semicolon.txt"))
        << source;
  }
}

TEST_F(CliChecks, VerifyPassesForTheSourcesAndFailsForAChangedOne) {
  CliRun ok = Cli("verify -d " + drive + " " + (root / "tree").string());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("OK      /tree/sub/other.bin\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("verified: every file matches\n"), std::string::npos);

  // Only the source changes; the disc keeps the bytes of seed 'b'. The size stays at 10000, so the
  // difference shows only if the contents are read and compared. The unchanged files must still be
  // reported as OK beside the failure.
  Put(root / "tree/sub/other.bin", Content(10000, 'c'));
  CliRun bad = Cli("verify -d " + drive + " " + (root / "tree").string());
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("FAILED  /tree/sub/other.bin: its contents differ\n"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("OK      /tree/one.bin\n"), std::string::npos) << bad.out;
}

// Names that would make a listing's lines ambiguous are written as % and hex digits, as ls does.
TEST_F(CliChecks, AwkwardRecordedNamesListOneLineEach) {
  // The percent sign is escaped too, as %25, so that a tab written as %09 cannot be confused with
  // a name that really holds those three characters.
  for (const char* name : {"tab\there", "line\nfeed", "50%"}) Put(root / "odd" / name, "x");
  std::string odd = (root / "odd.iso").string();
  // Rock Ridge, switched on by -R, can record these names as they are. xorriso puts the folder's
  // contents at the root, so the paths expected below have no "/odd" in front, unlike the "/tree"
  // paths of mkiso.
  Output made = Shell("xorriso -as mkisofs -R -o " + odd + " " + (root / "odd").string());
  ASSERT_EQ(made.status, 0) << made.text;
  CliRun r = Cli("ls-disc -i " + odd);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"           1  /tab%09here\n", "           1  /line%0Afeed\n", "           1  /50%25\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A listing that does not reach its file is a failure, whatever the command found.
TEST_F(CliChecks, OutputThatCannotBeWrittenFailsTheCommand) {
  for (std::string args : {"ls " + (root / "tree").string(), "ls-disc -i " + image, "dedup " + (root / "tree").string(),
                           "drives " + drive, "info -d " + drive}) {
    // On Linux each write to /dev/full fails for lack of space. The redirection inside the
    // parentheses covers standard output only, so the message on standard error can still be
    // captured.
    Output full = Shell("(" + std::string(KELBURN_CLI) + " " + args + " >/dev/full)");
    EXPECT_EQ(full.status, 1) << args << "\n" << full.text;
    EXPECT_NE(full.text.find("kelburn-cli: cannot write the output: No space left on device\n"), std::string::npos)
        << args << "\n" << full.text;
    // The same command succeeds when its output is accepted, which pins the failure above on the
    // writing alone.
    EXPECT_EQ(Cli(args + " >/dev/null").status, 0) << args;
  }
}

TEST_F(CliChecks, ASessionThatCannotBeFoundOrReadIsAnError) {
  // No file is created for this path, and the virtual drive takes it as a blank disc. It has no
  // session at all, unlike the disc of zeros below, whose one session cannot be read; the two must
  // give different messages.
  std::string blank = "virtual:dvd+r:" + (root / "blank.img").string();
  std::string tree = (root / "tree").string(), out = (root / "out").string();
  // A pressed disc of zeros has a session but no volume in it.
  std::ofstream((root / "zeros.iso").string(), std::ios::binary) << std::string(64 * 2048, '\0');
  std::string zeros = "virtual:dvd-rom:" + (root / "zeros.iso").string();
  const struct {
    std::string args, message;
  } cases[] = {
      {"ls-disc -d " + blank, "ls-disc: the disc holds no session\n"},
      {"extract -d " + blank + " " + out, "extract: the disc holds no session\n"},
      {"verify -d " + blank + " " + tree, "verify: the disc holds no session\n"},
      {"ls-disc -d " + drive + " --session 2", "ls-disc: the disc has no session 2 (it holds 1)\n"},
      {"extract -d " + drive + " --session 3 " + out, "extract: the disc has no session 3 (it holds 1)\n"},
      {"ls-disc -d " + zeros, "ls-disc: session 1 of the disc cannot be read (no volume descriptor)\n"},
      {"verify -d " + zeros + " " + tree, "verify: session 1 of the disc cannot be read (no volume descriptor)\n"},
  };
  for (const auto& c : cases) {
    CliRun r = Cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
  // The extractions above failed before they created their target folder.
  EXPECT_FALSE(fs::exists(out));
  // Appending behind a session that cannot be read would drop its files from the new last session.
  // (Recorded from an image that starts a UDF recognition sequence and holds nothing more.)
  std::string bare(64 * 2048, '\0');
  // Block 16 starts at byte 32768. The length 6 is needed because the literal begins with a zero
  // byte, at which a string built without a length would end. This identifier is enough for
  // burn-iso to accept the image, while a reader still finds no volume descriptor.
  bare.replace(16 * 2048, 6, std::string("\0BEA01", 6));
  Put(root / "bare.iso", bare);
  std::string recorded = "virtual:dvd+r:" + (root / "recorded.img").string();
  CliRun pressed = Cli("burn-iso -d " + recorded + " " + (root / "bare.iso").string());
  ASSERT_EQ(pressed.status, 0) << pressed.out;
  CliRun append = Cli("burn --append -d " + recorded + " " + tree);
  EXPECT_EQ(append.status, 1) << append.out;
  EXPECT_NE(append.out.find("burn: session 1 of the disc cannot be read (no volume descriptor); nothing was written\n"),
            std::string::npos)
      << append.out;
  // The count is still 1, so the refused append has added no session to the disc.
  EXPECT_NE(Cli("info -d " + recorded).out.find("Sessions: 1\n"), std::string::npos);
  // Naming the only session gives the listing of the image itself, so the option is shown to work
  // as well as to refuse numbers that are too high.
  CliRun first = Cli("ls-disc -d " + drive + " --session 1");
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, Cli("ls-disc -i " + image).out);
}

#endif

}  // namespace
}  // namespace kel::test
