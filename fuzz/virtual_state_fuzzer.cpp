// Feeds arbitrary bytes to the virtual recorder as the state file of its medium: opening must
// either refuse the state with a reason or give a recorder that answers every query, never
// crash, hang or loop.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DriveFuzzing.h"
#include "drive/transports/VirtualRecorder.h"

namespace {

// A folder of this process for the backing file and its state, removed at the end. (Kept apart
// from any destructor, as the exit handler that removes it runs after them.)
const std::string& Folder() {
  static const std::string* folder = [] {
    char name[] = "/tmp/kelburn-fuzz-stateXXXXXX";
    if (!mkdtemp(name)) std::abort();
    auto* made = new std::string(name);
    std::atexit([] {
      std::remove((Folder() + "/disc.img").c_str());
      std::remove((Folder() + "/disc.img.state").c_str());
      rmdir(Folder().c_str());
    });
    return made;
  }();
  return *folder;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string backing = Folder() + "/disc.img";
  Write(backing, nullptr, 0);
  Write(backing + ".state", data, size);
  // The kind the state names, so that the state is judged rather than refused for its kind.
  std::string text(reinterpret_cast<const char*>(data), size);
  kel::TVirtualKind kind = kel::TVirtualKind::DVDPLUSR;
  if (text.rfind("kind ", 0) == 0) kel::ParseVirtualKind(text.substr(5, text.find('\n') - 5), kind);
  std::string why;
  if (auto recorder = kel::TVirtualRecorder::Open(kind, backing, why)) kelfuzz::AskTheDrive(recorder);
  return 0;
}
