// The command-line front end: a table of subcommands, a small option parser shared by all of them,
// and the way every subcommand builds a compilation from its arguments.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kel {
class ROVERoderaZav;
}

namespace cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* summary;
  CommandFn run;
};

// Subcommands register themselves from their own files.
struct Register {
  Register(const char* name, const char* summary, CommandFn run);
};
const std::vector<Command>& Commands();

// Options of one subcommand: flags take no value, valued options take the next argument (or
// "--name=value"). Everything else is positional; "--" ends the options.
struct OptionSpec {
  std::set<std::string> flags;
  std::set<std::string> valued;
};

struct ParsedArgs {
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  std::vector<std::string> positional;
  bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = "") const;
};

// False (after printing the reason) on an unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& args, const OptionSpec& spec, ParsedArgs& out,
               const char* command);

int UsageError(const char* command, const std::string& message, const char* usage);
int Fail(const std::string& message);

// Fills the compilation the way the desktop program's Burn button does: each folder appears at
// the root under its own name with all its contents, each file at the root. False (after printing
// why) when a source cannot be added.
bool BuildCompilation(kel::ROVERoderaZav& engine, const std::vector<std::string>& sources);
// Makes the compilation bootable with the image file at `path` (nothing for an empty path); false
// (after printing why) when the file cannot serve as a boot image.
bool ApplyBootImage(kel::ROVERoderaZav& engine, const std::string& path);

}  // namespace cli
