// Recording and erasing on the virtual recorder of every kind, under every fault a drive can
// show, at every stage of the run: each run ends with exactly one report, its success flag agrees
// with its error number (a reason after a failure, none after a success) and with what the fault
// must make of the run, no thread hangs (a watchdog ends the program), and nothing is left in the
// ring or held of the drive. The matrix prints as a table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <climits>
#include <fstream>
#include <mutex>
#include <thread>

#include "DriveTestSupport.h"
#include "mmc/MMC.h"
#include "stream/CDBurner.h"

namespace kel::test {
namespace {

// Ends the program when a run outlives its time: a hung worker would otherwise hang the suite.
class Watchdog {
 public:
  Watchdog(const std::string& what, int seconds) : thread_([this, what, seconds] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
      std::fprintf(stderr, "fault matrix: %s did not end within %d s\n", what.c_str(), seconds);
      std::fflush(stderr);
      std::_Exit(3);
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

enum class Stage { Start, Writing, Closing };
const char* StageName(Stage s) { return s == Stage::Start ? "start" : s == Stage::Writing ? "writing" : "closing"; }

// What a fault must make of the run.
enum class Expect { Success, Failure, Either };

struct Fault {
  const char* name;
  Expect expect;
  uint32_t error;  // the error number a failure must give
  // Arms the fault for a run of `blocks` blocks; may set the recorder's own faults.
  std::function<void(VirtualDrive&, uint32_t blocks)> arm;
  // Answers a command in the drive's place once the stage has come (true when it answered).
  std::function<bool(VirtualDrive&, TSRB_ExecSCSICmd&, TTransferResult&)> answer;
};

struct Row {
  std::string kind, operation, fault, stage, result;
};

std::vector<Row>& Table() {
  static std::vector<Row> rows;
  return rows;
}

// The faults of recording; `count` is shared by a fault's answers within one run.
std::vector<Fault> RecordingFaults(std::shared_ptr<int> count) {
  auto times = [count](int n) { return (*count)++ < n; };
  // The first `n` commands of the stage get a CHECK CONDITION with this sense (key 0: BUSY).
  auto answered = [times](int n, uint8_t key, uint8_t asc, uint8_t ascq) {
    return [=](VirtualDrive&, TSRB_ExecSCSICmd& srb, TTransferResult& r) {
      if (!times(n)) return false;
      if (key == 0) AnswerBusy(srb, r);
      else AnswerSense(srb, r, key, asc, ascq);
      return true;
    };
  };
  // The recorder changes when the stage comes, and answers itself.
  auto changed = [](void (*change)(VirtualDrive&)) {
    return [change](VirtualDrive& v, TSRB_ExecSCSICmd&, TTransferResult&) {
      change(v);
      return false;
    };
  };
  // A drive that answers that it is at work is waited on until it recovers, and given up with a
  // reason when it does not.
  return {
      {"none", Expect::Success, 0, nullptr, nullptr},
      {"busy for 3 commands", Expect::Success, 0, nullptr, answered(3, 0, 0, 0)},
      {"not ready for 3 commands", Expect::Success, 0, nullptr, answered(3, 2, 0x04, 0x01)},
      {"long write for 3 commands", Expect::Success, 0, nullptr, answered(3, 2, 0x04, 0x08)},
      {"busy for good", Expect::Failure, kErrorDescribed, nullptr, answered(INT_MAX, 0, 0, 0)},
      {"in progress for good", Expect::Failure, 0x0407, nullptr, answered(INT_MAX, 2, 0x04, 0x07)},
      {"write error at the first block", Expect::Failure, 0x0C00,
       [](VirtualDrive& v, uint32_t) { v.recorder->Faults().writeErrorLBA = 0; }, nullptr},
      {"write error in the middle", Expect::Failure, 0x0C00,
       [](VirtualDrive& v, uint32_t blocks) { v.recorder->Faults().writeErrorLBA = blocks / 2; }, nullptr},
      {"write error at the last block", Expect::Failure, 0x0C00,
       [](VirtualDrive& v, uint32_t blocks) { v.recorder->Faults().writeErrorLBA = blocks - 1; }, nullptr},
      {"medium removed", Expect::Failure, 0x3A00, nullptr, changed([](VirtualDrive& v) { v.recorder->RemoveMedium(); })},
      {"drive gone", Expect::Failure, kErrorDescribed, nullptr, changed([](VirtualDrive& v) { v.recorder->Faults().detached = true; })},
      {"command refused", Expect::Either, 0, nullptr, answered(1, 5, 0x20, 0x00)},
      {"short reply", Expect::Either, 0, nullptr,
       [times](VirtualDrive& v, TSRB_ExecSCSICmd& srb, TTransferResult& r) {
         if (!(srb.SRB_Flags & SRB_FLAG_DATA_IN) || !times(1)) return false;
         v.recorder->Send(srb, r);
         r.transferred /= 2;
         return true;
       }},
  };
}

bool InStage(Stage stage, const TSRB_ExecSCSICmd& srb, int writes, bool wroteAll) {
  uint8_t code = srb.CDBByte[0];
  switch (stage) {
    case Stage::Start:
      return true;
    case Stage::Writing:
      return code == op::WRITE_10 && writes >= 2;
    case Stage::Closing:
      return wroteAll && code != op::WRITE_10;
  }
  return false;
}

class FaultMatrix : public ::testing::Test {
 protected:
  FaultMatrix() {
    sources = TempDir("matrix-src");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
    std::ofstream(sources + "/data.bin", std::ios::binary) << big;
    std::ofstream(sources + "/notes.txt") << "notes\n";
  }
  static void TearDownTestSuite() {
    std::printf("\n%-10s %-6s %-32s %-8s %s\n", "medium", "run", "fault", "stage", "result");
    for (const Row& r : Table())
      std::printf("%-10s %-6s %-32s %-8s %s\n", r.kind.c_str(), r.operation.c_str(), r.fault.c_str(), r.stage.c_str(),
                  r.result.c_str());
    std::fflush(stdout);
  }

  // Runs `start` under the watchdog and checks what every run must give; returns the result.
  std::string Run(VirtualDrive& v, const std::string& label, Expect expect, uint32_t expectedError, bool erase,
                  const std::function<bool()>& start) {
    platform::Event done(true);
    std::atomic<int> reports = 0;
    std::atomic<bool> failed = true;
    auto report = [&](TObject*, uint8_t, bool f) {
      failed = f;
      ++reports;
      done.Set();
    };
    if (erase) {
      v.engine.SetOnEraseDone(report);
    } else {
      v.engine.SetOnWriteDone(report);
    }
    long heldBefore = v.spy.use_count();
    bool started;
    {
      Watchdog watchdog(label, 120);
      started = start();
      if (started) {
        EXPECT_TRUE(done.Wait(100000)) << label;
      }
      JoinWorkers(v.engine.Compilation());
    }
    v.engine.SetOnEraseDone(nullptr);
    v.engine.SetOnWriteDone(nullptr);
    uint32_t error = v.engine.ErrorNumber();
    // A run that starts reports once; one refused at once reports at most once.
    EXPECT_EQ(reports, started ? 1 : std::min(reports.load(), 1)) << label;
    bool ok = started && reports == 1 && !failed;
    // A failure says why; a success leaves no error behind, whatever was refused or waited out.
    if (ok) {
      EXPECT_EQ(error, kErrorNone) << label;
    } else {
      EXPECT_NE(error, kErrorNone) << label;
    }
    if (expect == Expect::Success) {
      EXPECT_TRUE(ok) << label << ": error " << error;
    } else if (expect == Expect::Failure) {
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(error, expectedError) << label;
    }
    EXPECT_EQ(v.engine.Compilation().PacketCount, 0) << label;
    EXPECT_EQ(v.engine.ComponentStatus(), stIdle) << label;
    EXPECT_EQ(v.spy.use_count(), heldBefore) << label;
    char text[64];
    std::snprintf(text, sizeof text, "%s%s, error %04X", started ? "" : "refused, ", ok ? "ok" : "failed", error);
    return text;
  }

  std::string sources;
};

const TVirtualKind kWritable[] = {TVirtualKind::CDR,      TVirtualKind::CDRW,       TVirtualKind::DVDR,
                                  TVirtualKind::DVDRW,    TVirtualKind::DVDPLUSR,   TVirtualKind::DVDPLUSRDL,
                                  TVirtualKind::DVDPLUSRW, TVirtualKind::DVDRAM,    TVirtualKind::BDR,
                                  TVirtualKind::BDRE};

TEST_F(FaultMatrix, RecordingEndsWithOneTrueReportUnderEveryFault) {
  ScopedTestClock clock;
  auto count = std::make_shared<int>(0);
  for (TVirtualKind kind : kWritable)
    for (const Fault& fault : RecordingFaults(count))
      for (Stage stage : {Stage::Start, Stage::Writing, Stage::Closing}) {
        // Faults of the recorder's own fall where their blocks are: one stage is enough.
        if (!fault.answer && stage != Stage::Start) continue;
        VirtualDrive v(kind);
        v.spy->keep = false;
        v.engine.ClearAll();
        ASSERT_TRUE(v.engine.InsertDirW(u"\\", platform::AnsiToWide(sources), u"*.*", true, false));
        uint32_t blocks = v.engine.Prepare();
        ASSERT_GT(blocks, 0u);
        *count = 0;
        if (fault.arm) fault.arm(v, blocks);
        int writes = 0;
        bool wroteAll = false;
        if (fault.answer)
          v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
            if (srb.CDBByte[0] == op::WRITE_10) {
              ++writes;
              wroteAll = GetBE32(srb.CDBByte + 2) + GetBE16(srb.CDBByte + 7) >= blocks;
            }
            return InStage(stage, srb, writes, wroteAll) && fault.answer(v, srb, r);
          };
        std::string label = std::string(VirtualKindName(kind)) + " / " + fault.name + " / " + StageName(stage);
        std::string result = Run(v, label, fault.expect, fault.error, false, [&] { return v.engine.Burn(); });
        Table().push_back({VirtualKindName(kind), "record", fault.name, StageName(stage), result});
        v.spy->answer = nullptr;
      }
}

TEST_F(FaultMatrix, ErasingEndsWithOneTrueReportUnderEveryFault) {
  ScopedTestClock clock;
  auto count = std::make_shared<int>(0);
  for (TVirtualKind kind : {TVirtualKind::CDRW, TVirtualKind::DVDRW, TVirtualKind::DVDPLUSRW, TVirtualKind::DVDRAM,
                            TVirtualKind::BDRE})
    for (const Fault& fault : RecordingFaults(count)) {
      if (!fault.answer) continue;  // blocks are not written by an erase
      for (Stage stage : {Stage::Start, Stage::Closing}) {
        VirtualDrive v(kind);
        v.spy->keep = false;
        *count = 0;
        // The erase is under way from the command that starts it (BLANK, FORMAT UNIT, or the first
        // zeroing write of a DVD-RAM); the fault falls on the commands after it.
        bool erasing = false;
        v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
          if (stage == Stage::Start) return fault.answer(v, srb, r);
          bool now = erasing;
          uint8_t code = srb.CDBByte[0];
          if (code == op::BLANK || code == op::FORMAT_UNIT || code == op::WRITE_10) erasing = true;
          return now && fault.answer(v, srb, r);
        };
        const char* stageName = stage == Stage::Start ? "start" : "erasing";
        std::string label = std::string(VirtualKindName(kind)) + " / erase / " + fault.name + " / " + stageName;
        std::string result =
            Run(v, label, fault.expect, fault.error, true, [&] { return v.engine.EraseDisc(true); });
        Table().push_back({VirtualKindName(kind), "erase", fault.name, stageName, result});
        v.spy->answer = nullptr;
      }
    }
}

}  // namespace
}  // namespace kel::test
