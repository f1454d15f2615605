// Images made by kelburn-cli, read back by independent readers: every reader lists every file
// once with its size, and extracted files are byte-identical to their sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "ImageFixture.h"
#include "ReaderSupport.h"

namespace kel {
namespace {

using namespace test;

// Runs kelburn-cli in a shell to make images from small source trees and has separate programs
// such as xorriso, isoinfo and 7z judge them. A test that compares listings first builds its tree
// through the fixture, which notes what a reader has to show while it writes the sources; then it
// makes the image, lists it and, where contents matter, extracts it or streams files out for a
// byte comparison. The other tests look at the effect of options, the error texts, an interrupted
// build and a boot in an emulator. GoogleTest makes a new fixture for each test, so folders and
// expectations start empty.
Output MakeIso(const std::string& args) { return Shell(std::string(KELBURN_CLI) + " mkiso " + args); }

// The ISO 9660 tree has other names: the same shape of folders and sizes, names unique per folder.
std::multiset<std::pair<size_t, int64_t>> Shape(const Listing& l) {
  std::multiset<std::pair<size_t, int64_t>> shape;
  // The depth is the number of slashes: "/udf/zero.bin" with no bytes gives {2, 0}. A multiset
  // keeps duplicates, so two files of equal depth and size must both be there.
  for (auto& [path, size] : l) shape.insert({size_t(std::count(path.begin(), path.end(), '/')), size});
  return shape;
}

// Holds the source tree and what is expected of its image. The sources have to be written before
// the image is made, and a file that a test writes without File needs its own entry in expected,
// or the listings will not match.
class IsoReaders : public ::testing::Test {
 protected:
  // Adds a source file under `top` and what readers must list for it.
  void File(const std::string& rel, const std::string& bytes, std::string listed = "") {
    WriteFile(src / rel, bytes);
    // The key is the path a reader shows, with a leading slash, while the file itself stays under
    // rel. The two differ only when listed is given, as for a name that the image shortens.
    expected["/" + (listed.empty() ? rel : listed)] = int64_t(bytes.size());
    contents["/" + (listed.empty() ? rel : listed)] = src / rel;
  }
  // File adds no entry for the folders above it, so a test that compares listings has to name each
  // level here, parents included. A size of -1 marks a folder.
  void Folder(const std::string& rel) {
    fs::create_directories(src / rel);
    expected["/" + rel] = -1;
  }
  void ExpectExtracted(const fs::path& out, const std::string& reader) {
    // The leading slash is cut off because appending an absolute path to out would replace out,
    // and the source would then be looked up at the root of the file system.
    for (auto& [path, source] : contents)
      EXPECT_TRUE(SameFiles(out / fs::u8path(path.substr(1)), source)) << reader << " " << path;
  }
  TempDir dir;
  fs::path src = dir.path() / "src";
  Listing expected;
  std::map<std::string, fs::path> contents;
};

TEST_F(IsoReaders, EveryReaderListsAndExtractsTheTree) {
  // With its extension this name has 150 characters; readers of the Joliet names are to show 106 +
  // 4 = 110 of them.
  const std::string longStem(146, 'L');
  Folder("Mixed Tree");
  Folder("Mixed Tree/A");
  Folder("Mixed Tree/A/B");
  Folder("Mixed Tree/A/B/C");
  Folder("Mixed Tree/Empty");
  Folder("Mixed Tree/photos");
  // This name and the next agree in their first 13 characters, so their short ISO 9660 names
  // compete for LONGDIRECTO; the check after the listings wants the first to get it.
  Folder("LongDirectoryOne");
  Folder("LongDirectoryTwo");
  File("Mixed Tree/A/B/C/deep.txt", "deep\n");
  File("Mixed Tree/A/B/empty.dat", "");
  File("Mixed Tree/MiXeD CaSe.TxT", "case\n");
  // 4097 bytes are two sectors of 2048 and one byte more, so the last sector is almost empty; the
  // 2048 bytes further down fill one sector exactly.
  File("Mixed Tree/lower case.txt", Pattern(4097, 4));
  File("Mixed Tree/.hidden", "hidden\n");
  File("Mixed Tree/\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC.txt", "unicode\n");
  File("Mixed Tree/" + std::string(100, 'n') + ".dat", Pattern(2048, 5));
  // Longer than a Joliet record holds: recorded with its first 106 units and its extension.
  File("Mixed Tree/" + longStem + ".txt", "long\n", "Mixed Tree/" + longStem.substr(0, 106) + ".txt");
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo_%05d.jpg", i);
    // Sizes run from 1000 to 88000 bytes in steps of 3000, all different, so a listing that mixes
    // up two photos fails on the size alone.
    File(std::string("Mixed Tree/photos/") + name, Pattern(1000 + size_t(i) * 3000, unsigned(i)));
  }
  File("Mixed Tree/random.bin", Pattern(300000, 9));
  File("LongDirectoryOne/one.txt", "1\n");
  File("LongDirectoryTwo/two.txt", "2\n");
  // This file lies beside src, not in it, and goes to the root of the image as a source of its
  // own; File cannot write there, so both maps are filled by hand.
  WriteFile(dir / "rootfile.bin", Pattern(70000, 7));
  expected["/rootfile.bin"] = 70000;
  contents["/rootfile.bin"] = dir / "rootfile.bin";

  std::string image = (dir / "tree.iso").string();
  Output made = MakeIso("-o " + Quote(image) + " -V TestVolume " + Quote((src / "Mixed Tree").string()) + " " +
                        Quote((src / "LongDirectoryOne").string()) + " " + Quote((src / "LongDirectoryTwo").string()) +
                        " " + Quote((dir / "rootfile.bin").string()));
  ASSERT_EQ(made.status, 0) << made.text;
  ExpectIsovfyClean(image);

  ExpectListing(ListXorriso(image), expected, "xorriso");
  ExpectListing(ListIsoinfo(image, true), AsIsoinfoShowsIt(expected), "isoinfo -J");
  ExpectListing(ListIsoInfoCdio(image), expected, "iso-info");
  ExpectListing(List7z(image), expected, "7z");
  Listing iso = ListIsoinfo(image, false);
  EXPECT_EQ(Shape(iso), Shape(expected));
  EXPECT_TRUE(iso.count("/LONGDIRECTO/") || iso.count("/LONGDIRECTO")) << "first folder keeps its short name";

  // Each reader extracts to its own folder, so files left by one cannot stand in for files the
  // other failed to write.
  fs::path out7z = dir / "x7z", outXorriso = dir / "xorriso";
  ExpectClean(Shell("7z x -y -o" + Quote(out7z.string()) + " " + Quote(image)), "7z x");
  ExpectExtracted(out7z, "7z");
  ExpectClean(Shell("xorriso -osirrox on -indev " + Quote(image) + " -extract / " + Quote(outXorriso.string())),
              "xorriso -extract");
  ExpectExtracted(outXorriso, "xorriso");
}

TEST_F(IsoReaders, ASparseFileOf5GiBIsRecordedWhole) {
  // 5 GiB is 5368709120 bytes, more than the 4294967295 that the 32-bit length of a directory
  // record can hold, so the file needs more than one extent.
  const int64_t size = 5LL << 30;
  Folder("big");
  fs::path huge = src / "big/huge.bin";
  ASSERT_EQ(Shell("truncate -s " + std::to_string(size) + " " + Quote(huge.string())).status, 0);
  // Marks at the start, across the first extent's end and at the very end.
  struct Mark {
    // Byte offset of the text. "across" starts 3 bytes before the boundary, leaving three letters
    // on each side, and "end" starts at size - 3, so it fills the last bytes without making the
    // file longer.
    int64_t at;
    const char* text;
  } marks[] = {{0, "start"}, {0xFFFFF800LL - 3, "across"}, {size - 3, "end"}};
  // With bs=1 the seek counts bytes, and conv=notrunc keeps dd from cutting the file off behind
  // the mark.
  for (const Mark& m : marks)
    Shell("printf " + std::string(m.text) + " | dd of=" + Quote(huge.string()) + " bs=1 seek=" + std::to_string(m.at) +
        " conv=notrunc");
  expected["/big/huge.bin"] = size;
  File("big/small.txt", "small\n");

  std::string image = (dir / "big.iso").string();
  Output made = MakeIso("-o " + Quote(image) + " " + Quote((src / "big").string()));
  ASSERT_EQ(made.status, 0) << made.text;
  // (isovfy knows no multi-extent file: it stops at the first, and cannot check this image.)
  // Zero packets are holes of the image file.
  EXPECT_EQ(Shell("test $(du -k " + Quote(image) + " | cut -f1) -lt 10240").status, 0);

  ExpectListing(ListXorriso(image), expected, "xorriso");
  ExpectListing(ListIsoinfo(image, true), AsIsoinfoShowsIt(expected), "isoinfo -J");
  ExpectListing(ListIsoInfoCdio(image), expected, "iso-info");
  ExpectListing(List7z(image), expected, "7z");
  EXPECT_EQ(Shape(ListIsoinfo(image, false)), Shape(expected));

  // Streamed to standard output and compared there, so no second copy of 5 GiB is written; error
  // output is dropped to keep messages out of the comparison.
  EXPECT_TRUE(SameCommandOutput("7z x -so " + Quote(image) + " big/huge.bin 2>/dev/null", huge));
  EXPECT_TRUE(SameCommandOutput("7z x -so " + Quote(image) + " big/small.txt 2>/dev/null", src / "big/small.txt"));
  // Extracted with holes, so the copy takes no room either.
  fs::path out = dir / "huge.out";
  ExpectClean(Shell("xorriso -osirrox on:sparse=1m -indev " + Quote(image) + " -extract /big/huge.bin " +
                    Quote(out.string())),
              "xorriso -extract");
  EXPECT_TRUE(SameFiles(out, huge));
}

TEST_F(IsoReaders, OptionsShapeTheImage) {
  File("opt/MiXed Name.txt", "mixed\n");
  struct Case {
    std::string options;
    const char* present;  // in isoinfo -d and isoinfo -l of the ISO 9660 tree
    const char* absent;
  } cases[] = {
      {"-V Backup", "Volume id: BACKUP", "Backup"},
      {"--no-joliet", "NO Joliet present", "Joliet with"},
      {"--iso1999", "MiXed Name.txt", "MIXEDN~1.TXT"},
  };
  // Every case writes the same opt.iso, so an image has to be checked before the next round
  // replaces it.
  for (const Case& c : cases) {
    std::string image = (dir / "opt.iso").string();
    ASSERT_EQ(MakeIso(c.options + " -o " + Quote(image) + " " + Quote((src / "opt").string())).status, 0);
    // Both outputs land in one text, so a string that must be absent may appear in neither. The
    // search minds case: "-V Backup" has to show BACKUP and nowhere Backup.
    Output info = Shell("isoinfo -d -i " + Quote(image) + "; isoinfo -l -i " + Quote(image));
    ExpectClean(info, "isoinfo");
    EXPECT_NE(info.text.find(c.present), std::string::npos) << c.options << ":\n" << info.text;
    EXPECT_EQ(info.text.find(c.absent), std::string::npos) << c.options << ":\n" << info.text;
    ExpectClean(Shell("xorriso -indev " + Quote(image) + " -find / -exec lsdl"), "xorriso " + c.options);
    ExpectIsovfyClean(image);
  }
}

// Bad input ends with a failure report and the error text with the system's reason, never with a
// "successful" image.
TEST_F(IsoReaders, BadInputFailsWithTheErrorText) {
  // 3 MiB is more than the 1024 KiB that the file-size case allows, so that build must hit the
  // limit. That case also ignores XFSZ, which stays ignored across exec: the write then fails with
  // an error to report and no signal ends the process.
  File("t/data.bin", Pattern(3 << 20, 1));
  std::string tree = Quote((src / "t").string());
  struct Case {
    const char* what;
    std::string command;
    // Searched for anywhere in the output. In the messages about creating a file, the path stands
    // between two backslashes.
    std::string message;
  } cases[] = {
      {"full file system", std::string(KELBURN_CLI) + " mkiso -o /dev/full " + tree,
       "kelburn-cli: mkiso: Error creating file \\/dev/full\\: No space left on device"},
      {"file-size limit", "bash -c \"trap '' XFSZ; ulimit -f 1024; exec " + std::string(KELBURN_CLI) + " mkiso -o " +
                              Quote((dir / "limited.iso").string()) + " " + tree + "\"",
       "kelburn-cli: mkiso: Error creating file \\" + (dir / "limited.iso").string() + "\\: File too large"},
      {"output that cannot be created",
       std::string(KELBURN_CLI) + " mkiso -o " + Quote((dir / "none/x.iso").string()) + " " + tree,
       "kelburn-cli: mkiso: Error creating file \\" + (dir / "none/x.iso").string() + "\\: No such file or directory"},
      {"folder as image file", std::string(KELBURN_CLI) + " mkiso -o " + Quote(dir.path().string()) + " " + tree,
       "kelburn-cli: mkiso: Error creating file \\" + dir.path().string() + "\\: Is a directory"},
      {"missing source", std::string(KELBURN_CLI) + " mkiso -o " + Quote((dir / "m.iso").string()) + " " +
                             Quote((dir / "missing").string()),
       "no such file or folder"},
  };
  for (const Case& c : cases) {
    Output o = Shell(c.command);
    EXPECT_EQ(o.status, 1) << c.what << ":\n" << o.text;
    EXPECT_NE(o.text.find(c.message), std::string::npos) << c.what << ":\n" << o.text;
  }
}

TEST_F(IsoReaders, CtrlCAbortsTheBuild) {
  Folder("s");
  // Zeros that take a while to stream, though their holes are not read.
  ASSERT_EQ(Shell("truncate -s 400G " + Quote((src / "s/sparse.bin").string())).status, 0);
  std::string image = (dir / "s.iso").string();
  Output o = CliInterruptedOnProgress("mkiso", "-o " + Quote(image) + " " + Quote((src / "s").string()));
  // Status 1 together with the message shows that the program noticed the interrupt and ended by
  // itself, not that the signal killed it.
  EXPECT_EQ(o.status, 1) << o.text;
  EXPECT_NE(o.text.find("kelburn-cli: mkiso: Aborted by user"), std::string::npos) << o.text;
}

TEST_F(IsoReaders, TheUdfBridgeReadsBackWithEveryFile) {
  const int64_t size = 5LL << 30;
  const std::string stem(140, 'u');
  Folder("udf");
  Folder("udf/nested");
  Folder("udf/nested/deeper");
  Folder("udf/empty");
  File("udf/nested/deeper/leaf.txt", "leaf\n");
  File("udf/zero.bin", "");
  File("udf/\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", Pattern(5000, 2));
  File("udf/" + std::string(100, 'n') + ".dat", Pattern(2049, 3));
  fs::path huge = src / "udf/huge.bin";
  ASSERT_EQ(Shell("truncate -s " + std::to_string(size) + " " + Quote(huge.string())).status, 0);
  Shell("printf end | dd of=" + Quote(huge.string()) + " bs=1 seek=" + std::to_string(size - 3) + " conv=notrunc");
  expected["/udf/huge.bin"] = size;
  // Copied after the entries common to both trees and before the long name, which the trees
  // shorten differently: 123 + 4 = 127 characters in UDF, 106 + 4 = 110 in Joliet.
  Listing joliet = expected;
  // Too long for one UDF identifier (or a Joliet record): shortened by the same rule in each tree
  // (cut keeping the extension), kept whole in the tree.
  WriteFile(src / ("udf/" + stem + ".txt"), "long\n");
  expected["/udf/" + stem.substr(0, 123) + ".txt"] = 5;
  joliet["/udf/" + stem.substr(0, 106) + ".txt"] = 5;

  std::string image = (dir / "udf.iso").string();
  Output made = MakeIso("--udf -V 'Bridge Label' -o " + Quote(image) + " " + Quote((src / "udf").string()));
  ASSERT_EQ(made.status, 0) << made.text;

  Output info = Shell("udfinfo " + Quote(image));
  ExpectClean(info, "udfinfo");
  EXPECT_NE(info.text.find("label=Bridge Label"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("udfrev=1.50"), std::string::npos) << info.text;
  EXPECT_NE(info.text.find("type=PSPACE"), std::string::npos) << info.text;
  ExpectListing(List7z(image, "udf"), expected, "7z -tudf");
  ExpectListing(ListXorriso(image), joliet, "xorriso");
  ExpectListing(ListIsoinfo(image, true), AsIsoinfoShowsIt(joliet), "isoinfo -J");

  fs::path out = dir / "x";
  // The 5 GiB file is left out here and compared through a pipe below, so it takes no room on
  // disk.
  ExpectClean(Shell("7z x -y -tudf -x'!udf/huge.bin' -o" + Quote(out.string()) + " " + Quote(image)), "7z x -tudf");
  contents.erase("/udf/huge.bin");
  ExpectExtracted(out, "7z -tudf");
  EXPECT_TRUE(SameCommandOutput("7z x -tudf -so " + Quote(image) + " udf/huge.bin 2>/dev/null", huge));
}

// A boot sector that writes a line to the first serial port and halts: at 0000:7C00,
// "cli; xor ax,ax; mov ds,ax; mov si,msg; mov dx,3F8h; next: lodsb; test al,al; jz done;
// out dx,al; jmp next; done: hlt; jmp done; msg: ...".
std::string BootSector(size_t size) {
  // The code is 22 bytes long with msg right behind it, at 7C00h + 16h = 7C16h. The address loaded
  // into si has to change with the length of the code.
  const char code[] = "\xFA\x31\xC0\x8E\xD8\xBE\x16\x7C\xBA\xF8\x03\xAC\x84\xC0\x74\x03\xEE\xEB\xF8\xF4\xEB\xFD";
  // The count leaves out the terminating zero of the literal; kept, it would be the first byte of
  // msg and end the output loop before a character is sent.
  std::string s(code, sizeof code - 1);
  s += "KELBURN BOOT OK\r\n";
  // The zeros also end the message for the loop. This has to come before the two signature bytes,
  // and size must be at least 512 for them to fit.
  s.resize(size, '\0');
  s[510] = '\x55';
  s[511] = '\xAA';
  return s;
}

TEST_F(IsoReaders, ARealBiosBootsTheImage) {
  Folder("b");
  File("b/readme.txt", "bootable\n");
  // 1474560 bytes are 2880 sectors of 512, the size of a 1.44 MB floppy, which the boot catalog
  // must name as such; the 2048-byte image must be listed without emulation.
  for (size_t size : {size_t(2048), size_t(1474560)}) {
    fs::path boot = dir / ("boot" + std::to_string(size) + ".img");
    WriteFile(boot, BootSector(size));
    std::string image = (dir / ("boot" + std::to_string(size) + ".iso")).string();
    Output made = MakeIso("--udf --boot " + Quote(boot.string()) + " -o " + Quote(image) + " " + Quote((src / "b").string()));
    ASSERT_EQ(made.status, 0) << made.text;
    ExpectIsovfyClean(image);
    Output catalog = Shell("dumpet -i " + Quote(image));
    EXPECT_EQ(catalog.status, 0) << catalog.text;
    EXPECT_NE(catalog.text.find(size == 2048 ? "no emulation" : "1.44MB floppy"), std::string::npos) << catalog.text;
    // The size in the name keeps a line written by the first boot from passing the second.
    fs::path serial = dir / ("serial" + std::to_string(size) + ".txt");
    // The boot sector halts for good, so the emulator does not end by itself. The loop looks for
    // the line every 0.1 s, at most 3000 times or about the 300 s of the timeout, then kills the
    // background process. The file is read afterwards to decide the result.
    Shell("timeout 300 qemu-system-i386 -display none -no-reboot -boot d -cdrom " + Quote(image) + " -serial file:" +
          Quote(serial.string()) + " & pid=$!; for i in $(seq 3000); do grep -q 'BOOT OK' " + Quote(serial.string()) +
          " 2>/dev/null && break; sleep 0.1; done; kill $pid");
    EXPECT_NE(ReadFile(serial).find("KELBURN BOOT OK"), std::string::npos) << "no line from the boot sector, size " << size;
  }
}

}  // namespace
}  // namespace kel
