// Running kelburn-cli from the tests, through a POSIX shell.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kel::test {

struct CliRun {
  int status;
  std::string out;  // standard output and standard error, as they came
};

inline CliRun Cli(const std::string& args) {
  std::string command = std::string(KELBURN_CLI) + " " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  CliRun r{-1, {}};
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kel::test
#endif
