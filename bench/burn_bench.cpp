// Recording to the virtual recorder against building the same image file: the same compilation
// (256 MiB in 16 files, read from a warm cache), the same file system for the output. Prints
// both rates, the recording's share of the image build's (ratio_pct), how often the writer
// found the ring empty (writer_waits), and the average rate the recording reports of itself
// (reported_MBps) as a share of the measured one (reported_pct).
//   burn_bench [--benchmark_...]   (the sources are made once in the temporary folder)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "component/Component.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 16;
constexpr size_t kFileBytes = 16u << 20;

fs::path Root() { return fs::temp_directory_path() / "kelburn-burn-bench"; }

void MakeSources() {
  fs::path src = Root() / "src";
  if (fs::exists(Root() / ".complete")) return;
  fs::create_directories(src);
  std::vector<char> bytes(kFileBytes);
  uint32_t x = 1;
  for (int f = 0; f < kFiles; ++f) {
    for (char& c : bytes) c = char((x = x * 1664525u + 1013904223u) >> 24);
    std::ofstream(src / ("file" + std::to_string(f) + ".bin"), std::ios::binary).write(bytes.data(), long(bytes.size()));
  }
  std::ofstream(Root() / ".complete");
}

void WarmCache() {
  std::vector<char> buffer(1 << 20);
  for (auto& e : fs::directory_iterator(Root() / "src")) {
    std::ifstream in(e.path(), std::ios::binary);
    while (in.read(buffer.data(), long(buffer.size()))) {
    }
  }
}

// Each run starts without the old output and without dirty pages of earlier runs still being
// written back, so neither benchmark pays for the other's writes.
void StartClean(std::initializer_list<std::string> outputs) {
  for (const std::string& f : outputs) fs::remove(f);
  ::sync();
}

void Compile(kel::ROVERoderaZav& e) {
  e.ClearAll();
  e.CreateDirW(u"\\", u"src");
  e.InsertDirW(u"\\src", kel::platform::AnsiToWide((Root() / "src").string()), u"*.*", true, false);
  e.Prepare();
}

// Runs `start` to its write-done report; false when it failed.
bool RunToEnd(kel::ROVERoderaZav& e, const std::function<bool()>& start) {
  kel::platform::Event done(true);
  std::atomic<bool> failed = true;
  e.SetOnWriteDone([&](kel::TObject*, uint8_t, bool f) {
    failed = f;
    done.Set();
  });
  bool ok = start() && done.Wait(600000) && !failed;
  e.SetOnWriteDone(nullptr);
  return ok;
}

double Seconds(const std::function<bool()>& run, bool& ok) {
  auto t0 = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration builds the image file and then records the same compilation, so both meet the
// same load of the machine; the iteration's time is the recording's. The ratio is the median of
// the iterations' ratios.
void BM_RecordingAgainstImageFile(benchmark::State& state) {
  MakeSources();
  WarmCache();
  std::string image = (Root() / "out.iso").string(), disc = (Root() / "disc.img").string();
  std::string drive = "virtual:dvd+r:" + disc;
  kel::ROVERoderaZav builder(nullptr), recorder(nullptr);
  Compile(builder);
  double imageSeconds = 0, discSeconds = 0, reported = 0;
  uint32_t waits = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    bool ok = false;
    StartClean({image});
    double built = Seconds([&] { return RunToEnd(builder, [&] { return builder.BuildISOImage(image); }); }, ok);
    imageSeconds += built;
    if (!ok) state.SkipWithError("the image build failed");
    StartClean({disc, disc + ".state"});
    recorder.AddDrive(drive);
    recorder.InitializeASPI(false, "", "");
    recorder.SelectDevice(uint8_t(recorder.FindDevice(drive)));
    Compile(recorder);
    double seconds = Seconds([&] { return RunToEnd(recorder, [&] { return recorder.Burn(); }); }, ok);
    if (!ok) state.SkipWithError("the recording failed");
    discSeconds += seconds;
    waits += recorder.Compilation().WriterWaits;
    reported += double(recorder.WriteRate().average) * seconds;
    state.SetIterationTime(seconds);
    ratios.push_back(built / seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  double bytes = double(state.iterations()) * double(builder.ImageSize()) * 2048;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["image_MBps"] = bytes / imageSeconds / 1e6;
  state.counters["recording_MBps"] = bytes / discSeconds / 1e6;
  state.counters["ratio_pct"] = ratios.empty() ? 0 : 100 * ratios[ratios.size() / 2];
  state.counters["writer_waits"] = waits;
  state.counters["reported_MBps"] = reported / discSeconds / 1e6;
  state.counters["reported_pct"] = 100 * reported / bytes;
  fs::remove(image);
  fs::remove(disc);
  fs::remove(disc + ".state");
}

BENCHMARK(BM_RecordingAgainstImageFile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
