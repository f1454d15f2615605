// kelburn-cli mkiso: an ISO 9660 (and Joliet) image file from files and folders.
//
// The engine is created without an owner, so its write-done handler runs on the writer thread;
// the handler only stores the result and sets an event. The main thread waits on that event,
// drawing the progress line and turning Ctrl-C into AbortOperation between waits. A message loop
// (an owner) would give nothing more here: the command has no window.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "Cli.h"
#include "Component.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "Usage: kelburn-cli mkiso -o IMAGE [-V LABEL] [--no-joliet] [--iso1999] [--udf] [--boot FILE]\n"
    "                         [--cache MB] PATH...\n"
    "Builds an ISO 9660 image file from the files and folders given (each folder at the root under\n"
    "its own name, each file at the root, as 'ls' shows them).\n"
    "  -o IMAGE     the image file to write (overwritten when it exists)\n"
    "  -V LABEL     volume label\n"
    "  --no-joliet  leave out the Joliet tree of long names\n"
    "  --iso1999    ISO 9660:1999 names (long names, case kept) in the ISO 9660 tree\n"
    "  --udf        add a UDF 1.50 file system over the same data (UDF bridge)\n"
    "  --boot FILE  make the image bootable with FILE: a 2048-byte image (no emulation) or a\n"
    "               1.2, 1.44 or 2.88 MB diskette image\n"
    "  --cache MB   size of the packet ring in MiB (at least 2; default 32)\n";

constexpr uint32_t kProgressMs = 200;

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

void ShowProgress(kel::ROVERoderaZav& engine) {
  uint32_t total = engine.ImageSize(), done = engine.BlocksWritten();
  unsigned percent = total ? unsigned(uint64_t(done) * 100 / total) : 0;
  std::fprintf(stderr, "\rkelburn-cli mkiso: %3u%%  %u of %u blocks, ring %u MiB ", percent, done, total,
               engine.CachePosition() >> 20);
}

// Until the run has reported: progress on a terminal, and Ctrl-C asks the engine to stop.
void Watch(kel::ROVERoderaZav& engine, kel::platform::Event& done) {
  bool terminal = kel::platform::StandardErrorIsTerminal();
  bool aborted = false;
  while (!done.Wait(kProgressMs)) {
    if (g_interrupted && !aborted) {
      engine.AbortOperation();
      aborted = true;
    }
    if (terminal) ShowProgress(engine);
  }
  if (terminal) {
    ShowProgress(engine);
    std::fputc('\n', stderr);
  }
}

bool ParseCache(const std::string& text, uint32_t& megabytes) {
  try {
    size_t used = 0;
    unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value == 0 || value > 640000) return false;
    megabytes = uint32_t(value);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int RunMakeIso(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  if (!ParseArgs(args, {{"--no-joliet", "--iso1999", "--udf", "--help", "-h"}, {"-o", "-V", "--cache", "--boot"}}, parsed, "mkiso"))
    return UsageError("mkiso", "bad arguments", kUsage);
  if (parsed.Has("--help") || parsed.Has("-h")) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::string output = parsed.Value("-o");
  if (output.empty()) return UsageError("mkiso", "no image file given (-o IMAGE)", kUsage);
  if (parsed.positional.empty()) return UsageError("mkiso", "no files or folders given", kUsage);
  uint32_t cache = 32;
  if (parsed.values.count("--cache") && !ParseCache(parsed.Value("--cache"), cache))
    return UsageError("mkiso", "--cache takes a number of MiB", kUsage);

  kel::ROVERoderaZav engine(nullptr);
  engine.SetJolietFileSystem(!parsed.Has("--no-joliet"));
  engine.SetISO9660v1999FS(parsed.Has("--iso1999"));
  engine.SetVolumeID(parsed.Value("-V"));
  engine.SetCacheSize(cache);
  engine.SetUDFBridge(parsed.Has("--udf"));
  if (!BuildCompilation(engine, parsed.positional)) return kExitFailed;
  if (!ApplyBootImage(engine, parsed.Value("--boot"))) return kExitFailed;
  engine.Prepare();

  kel::platform::Event done(true);
  std::atomic<bool> failed = true;
  engine.SetOnWriteDone([&](kel::TObject*, uint8_t, bool writeFailed) {
    failed = writeFailed;
    done.Set();
  });
  g_interrupted = 0;
  auto previous = std::signal(SIGINT, OnInterrupt);
  std::thread watcher([&] { Watch(engine, done); });
  bool started = engine.BuildISOImage(output);
  // Refused runs report no event.
  if (!started) done.Set();
  watcher.join();
  std::signal(SIGINT, previous);
  if (started && !failed) return kExitOk;
  return Fail("mkiso: " + engine.ErrorString());
}

Register reg("mkiso", "build an ISO 9660 image file from files and folders", RunMakeIso);

}  // namespace
}  // namespace cli
