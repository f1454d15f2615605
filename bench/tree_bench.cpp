// Compilation building at scale: a full table (99,000 files in one folder, 99,000 spread over 1,000
// folders, and the folder links: 199,002 entries of the 200,000), inserted with InsertDir, then the
// orders Prepare needs. Prints rates and memory.
//   tree_bench [FIXTURE_DIR]   (the fixture is made once and reused)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "component/Component.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The highest resident size since the process began, which Linux gives in KiB. It therefore covers
// the fixture and cache warming as well as the insertion.
long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long CurrentRssKiB() {
  // The line looks like "VmRSS:   12345 kB": substr(6) drops the label, and stol skips the blanks
  // and stops before the unit. Without such a line the result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void MakeFixture(const fs::path& root) {
  // The marker is written last, so a run that was interrupted halfway leaves none and the next run
  // goes through all the files again.
  if (fs::exists(root / ".complete")) return;
  std::fprintf(stderr, "making the fixture in %s ...\n", root.c_str());
  fs::create_directories(root / "flat");
  // Each temporary stream creates an empty file and closes it at once, so the insertion meets many
  // entries but no file data.
  for (int i = 0; i < 99000; ++i) std::ofstream(root / "flat" / ("file number " + std::to_string(i) + ".dat"));
  for (int d = 0; d < 1000; ++d) {
    fs::path dir = root / "spread" / ("folder " + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 99; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt"));
  }
  std::ofstream(root / ".complete");
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kelburn-tree-bench";
  MakeFixture(root);
  // Warm the cache the way a second run would find it.
  for (auto& e : fs::recursive_directory_iterator(root)) (void)e.is_directory();

  kel::ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  // Taken once the engine exists and is cleared, so the later difference leaves out its fixed
  // cost.
  long rssBefore = CurrentRssKiB();
  auto t0 = Clock::now();
  for (const char* part : {"flat", "spread"}) {
    std::u16string name = kel::platform::AnsiToWide(part);
    // The target folder is created before InsertDirW fills it. These two folders, the 1,000 below
    // "spread" and the 198,000 files make the 199,002 entries.
    engine.CreateDirW(u"\\", name);
    if (!engine.InsertDirW(u"\\" + name, kel::platform::AnsiToWide((root / part).string()), u"*.*", true, false)) {
      std::fprintf(stderr, "insertion failed\n");
      return 1;
    }
  }
  auto t1 = Clock::now();
  kel::AssignDepth(engine.Compilation());
  kel::SortPathTable(engine.Compilation());
  auto t2 = Clock::now();
  long rssAfter = CurrentRssKiB();

  uint32_t entries = engine.FilesCount();
  std::printf("%-28s %12s\n", "measure", "value");
  std::printf("%-28s %12u\n", "entries", entries);
  std::printf("%-28s %12u\n", "directories", engine.DirsCount());
  std::printf("%-28s %12.3f\n", "insert s", Seconds(t0, t1));
  std::printf("%-28s %12.0f\n", "insert entries/s", entries / Seconds(t0, t1));
  std::printf("%-28s %12.3f\n", "AssignDepth+SortPathTable s", Seconds(t1, t2));
  std::printf("%-28s %12.3f\n", "total s", Seconds(t0, t2));
  std::printf("%-28s %12ld\n", "peak RSS KiB", PeakRssKiB());
  // Growth in KiB is turned into bytes and shared among the entries: 97,170 KiB over 199,002
  // entries is about 500. The growth includes what the two ordering steps allocated.
  std::printf("%-28s %12.0f\n", "bytes per entry", (rssAfter - rssBefore) * 1024.0 / entries);
  return 0;
}
