// Recording to the virtual recorder against building the same image file: the same compilation
// (256 MiB in 16 files, read from a warm cache), the same file system for the output. Prints
// both rates (medians of five runs), the ratio, and how often the writer found the ring empty.
//   burn_bench [--benchmark_...]   (the sources are made once in the temporary folder)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Component.h"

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

void Finish(benchmark::State& state, kel::ROVERoderaZav& e, uint32_t waits) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(e.ImageSize()) * 2048);
  state.counters["writer_waits"] = waits;
}

void BM_BuildImageFile(benchmark::State& state) {
  WarmCache();
  kel::ROVERoderaZav e(nullptr);
  Compile(e);
  std::string image = (Root() / "out.iso").string();
  uint32_t waits = 0;
  for (auto _ : state) {
    // As for the disc, the old output goes before the clock runs.
    state.PauseTiming();
    fs::remove(image);
    state.ResumeTiming();
    if (!RunToEnd(e, [&] { return e.BuildISOImage(image); }))
      state.SkipWithError("the image build failed");
    waits += e.Compilation().WriterWaits;
  }
  Finish(state, e, waits);
  fs::remove(image);
}

void BM_RecordToVirtualRecorder(benchmark::State& state) {
  WarmCache();
  std::string disc = (Root() / "disc.img").string();
  uint32_t waits = 0;
  kel::ROVERoderaZav e(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(disc);
    fs::remove(disc + ".state");
    e.AddDrive("virtual:dvd+r:" + disc);
    e.InitializeASPI(false, "", "");
    e.SelectDevice(uint8_t(e.FindDevice("virtual:dvd+r:" + disc)));
    Compile(e);
    state.ResumeTiming();
    if (!RunToEnd(e, [&] { return e.Burn(); })) state.SkipWithError("the recording failed");
    waits += e.Compilation().WriterWaits;
  }
  Finish(state, e, waits);
  fs::remove(disc);
  fs::remove(disc + ".state");
}

// The machines are noisy: the comparison takes the median of five runs of each.
BENCHMARK(BM_BuildImageFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(5);
BENCHMARK(BM_RecordToVirtualRecorder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1)->Repetitions(5);

// Keeps the median rates for the closing comparison.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median" && r.counters.count("bytes_per_second"))
        rates[r.run_name.function_name] = double(r.counters.at("bytes_per_second"));
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  MakeSources();
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double image = reporter.rates["BM_BuildImageFile"];
  double disc = reporter.rates["BM_RecordToVirtualRecorder"];
  if (image > 0 && disc > 0)
    std::printf("image file %.0f MB/s, virtual recorder %.0f MB/s: recording reaches %.0f %% of the image build\n",
                image / 1e6, disc / 1e6, 100 * disc / image);
  return 0;
}
