// Running a long operation from the command line. The engine is created without an owner, so its
// completion handlers run on the worker thread; they only store the result and set an event. The
// main thread waits on that event, drawing the progress line and turning Ctrl-C into
// AbortOperation between waits. A message loop (an owner) would give nothing more here: the
// command has no window.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

constexpr uint32_t kProgressMs = 200;

volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

void Show(const char* command, const std::string& line, bool terminal) {
  Err(terminal ? "\rkelburn-cli %s: %s " : "kelburn-cli %s: %s\n", command, line.c_str());
}

}  // namespace

bool RunToCompletion(kel::ROVERoderaZav& engine, const char* command, const std::function<bool()>& start,
                     const std::function<std::string()>& progress) {
  kel::platform::Event done(true);
  std::atomic<bool> failed = true;
  auto finished = [&](kel::TObject*, uint8_t, bool f) {
    failed = f;
    done.Set();
  };
  engine.SetOnWriteDone(finished);
  engine.SetOnEraseDone(finished);
  g_interrupted = 0;
  auto previous = std::signal(SIGINT, OnInterrupt);
  bool terminal = kel::platform::StandardErrorIsTerminal();
  bool started = start();
  if (started) {
    bool aborted = false;
    while (!done.Wait(kProgressMs)) {
      if (g_interrupted && !aborted) {
        engine.AbortOperation();
        aborted = true;
      }
      if (terminal) Show(command, progress(), true);
    }
    Show(command, progress(), terminal);
    if (terminal) Err("\n");
  }
  std::signal(SIGINT, previous);
  engine.SetOnWriteDone(nullptr);
  engine.SetOnEraseDone(nullptr);
  return started && !failed;
}

}  // namespace cli
