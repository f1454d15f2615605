// Feeds arbitrary arguments to every kelburn-cli command and arbitrary drive lists to the drive
// URL parsing. The arguments follow "--help", so that a command parses them all and then only
// prints its help: nothing is ever recorded or written. A drive list's virtual drives are opened
// without their paths (on temporary media), so no file outside the temporary folder is touched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../cli/Cli.h"
#include "drive/transports/Transport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Help texts and usage errors by the million are not worth reading. The streams the commands
  // print to are pointed elsewhere; the fuzzer's and the sanitizers' reports keep the terminal.
  FILE* nowhere = std::fopen("/dev/null", "w");
  if (!nowhere) return 1;
  stdout = nowhere;
  stderr = nowhere;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<cli::Command>& commands = cli::Commands();
  if (size == 0 || commands.empty()) return 0;
  const cli::Command& command = commands[data[0] % commands.size()];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> args{"--help"};
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  command.run(args);

  for (const std::string& name : kel::SplitDriveList(text)) {
    if (!kel::IsDriveURL(name) || name.rfind("virtual:", 0) != 0) continue;
    uint32_t error = 0;
    std::string why;
    kel::OpenDriveURL(name.substr(0, name.find(':', 8)), error, why);
  }
  return 0;
}
