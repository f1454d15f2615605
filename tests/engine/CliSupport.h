// Running kelburn-cli from the tests, through a POSIX shell.
#pragma once

#ifndef _WIN32
#include <string>

#include "ReaderSupport.h"

namespace kel::test {

struct CliRun {
  int status;
  std::string out;  // standard output and standard error, as they came
};

inline CliRun Cli(const std::string& args) {
  Output o = Shell(std::string(KELBURN_CLI) + " " + args);
  return {o.status, o.text};
}

}  // namespace kel::test
#endif
