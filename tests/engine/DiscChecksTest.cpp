// Verification and session import from a drive: a pressed DVD-ROM of the virtual recorder, and a
// DVD-ROM LUN of tgt over iSCSI, each backed by an image this engine builds from real files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "drive/SCSIDefs.h"
#include "DriveTestSupport.h"
#include "TestUtil.h"

#if defined(KELBURN_HAVE_LIBISCSI) && !defined(_WIN32)
#include "../support/TgtServer.h"
#define KELBURN_TGT_TESTS 1
#endif

namespace kel::test {
namespace {

namespace fs = std::filesystem;

// Makes repeatable content that differs by seed. i * 31 alone repeats every 256 bytes, which would
// make all 2048-byte blocks equal; i / 977 shifts the pattern so that swapped blocks are noticed.
std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 31 + seed * 7 + i / 977) & 0xFF);
  return s;
}

// Three source files (the second is 65,537 bytes: 32 + 1 blocks), one empty file, and a folder.
struct Sources {
  Sources() {
    fs::create_directories(dir + "/src/sub");
    Write("a.txt", Bytes(3000, 1));
    Write("sub/big.bin", Bytes(65537, 2));
    Write("empty.txt", "");
    Write("c.dat", Bytes(5000, 3));
  }
  void Write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(dir + "/src/" + name, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  }
  // The compilation, built the same way each time, so that its layout is the recorded one.
  void Compile(ROVERoderaZav& engine) const {
    // Starting empty lets the same engine be compiled again without keeping entries from the time
    // before.
    engine.ClearAll();
    engine.SetVolumeIDW(u"Checked Disc");
    engine.InsertDirW(u"\\", platform::AnsiToWide(dir + "/src"), u"*.*", true, false);
    engine.Prepare();
  }
  // Builds the image file of the compilation.
  std::string Image() const {
    std::string image = dir + "/disc.iso";
    ROVERoderaZav maker(nullptr);
    Compile(maker);
    platform::Event done(true);
    // Starts as true, so that a build which never reports counts as failed.
    std::atomic<bool> failed = true;
    // maker has no owner, so this runs on the building thread. The result is stored before the
    // event is set, so it is there when the wait below returns.
    maker.SetOnWriteDone([&](TObject*, uint8_t, bool f) {
      failed = f;
      done.Set();
    });
    EXPECT_TRUE(maker.BuildISOImageW(platform::AnsiToWide(image)));
    EXPECT_TRUE(done.Wait(60000));
    EXPECT_FALSE(failed);
    return image;
  }
  // Initialized before the constructor's body runs, which already writes into this folder.
  std::string dir = TempDir("checks");
};

// One verification report. A fileId of -1 marks the final report, whose failed flag speaks for the
// whole run.
struct Report {
  int32_t fileId;
  bool failed;
  bool operator==(const Report&) const = default;
};

// Runs VerifyDisc to its final report; `onFile` runs on the verify thread at each file report.
struct VerifyRun {
  std::vector<Report> reports;
  uint8_t deviceId = 255;
  TObject* sender = nullptr;
};

// Starts a verification and collects its reports until the one with id -1 arrives. The handler
// refers to locals of this function, so it must be gone before the function returns.
VerifyRun Verify(ROVERoderaZav& engine, bool stopOnMismatch, bool allFiles,
                 std::function<void(int32_t)> onFile = nullptr) {
  VerifyRun run;
  std::mutex m;
  platform::Event done(true);
  engine.SetOnVerifyDone([&](TObject* s, uint8_t id, int32_t fileId, bool failed) {
    std::lock_guard lock(m);
    run.reports.push_back({fileId, failed});
    run.deviceId = id;
    run.sender = s;
    // Called after the report is stored and with the mutex held, so what a test does here takes
    // effect before verification goes on to the next file.
    if (fileId >= 0 && onFile) onFile(fileId);
    if (fileId == -1) done.Set();
  });
  EXPECT_TRUE(engine.VerifyDisc(stopOnMismatch, allFiles));
  EXPECT_TRUE(done.Wait(60000));
  // The final report is sent from inside the thread, which may still be running when the wait
  // ends. Joining it first makes it certain that nobody uses the handler or run any more.
  engine.Compilation().hVerifyThread.join();
  engine.SetOnVerifyDone(nullptr);
  return run;
}

int32_t IdOf(ROVERoderaZav& engine, const char* dir, const char* name) {
  return int32_t(engine.FindFile(dir, name));
}

// The members depend on their order: the sources are written, the image is built from them, the
// drive opens that image, and engine refers into the drive. SetUp then compiles the same sources
// again, so the engine's layout matches the disc.
struct VirtualDisc : ::testing::Test {
  Sources sources;
  std::string image = sources.Image();
  VirtualDrive vd{TVirtualKind::DVDROM, image};
  ROVERoderaZav& engine = vd.engine;
  void SetUp() override { sources.Compile(engine); }
  // File addresses count from the first data sector, so both are added to get the block number on
  // the disc.
  uint32_t LBAOf(int32_t fileId) {
    return engine.Compilation().FirstDataSector + engine.Compilation().Files[size_t(fileId)]->Address;
  }
  // Builds the expected reports of a faultless run: files in ascending id, then the final one. The
  // -1 is added after sorting, which would otherwise put it first.
  std::vector<Report> Clean() {
    int32_t a = IdOf(engine, "\\", "a.txt"), big = IdOf(engine, "\\sub", "big.bin");
    int32_t c = IdOf(engine, "\\", "c.dat"), empty = IdOf(engine, "\\", "empty.txt");
    std::vector<Report> all = {{a, false}, {big, false}, {c, false}, {empty, false}};
    std::sort(all.begin(), all.end(), [](const Report& x, const Report& y) { return x.fileId < y.fileId; });
    all.push_back({-1, false});
    return all;
  }
};

TEST_F(VirtualDisc, CleanDiscReportsEveryFileThenSuccess) {
  VerifyRun run = Verify(engine, false, true);
  EXPECT_EQ(run.reports, Clean());
  EXPECT_EQ(run.deviceId, 0);  // the selected drive's number, given by the verify thread itself
  // Without an owner the sender is not the component, unlike in
  // WithAnOwnerReportsComeThroughTheWindow below.
  EXPECT_NE(run.sender, &engine);
  EXPECT_EQ(engine.ComponentStatus(), stIdle);
  // Progress counts 2048-byte blocks, each file rounded up.
  EXPECT_EQ(engine.VerifyProgress(), 2u + 33u + 3u);  // 3000, 65537 and 5000 bytes; the empty file reads nothing
  // The 65,537-byte file is read as 32 blocks and then 1.
  std::vector<uint32_t> counts;
  uint32_t big = LBAOf(IdOf(engine, "\\sub", "big.bin"));
  for (const SentCommand& c : vd.spy->With(0x28)) {
    // In a READ(10) command, bytes 2 to 5 hold the start block and bytes 7 and 8 the number of
    // blocks, high byte first. Reads that start elsewhere belong to other files and are passed
    // over.
    uint32_t lba = uint32_t(c.cdb[2] << 24 | c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5]);
    if (lba == big || lba == big + 32) counts.push_back(uint32_t(c.cdb[7] << 8 | c.cdb[8]));
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{32, 1}));
}

TEST_F(VirtualDisc, ADamagedBlockFailsExactlyItsFile) {
  int32_t big = IdOf(engine, "\\sub", "big.bin");
  // The file's last block holds a single byte, 65537 - 32 * 2048 = 1. The read of 32 blocks
  // succeeds and the one-block read after it fails.
  vd.recorder->Faults().readErrorLBA = LBAOf(big) + 32;
  VerifyRun onlyFailures = Verify(engine, false, false);
  // With allFiles false a matching file is not reported, so only the damaged one and the final
  // report remain.
  EXPECT_EQ(onlyFailures.reports, (std::vector<Report>{{big, true}, {-1, true}}));
  EXPECT_EQ(engine.VerifyProgress(), 2u + 33u + 3u);  // the unread blocks still count as done

  std::vector<Report> all = Clean();
  for (Report& r : all) r.failed = r.fileId == big || r.fileId == -1;
  EXPECT_EQ(Verify(engine, false, true).reports, all);
}

// A drive at work when a file's blocks come (busy, or not ready while it becomes ready) is waited
// out as a recording waits it out: every file still matches.
TEST_F(VirtualDisc, ADriveAtWorkIsWaitedOut) {
  ScopedTestClock clock;
  TVirtualFaults& f = vd.recorder->Faults();
  f.busyAtLBA = LBAOf(IdOf(engine, "\\sub", "big.bin")) + 32;
  f.busyAtCommands = 4;
  f.notReadyAtLBA = LBAOf(IdOf(engine, "\\", "c.dat"));
  f.notReadyCommands = 4;
  EXPECT_EQ(Verify(engine, false, true).reports, Clean());
  EXPECT_EQ(f.busyAtLBA, -1);  // both came
  EXPECT_EQ(f.notReadyAtLBA, -1);
}

TEST_F(VirtualDisc, StopOnMismatchEndsAtTheFirstDifference) {
  std::vector<Report> clean = Clean();
  int32_t first = clean[0].fileId;
  vd.recorder->Faults().readErrorLBA = LBAOf(first);
  // Stopping takes precedence over allFiles: the files after the first get no report at all, but
  // the final one still comes.
  VerifyRun run = Verify(engine, true, true);
  EXPECT_EQ(run.reports, (std::vector<Report>{{first, true}, {-1, true}}));
}

TEST_F(VirtualDisc, ARemovedMediumFailsEveryFollowingFile) {
  std::vector<Report> clean = Clean();
  // The medium goes during the first file's report, so that file has already passed and the reads
  // for the next ones find no disc.
  VerifyRun run = Verify(engine, false, true, [&](int32_t fileId) {
    if (fileId == clean[0].fileId) vd.recorder->RemoveMedium();
  });
  std::vector<Report> expected = clean;
  for (size_t i = 1; i < expected.size(); ++i) {
    int32_t id = expected[i].fileId;
    expected[i].failed = id == -1 || engine.FileSize(id) > 0;  // empty files match without reading
  }
  EXPECT_EQ(run.reports, expected);
}

TEST_F(VirtualDisc, AbortGivesErrorFourAndStillTheFinalReport) {
  std::vector<Report> clean = Clean();
  VerifyRun run = Verify(engine, false, true, [&](int32_t) { engine.AbortOperation(); });
  // The abort is requested within the first report, which keeps its good result; the remaining
  // files are left out and the final report counts as failed.
  EXPECT_EQ(run.reports, (std::vector<Report>{clean[0], {-1, true}}));
  EXPECT_EQ(engine.ErrorNumber(), 4u);
  EXPECT_EQ(engine.ComponentStatus(), stIdle);
}

// Files of an earlier session are not read again: they must only be where the disc's tree lists
// them; one the tree does not hold fails.
TEST_F(VirtualDisc, ImportedFilesAreLookedForNotRead) {
  auto dataReads = [&] {
    std::set<uint32_t> starts;
    for (const char* name : {"a.txt", "c.dat"}) starts.insert(LBAOf(IdOf(engine, "\\", name)));
    starts.insert(LBAOf(IdOf(engine, "\\sub", "big.bin")));
    size_t n = 0;
    for (const SentCommand& c : vd.spy->With(0x28))
      n += starts.count(uint32_t(c.cdb[2] << 24 | c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5]));
    return n;
  };
  vd.spy->sent.clear();
  EXPECT_EQ(Verify(engine, false, true).reports, Clean());
  EXPECT_EQ(dataReads(), 3u);

  engine.ClearAll();
  EXPECT_EQ(engine.ImportSessionW(0, u"\\"), 1);
  vd.spy->sent.clear();
  EXPECT_EQ(Verify(engine, false, true).reports, (std::vector<Report>{{-1, false}}));
  EXPECT_EQ(dataReads(), 0u);

  engine.ClearAll();
  ASSERT_NE(engine.CreateDirW(u"\\", u"old"), nullptr);
  EXPECT_EQ(engine.ImportSessionW(1, u"\\old"), 1);
  uint32_t imported = 0;
  for (pFileEntry e : engine.Compilation().Files) imported += e->Imported;
  EXPECT_EQ(imported, 3u);
  VerifyRun moved = Verify(engine, false, false);
  // "old" and everything in it are nowhere in the disc's tree, which holds its files at the root.
  EXPECT_EQ(moved.reports.size(), 7u);  // old, a.txt, big.bin, sub, empty.txt, c.dat, the end
  EXPECT_EQ(moved.reports.back(), (Report{-1, true}));
  for (size_t i = 0; i + 1 < moved.reports.size(); ++i)
    EXPECT_EQ(engine.VerifyResult(moved.reports[i].fileId), TVerifyResult::Missing) << moved.reports[i].fileId;
  EXPECT_EQ(engine.VerifyExtras(), (std::vector<std::u16string>{u"/a.txt", u"/c.dat", u"/empty.txt", u"/sub/"}));
}

TEST_F(VirtualDisc, SourceThatCannotBeOpenedFails) {
  int32_t c = IdOf(engine, "\\", "c.dat");
  // The compilation from SetUp still lists c.dat; only its source is gone, so there is nothing to
  // compare the disc with.
  fs::remove(sources.dir + "/src/c.dat");
  std::vector<Report> all = Clean();
  for (Report& r : all) r.failed = r.fileId == c || r.fileId == -1;
  EXPECT_EQ(Verify(engine, false, true).reports, all);
}

TEST_F(VirtualDisc, WithAnOwnerReportsComeThroughTheWindow) {
  TComponent owner(nullptr);
  auto* owned = new ROVERoderaZav(&owner);
  // Sharing the fixture's host lets the second engine find and select the same virtual drive.
  owned->DriveAccess().Host = &vd.host;
  ASSERT_TRUE(owned->InitializeASPI(false, "", ""));
  ASSERT_TRUE(owned->SelectDevice(0));
  sources.Compile(*owned);
  std::vector<Report> got;
  TObject* sender = nullptr;
  owned->SetOnVerifyDone([&](TObject* s, uint8_t, int32_t id, bool failed) {
    got.push_back({id, failed});
    sender = s;
  });
  ASSERT_TRUE(owned->VerifyDisc(false, true));
  owned->Compilation().hVerifyThread.join();
  // After the join all reports are waiting as messages, and this call delivers them on the test's
  // own thread, so got needs no lock.
  platform::PumpMessages();
  EXPECT_EQ(got, Clean());
  EXPECT_EQ(sender, owned);
}

TEST_F(VirtualDisc, ImportFromTheDriveGivesTheTreeAndTheLabel) {
  ROVERoderaZav& e = engine;
  e.ClearAll();
  EXPECT_EQ(e.ImportSession(0, "\\"), 1);
  EXPECT_EQ(e.FilesCount(), 5u);
  int32_t big = IdOf(e, "\\sub", "big.bin");
  ASSERT_GE(big, 0);
  EXPECT_EQ(e.FileSize(big), 65537);
  std::ifstream in(image, std::ios::binary);
  in.seekg(e.FileAddress(big));
  std::string got(65537, '\0');
  in.read(got.data(), std::streamsize(got.size()));
  EXPECT_TRUE(testutil::SameBytes(got, Bytes(65537, 2)));
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(0), u"Checked Disc");
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(1), u"Checked Disc");
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(2), u"");
  e.ClearAll();
  EXPECT_EQ(e.ImportSession(2, "\\"), -1);  // a session beyond the last is an error and imports nothing
  EXPECT_EQ(e.FilesCount(), 0u);
  EXPECT_EQ(e.ImportSessionW(1, u"\\no\\such\\folder"), 1);  // into the root
  EXPECT_GE(IdOf(e, "\\", "a.txt"), 0);
  EXPECT_EQ(e.ComponentStatus(), stIdle);
}

TEST_F(VirtualDisc, ADriveWithoutTrackInformationFindsTheSessionInTheTOC) {
  ROVERoderaZav& e = engine;
  uint32_t blocks = uint32_t(std::filesystem::file_size(image) / 2048);
  // Taken while the drive still answers everything; the same figure must come back below once two
  // of its sources are turned off.
  EXPECT_EQ(e.TotalBlocksOnDisc(), blocks);
  // As read-only drives and those of virtual machines answer.
  vd.recorder->Faults().noTrackInformation = vd.recorder->Faults().noFormatCapacities = true;
  vd.spy->sent.clear();
  e.ClearAll();
  EXPECT_EQ(e.ImportSession(0, "\\"), 1);
  EXPECT_EQ(e.FilesCount(), 5u);
  EXPECT_GE(IdOf(e, "\\sub", "big.bin"), 0);
  EXPECT_EQ(e.ReadVolumeLabelOfDisc(0), u"Checked Disc");
  ASSERT_FALSE(vd.spy->With(op::READ_TOC).empty());
  EXPECT_EQ(vd.spy->With(op::READ_TOC)[0].cdb[2], 1);  // the session format
  EXPECT_EQ(e.TotalBlocksOnDisc(), blocks);
  // With track information and format capacities refused, the size comes from a single READ
  // CAPACITY.
  EXPECT_EQ(vd.spy->With(op::READ_CAPACITY).size(), 1u);
}

TEST(SessionImportFromDrives, ADiscWithoutTheSessionIsAnError) {
  VirtualDrive blank(TVirtualKind::DVDPLUSR);
  blank.engine.ClearAll();
  EXPECT_EQ(blank.engine.ImportSession(0, "\\"), -1);
  EXPECT_EQ(blank.engine.FilesCount(), 0u);
  EXPECT_EQ(blank.engine.ImportSession(1, "\\"), -1);
  // A disc whose session holds no volume descriptor.
  std::string dir = TempDir("nodescriptor");
  std::FILE* f = std::fopen((dir + "/rom.img").c_str(), "wb");
  // 64 blocks reach beyond sector 16, where ISO 9660 puts the first volume descriptor, so that
  // sector can be read but holds only zeros.
  std::vector<uint8_t> zeros(64 * 2048);
  std::fwrite(zeros.data(), 1, zeros.size(), f);
  std::fclose(f);
  VirtualDrive rom(TVirtualKind::DVDROM, dir + "/rom.img");
  rom.engine.ClearAll();
  // The disc does report a session, so the -1 that follows comes from the absent descriptor and
  // not from an absent session.
  EXPECT_EQ(rom.engine.SessionsOnDisc(), 1);
  EXPECT_EQ(rom.engine.ImportSession(0, "\\"), -1);
  EXPECT_EQ(rom.engine.ComponentStatus(), stIdle);
}

#ifdef KELBURN_TGT_TESTS

struct TgtDisc : ::testing::Test {
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but TearDown still does, even
    // though no server was started.
    if (!TgtServer::Available()) GTEST_SKIP() << "tgt is not installed";
    std::string why;
    ASSERT_TRUE(tgt.Start(image, sources.dir + "/tgtd.log", why)) << why;
    // The drive is added before the scan, because the scan is what puts it on the list that
    // FindDevice searches.
    engine.AddDrive(tgt.URL());
    ASSERT_TRUE(engine.InitializeASPI(false, "", sources.dir + "/drive.elg"));
    int index = engine.FindDevice(tgt.URL());
    ASSERT_GE(index, 0) << engine.DriveOpenFailures();
    ASSERT_TRUE(engine.SelectDevice(uint8_t(index)));
  }
  void TearDown() override {
    // Scans again with direct drives turned off while the server is still running, and only then
    // stops it.
    engine.InitializeASPI(true, "", "");
    tgt.Stop();
  }
  Sources sources;
  std::string image = sources.Image();
  TgtServer tgt;
  ROVERoderaZav engine{nullptr};
};

TEST_F(TgtDisc, VerifiesAndImportsTheImageBehindTheLUN) {
  sources.Compile(engine);
  VerifyRun run = Verify(engine, false, true);
  // Four files and the final report.
  ASSERT_EQ(run.reports.size(), 5u);
  for (const Report& r : run.reports) EXPECT_FALSE(r.failed) << r.fileId;

  // The same files with one changed source: exactly that file differs.
  sources.Write("c.dat", Bytes(5000, 9));
  sources.Compile(engine);
  int32_t c = IdOf(engine, "\\", "c.dat");
  run = Verify(engine, false, false);
  EXPECT_EQ(run.reports, (std::vector<Report>{{c, true}, {-1, true}}));

  // Emptied first, so that the five entries counted below can only come from the disc.
  engine.ClearAll();
  EXPECT_EQ(engine.ImportSessionW(0, u"\\"), 1);
  EXPECT_EQ(engine.FilesCount(), 5u);
  EXPECT_EQ(engine.ReadVolumeLabelOfDisc(0), u"Checked Disc");
  EXPECT_GE(IdOf(engine, "\\sub", "big.bin"), 0);
}

#endif

}  // namespace
}  // namespace kel::test
