// Erasing against the virtual recorder: the method chosen for each kind of medium, the waits for
// the drive's long operations (passed at once by the test clock), and the report.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// The defaults describe an erase that never reported: zero reports, failed, and a status of
// 0xFFFF, so a missing report cannot pass for a success.
struct EraseOutcome {
  int reports = 0;
  bool failed = true;
  uint16_t statusAtReport = 0xFFFF;
};

// Starts an erase and blocks until its report arrives. EraseDisc returns while the work goes on in
// another thread, so the callback hands its values over through atomics and the event.
EraseOutcome Erase(VirtualDrive& v, bool quick) {
  EraseOutcome o;
  platform::Event done(true);
  std::atomic<int> reports = 0;
  std::atomic<bool> failed = true;
  std::atomic<uint16_t> status = 0xFFFF;
  v.engine.SetOnEraseDone([&](TObject*, uint8_t, bool f) {
    failed = f;
    // Sampled inside the callback, because the tests check the status a client sees at the moment
    // of the report, not some time later.
    status = v.engine.ComponentStatus();
    ++reports;
    // Set last: the waiting thread reads the three values as soon as it wakes.
    done.Set();
  });
  v.spy->sent.clear();
  // A true return means that the erase was started or will be reported. Even a medium or drive
  // that cannot erase gives true here and fails through the callback.
  EXPECT_TRUE(v.engine.EraseDisc(quick));
  EXPECT_TRUE(done.Wait(60000)) << "no erase-done report";
  o.reports = reports;
  o.failed = failed;
  o.statusAtReport = status;
  return o;
}

// Operation codes sent after the write parameters.
std::vector<uint8_t> AfterWriteParameters(const SpyTransport& spy) {
  std::vector<uint8_t> out;
  bool after = false;
  for (const SentCommand& c : spy.sent) {
    // Tested before the flag is set, so the first MODE SELECT is left out: MODE SELECT, BLANK
    // gives just BLANK. Without a MODE SELECT the result is empty.
    if (after) out.push_back(c.cdb[0]);
    if (c.cdb[0] == op::MODE_SELECT_10) after = true;
  }
  return out;
}

// Every WRITE (10) covers 32 blocks, the i-th at block 32 i.
void ExpectZeroPackets(const SpyTransport& spy, size_t count) {
  std::vector<SentCommand> writes = spy.With(op::WRITE_10);
  // Ends this helper alone when the count is wrong, which keeps the loop from reading packets that
  // are not there; the calling test goes on.
  ASSERT_EQ(writes.size(), count);
  for (size_t i = 0; i < writes.size(); ++i) {
    // Bytes 2 to 5 of the command hold the start block and bytes 7 and 8 the length, both
    // big-endian. The packet with i = 3 must start at block 96, so a gap or an overlap shows at
    // once.
    EXPECT_EQ(GetBE32(writes[i].cdb.data() + 2), 32 * i);
    EXPECT_EQ(GetBE16(writes[i].cdb.data() + 7), 32u);
  }
}

class Erasing : public ::testing::Test {
 protected:
  // Must outlive the erase under test, whose sleeps add to this clock instead of passing real
  // time. The previous clock comes back when the fixture is destroyed.
  ScopedTestClock clock;
};

TEST_F(Erasing, CDRWIsBlankedMinimallyWhenQuickAndFullyOtherwise) {
  for (bool quick : {true, false}) {
    VirtualDrive v(TVirtualKind::CDRW);
    EraseOutcome o = Erase(v, quick);
    EXPECT_FALSE(o.failed);
    EXPECT_EQ(o.reports, 1);
    std::vector<SentCommand> blanks = v.spy->With(op::BLANK);
    ASSERT_EQ(blanks.size(), 1u);
    // Bit 0x10 asks the drive to answer at once and blank on its own; the low bits choose the
    // method, 1 for minimal and 0 for the whole disc.
    EXPECT_EQ(blanks[0].cdb[1], quick ? 0x11 : 0x10);
    EXPECT_EQ(o.statusAtReport, stIdle);
  }
}

TEST_F(Erasing, WaitsWhileTheDriveReportsTheOperationInProgress) {
  VirtualDrive v(TVirtualKind::DVDRW);
  v.recorder->Faults().longOperationMs = 60000;
  uint32_t before = clock.now;
  EraseOutcome o = Erase(v, false);
  EXPECT_FALSE(o.failed);
  EXPECT_GE(clock.now - before, 60000u);
  std::vector<SentCommand> polls = v.spy->With(op::READ_DISC_INFORMATION);
  // Sixty seconds of work polled about every 5000 ms takes at least 12 polls. The first must find
  // the drive still busy (ASC 0x04), and the last must succeed, as that is what ends the wait.
  ASSERT_GE(polls.size(), 12u);
  EXPECT_EQ(polls.front().asc, 0x04);
  EXPECT_EQ(polls.back().status, SS_COMP);
}

TEST_F(Erasing, FullBDRERunsTheQuickSequenceAndReportsItsResult) {
  for (bool quick : {true, false}) {
    VirtualDrive v(TVirtualKind::BDRE);
    EraseOutcome o = Erase(v, quick);
    EXPECT_FALSE(o.failed) << quick;
    EXPECT_EQ(o.reports, 1);
    EXPECT_EQ(v.spy->With(op::FORMAT_UNIT).size(), 1u) << quick;
    EXPECT_FALSE(v.spy->With(op::WRITE_10).empty()) << quick;
  }
}

TEST_F(Erasing, QuickDVDRAMZeroesItsFirst4096BlocksWithoutFormatting) {
  VirtualDrive v(TVirtualKind::DVDRAM);
  EraseOutcome o = Erase(v, true);
  EXPECT_FALSE(o.failed);
  // 128 packets of 32 blocks make the 4096 blocks; each packet carries 32 * 2048 = 65536 bytes of
  // zeros.
  ExpectZeroPackets(*v.spy, 128);
  EXPECT_TRUE(v.spy->With(op::FORMAT_UNIT).empty());
  for (const SentCommand& w : v.spy->With(op::WRITE_10))
    EXPECT_EQ(w.dataOut, std::vector<uint8_t>(65536, 0));
  EXPECT_EQ(AfterWriteParameters(*v.spy).back(), op::SYNCHRONIZE_CACHE);
}

TEST_F(Erasing, CDRCannotBeBlankedAndReportsFailureWithTheStatusBackAt0) {
  VirtualDrive v(TVirtualKind::CDR);
  EraseOutcome o = Erase(v, true);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.reports, 1);
  EXPECT_EQ(o.statusAtReport, stIdle);
  // BLANK must also be the last command: once it is refused there is no operation to poll for.
  EXPECT_EQ(AfterWriteParameters(*v.spy), std::vector<uint8_t>{op::BLANK});
}

// A drive that only reads would refuse BLANK or FORMAT UNIT as a command it does not know: the
// erase is refused before anything is sent, saying why.
TEST_F(Erasing, ADriveThatOnlyReadsIsRefusedBeforeAnythingIsSent) {
  for (TVirtualKind kind : {TVirtualKind::CDRW, TVirtualKind::DVDPLUSRW}) {
    VirtualDrive v(kind);
    v.recorder->Faults().readOnly = true;
    // The constructor selected the drive while it could still write, so it is selected again with
    // the fault in place. The commands this sends do not count below, because Erase empties the
    // list first.
    ASSERT_TRUE(v.engine.SelectDevice(0));
    EraseOutcome o = Erase(v, true);
    EXPECT_TRUE(o.failed) << VirtualKindName(kind);
    EXPECT_EQ(o.reports, 1);
    EXPECT_EQ(o.statusAtReport, stIdle);
    EXPECT_TRUE(v.spy->sent.empty()) << VirtualKindName(kind);
    EXPECT_EQ(v.engine.ErrorString(), "the drive cannot erase: it only reads media");
  }
}

TEST_F(Erasing, UnformattedDVDPlusRWQuickFormatsZeroesAndCloses) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  EraseOutcome o = Erase(v, true);
  EXPECT_FALSE(o.failed);
  ASSERT_EQ(v.spy->With(op::FORMAT_UNIT).size(), 1u);
  // 16 packets of 32 blocks: the quick erase zeroes the first 512 blocks.
  ExpectZeroPackets(*v.spy, 16);
  std::vector<SentCommand> closes = v.spy->With(op::CLOSE_TRACK_SESSION);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].cdb[2], 3);
  std::vector<uint8_t> after = AfterWriteParameters(*v.spy);
  EXPECT_EQ(std::vector<uint8_t>(after.end() - 2, after.end()),
            (std::vector<uint8_t>{op::SYNCHRONIZE_CACHE, op::CLOSE_TRACK_SESSION}));
  EXPECT_TRUE(v.engine.DriveAccess().CloseFH);
}

TEST_F(Erasing, FullDVDPlusRWFormatsThenZeroesInTheBackground) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  std::vector<uint16_t> statusWhileWriting;
  // This hook runs after the recorder has handled the command but before Send returns, so the
  // erase is still inside its first write when the status is read. Later writes are skipped once
  // the vector has an entry.
  v.spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
    if (srb.CDBByte[0] == op::WRITE_10 && statusWhileWriting.empty()) statusWhileWriting.push_back(v.engine.ComponentStatus());
  };
  EraseOutcome o = Erase(v, false);
  EXPECT_FALSE(o.failed);
  // 2048 packets of 32 blocks are 65536 blocks, against 512 for the quick erase.
  ExpectZeroPackets(*v.spy, 2048);
  EXPECT_EQ(statusWhileWriting, std::vector<uint16_t>{stBackgroundFormat});
}

TEST_F(Erasing, RefusedFormatOrWriteFailsTheErase) {
  struct Case {
    const char* name;
    TVirtualKind kind;
    bool quick;
    uint8_t refused;  // operation code the drive refuses
    // Refused commands are counted too, as the spy keeps whatever is sent. A refused format must
    // stop the erase before any zeroing (0), and a refused write must be neither repeated nor
    // followed by another (1).
    size_t writes;    // WRITE (10) commands sent
  };
  const Case cases[] = {
      {"full DVD-RAM, format refused", TVirtualKind::DVDRAM, false, op::FORMAT_UNIT, 0},
      {"full DVD+RW, format refused", TVirtualKind::DVDPLUSRW, false, op::FORMAT_UNIT, 0},
      {"quick BD-RE, writes refused", TVirtualKind::BDRE, true, op::WRITE_10, 1},
  };
  for (const Case& c : cases) {
    VirtualDrive v(c.kind);
    v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
      if (srb.CDBByte[0] != c.refused) return false;
      AnswerSense(srb, result, 5, 0x24, 0);
      return true;
    };
    EraseOutcome o = Erase(v, c.quick);
    EXPECT_TRUE(o.failed) << c.name;
    EXPECT_EQ(v.spy->With(op::WRITE_10).size(), c.writes) << c.name;
    if (c.writes) {
      EXPECT_TRUE(v.engine.DriveAccess().CloseFH) << c.name;
    }
  }
}

TEST_F(Erasing, MediumErrorOrMissingMediumEndingTheWaitFailsTheErase) {
  const struct {
    const char* name;
    uint8_t key, asc;
  } kEnds[] = {
      {"medium format corrupted", 3, 0x31},
      {"medium taken out", 2, 0x3A},
  };
  for (const auto& end : kEnds) {
    VirtualDrive v(TVirtualKind::CDRW);
    // BLANK still reaches the recorder, so the failure has to come from the polling. Neither sense
    // means work in progress, so the wait must not take it for an answer to sit out.
    v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
      if (srb.CDBByte[0] != op::READ_DISC_INFORMATION) return false;
      AnswerSense(srb, result, end.key, end.asc, 0);
      return true;
    };
    EXPECT_TRUE(Erase(v, true).failed) << end.name;
  }
}

// The drive goes while the erase waits on it: no sense comes back, and nothing says the medium
// was erased.
TEST_F(Erasing, AWaitEndedByAVanishedDriveFailsTheEraseAndSaysWhy) {
  const struct {
    const char* name;
    TVirtualKind kind;
    bool quick;
    uint8_t starting;  // the command after which the drive is gone
  } kCases[] = {
      {"quick CD-RW", TVirtualKind::CDRW, true, op::BLANK},
      {"full DVD-RW", TVirtualKind::DVDRW, false, op::BLANK},
      {"full DVD-RAM", TVirtualKind::DVDRAM, false, op::FORMAT_UNIT},
      {"full DVD+RW", TVirtualKind::DVDPLUSRW, false, op::FORMAT_UNIT},
  };
  for (const auto& c : kCases) {
    VirtualDrive v(c.kind);
    // Set after the starting command has been answered, so that command itself succeeds and the
    // drive is lost during the wait that follows.
    v.spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
      if (srb.CDBByte[0] == c.starting) v.recorder->Faults().detached = true;
    };
    EXPECT_TRUE(Erase(v, c.quick).failed) << c.name;
    EXPECT_EQ(v.engine.ErrorNumber(), kErrorDescribed) << c.name;
    EXPECT_NE(platform::WideToAnsi(v.engine.Compilation().ErrorText).find("failed without sense data"),
              std::string::npos)
        << c.name;
  }
}

// A long operation that never ends is given up after the longest wait, with the drive's answer as
// the reason; a drive stuck BUSY is given up after one wait of a command.
TEST_F(Erasing, ADriveThatNeverFinishesIsGivenUpWithTheReason) {
  VirtualDrive v(TVirtualKind::DVDRW);
  // Five hours, longer than the erase is willing to wait, so the limit ends the run and not the
  // drive.
  v.recorder->Faults().longOperationMs = 5 * 3600 * 1000;
  uint32_t before = clock.now;
  EXPECT_TRUE(Erase(v, false).failed);
  // The error number is the sense's ASC and ASCQ put together: 0x04 and 0x07, a drive still at
  // work.
  EXPECT_EQ(v.engine.ErrorNumber(), 0x0407u);
  uint32_t waited = clock.now - before;
  // The limit is four hours; the 5000 ms allow for a last pause that is not taken.
  EXPECT_GE(waited, 4 * 3600 * 1000u - 5000);
  EXPECT_LT(waited, 5 * 3600 * 1000u);

  VirtualDrive busy(TVirtualKind::DVDRAM);
  busy.recorder->Faults().busyCommands = UINT32_MAX;
  before = clock.now;
  EXPECT_TRUE(Erase(busy, true).failed);
  EXPECT_EQ(busy.engine.ErrorNumber(), kErrorDescribed);
  waited = clock.now - before;
  EXPECT_GE(waited, 499900u);
  // A second full wait of about 500000 ms would reach this bound, so the test fails if the erase
  // goes on to another command after the first gives up.
  EXPECT_LT(waited, 2 * 500000u);
}

// Refusals the erase does without, and answers it waited out, are not its outcome.
TEST_F(Erasing, ASuccessfulEraseLeavesNoErrorNumber) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  v.recorder->Faults().busyCommands = 3;
  v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
    // Answered by the spy, so this refusal does not use up one of the recorder's three BUSY
    // answers.
    if (srb.CDBByte[0] != op::SET_CD_SPEED) return false;
    AnswerSense(srb, result, 5, 0x20, 0);
    return true;
  };
  EXPECT_FALSE(Erase(v, true).failed);
  EXPECT_EQ(v.engine.ErrorNumber(), kErrorNone);
  EXPECT_EQ(v.engine.ErrorString(), "Unknown/No Error!");
}

TEST_F(Erasing, FullDVDRAMFormatsAndWaitsUntilReady) {
  VirtualDrive v(TVirtualKind::DVDRAM);
  v.recorder->Faults().longOperationMs = 20000;
  EraseOutcome o = Erase(v, false);
  EXPECT_FALSE(o.failed);
  ASSERT_EQ(v.spy->With(op::FORMAT_UNIT).size(), 1u);
  EXPECT_EQ(v.spy->With(op::FORMAT_UNIT)[0].dataOut, std::vector<uint8_t>(kFormatDVDRAM, kFormatDVDRAM + 12));
  // 20000 ms at about 5000 ms between polls takes at least four of them.
  EXPECT_GE(v.spy->With(op::TEST_UNIT_READY).size(), 4u);
  // Unlike the quick erase, the full one leaves clearing the medium to the format and writes no
  // zeros itself.
  EXPECT_TRUE(v.spy->With(op::WRITE_10).empty());
}

}  // namespace
}  // namespace kel::test
