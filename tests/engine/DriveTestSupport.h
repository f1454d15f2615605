// Drives for the tests: the virtual recorder (or any transport) behind a spy that keeps every
// command sent and may rewrite replies, listed by a drive host of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "component/Component.h"
#include "drive/transports/Transport.h"
#include "drive/transports/VirtualRecorder.h"
#include "stream/CDBurner.h"

namespace kel::test {

struct SentCommand {
  std::vector<uint8_t> cdb;
  std::vector<uint8_t> dataOut;
  uint8_t flags = 0;
  uint32_t length = 0;
  uint8_t status = 0;  // SRB_Status of the answer
  uint8_t key = 0, asc = 0, ascq = 0;
};

class SpyTransport final : public TTransport {
 public:
  explicit SpyTransport(std::shared_ptr<TTransport> inner) : inner_(std::move(inner)) {}
  uint8_t Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) override {
    SentCommand c{{srb.CDBByte, srb.CDBByte + srb.SRB_CDBLen}, {}, srb.SRB_Flags, srb.SRB_BufLen};
    if (keep && (srb.SRB_Flags & SRB_FLAG_DATA_OUT) && srb.SRB_BufPointer)
      c.dataOut.assign(srb.SRB_BufPointer, srb.SRB_BufPointer + srb.SRB_BufLen);
    if (!answer || !answer(srb, result)) inner_->Send(srb, result);
    if (rewrite) rewrite(srb, result);
    c.status = srb.SRB_Status;
    if (srb.SRB_Status != SS_COMP) c.key = srb.SenseArea[2] & 0x0F, c.asc = srb.SenseArea[12], c.ascq = srb.SenseArea[13];
    if (keep) sent.push_back(std::move(c));
    return srb.SRB_Status;
  }
  bool GetAddress(TSCSI_ADDRESS& a) override {
    if (!address) return false;
    a = *address;
    return true;
  }
  bool BeginExclusiveAccess() override { return inner_->BeginExclusiveAccess(); }
  void EndExclusiveAccess() override { inner_->EndExclusiveAccess(); }
  // The commands with this operation code, in order.
  std::vector<SentCommand> With(uint8_t opcode) const {
    std::vector<SentCommand> out;
    for (const SentCommand& c : sent)
      if (!c.cdb.empty() && c.cdb[0] == opcode) out.push_back(c);
    return out;
  }

  std::vector<SentCommand> sent;
  // Off, nothing is kept in `sent`: for runs of many thousand commands whose order is not asked.
  bool keep = true;
  // Answers a command in the drive's place when it returns true.
  std::function<bool(TSRB_ExecSCSICmd&, TTransferResult&)> answer;
  std::function<void(TSRB_ExecSCSICmd&, TTransferResult&)> rewrite;
  std::optional<TSCSI_ADDRESS> address;

 private:
  std::shared_ptr<TTransport> inner_;
};

// Fills `srb` with a drive's answer: BUSY status, or CHECK CONDITION with this sense.
inline void AnswerBusy(TSRB_ExecSCSICmd& srb, TTransferResult& result) {
  result = TTransferResult{};
  srb.SRB_TargStat = STATUS_BUSY;
  srb.SRB_Status = SS_ERR;
}
inline void AnswerSense(TSRB_ExecSCSICmd& srb, TTransferResult& result, uint8_t key, uint8_t asc, uint8_t ascq) {
  result = TTransferResult{};
  srb.SRB_TargStat = STATUS_CHECK_CONDITION;
  srb.SRB_Status = SS_ERR;
  std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
  srb.SenseArea[0] = 0x70;
  srb.SenseArea[2] = key;
  srb.SenseArea[7] = 10;
  srb.SenseArea[12] = asc;
  srb.SenseArea[13] = ascq;
}

// A clock that runs only when slept on, installed while the object lives: the long waits of
// recording and erasing pass in no time.
class ScopedTestClock final : public platform::Clock {
 public:
  ScopedTestClock() : previous_(platform::SetClock(this)) {}
  ~ScopedTestClock() override { platform::SetClock(previous_); }
  uint32_t TickCount() override { return now; }
  void Sleep(uint32_t ms) override { now += ms; }
  std::atomic<uint32_t> now{1000};

 private:
  platform::Clock* previous_;
};

// A drive host listing the drives a test gives it.
class ListHost final : public TDriveHost {
 public:
  struct Drive {
    std::string name;
    uint32_t type = 5;
    std::shared_ptr<TTransport> transport;  // nullptr: every way of opening fails
  };
  std::vector<Drive> drives;
  int opens = 0;

  std::vector<std::string> DriveNames() override {
    std::vector<std::string> names;
    for (const Drive& d : drives) names.push_back(d.name);
    return names;
  }
  uint32_t DriveType(const std::string& name) override { return Find(name).type; }
  std::shared_ptr<TTransport> Open(const std::string& name, int, uint32_t& error, std::string& why) override {
    ++opens;
    const Drive& d = Find(name);
    if (!d.transport) {
      error = 5;
      why = "access denied";
    }
    return d.transport;
  }

 private:
  const Drive& Find(const std::string& name) {
    for (const Drive& d : drives)
      if (d.name == name) return d;
    static const Drive none{"", 0, nullptr};
    return none;
  }
};

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
#endif
}

// Folders made by TempDir, removed when the test program ends.
inline std::vector<std::string>& TempDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// Every call gives a folder of its own: Windows cannot remove a folder whose files a drive of the
// same test still holds open.
inline std::string TempDir(const std::string& tag) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : test)
    if (c == '/') c = '_';
  auto dir = std::filesystem::temp_directory_path() / ("kelburn-" + tag + "-" + std::to_string(::getpid()) + "-" +
                                                        test + "-" + std::to_string(TempDirs().size()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TempDirs().push_back(dir.string());
  return dir.string();
}

// Records the prepared compilation; false when the run failed.
inline bool Record(ROVERoderaZav& e) {
  platform::Event done(true);
  std::atomic<bool> failed = true;
  e.SetOnWriteDone([&](TObject*, uint8_t, bool f) {
    failed = f;
    done.Set();
  });
  bool started = e.Burn();
  bool reported = started && done.Wait(60000);
  JoinWorkers(e.Compilation());
  e.SetOnWriteDone(nullptr);
  return reported && !failed;
}

// Verifies the recorded compilation; the reports in order.
inline std::vector<std::pair<int32_t, bool>> Verify(ROVERoderaZav& e) {
  std::vector<std::pair<int32_t, bool>> reports;
  platform::Event done(true);
  e.SetOnVerifyDone([&](TObject*, uint8_t, int32_t id, bool failed) {
    reports.emplace_back(id, failed);
    if (id < 0) done.Set();
  });
  EXPECT_TRUE(e.VerifyDisc(false, true));
  EXPECT_TRUE(done.Wait(60000));
  e.Compilation().hVerifyThread.join();
  e.SetOnVerifyDone(nullptr);
  return reports;
}

// A component whose only drive is a virtual recorder of `kind` behind a spy, selected.
struct VirtualDrive {
  explicit VirtualDrive(TVirtualKind kind, const std::string& path = "") {
    std::string why;
    backing = path.empty() ? TempDir("vr") + "/disc.img" : path;
    recorder = TVirtualRecorder::Open(kind, backing, why);
    EXPECT_TRUE(recorder) << why;
    spy = std::make_shared<SpyTransport>(recorder);
    host.drives.push_back({"virtual:test", 5, spy});
    engine.DriveAccess().Host = &host;
    EXPECT_TRUE(engine.InitializeASPI(false, "", ""));
    EXPECT_TRUE(engine.SelectDevice(0));
    spy->sent.clear();
  }
  TSCSIDevice& device() { return engine.DriveAccess(); }

  std::string backing;
  std::shared_ptr<TVirtualRecorder> recorder;
  std::shared_ptr<SpyTransport> spy;
  ListHost host;
  ROVERoderaZav engine{nullptr};
};

}  // namespace kel::test
