/*
 * Holds the command table, the argument parser and the program's entry point. Register objects
 * fill the table during static initialisation; main then passes the arguments to Run, which picks
 * the command by its first argument and gives it the rest. Commands come back to ParseCommand for
 * their options and to UsageError or Fail for messages, and their return value becomes the exit
 * code unless output was lost.
 */
#include <cstdio>
#include <exception>

#include "Cli.h"

namespace cli {

// The table is a local static because Register objects in different source files are constructed
// in no fixed order; the first to call this creates it.
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

Register::Register(const char* name, const char* summary, CommandFn run) { Table().push_back({name, summary, run}); }

const std::vector<Command>& Commands() { return Table(); }

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

// Stops at the first bad option, leaving out partly filled. A valued option given twice keeps its
// last value.
bool ParseArgs(const std::vector<std::string>& args, const OptionSpec& spec, ParsedArgs& out, const char* command) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    // A lone - or an empty argument counts as positional.
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    // Only long options split at =: --cache=64 gives --cache and 64, while -o=x stays whole and is
    // looked up under that full name.
    if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (spec.flags.count(name) && !inlineValue) {
      out.flags.insert(name);
    } else if (spec.valued.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          Err("kelburn-cli %s: option %s needs a value\n", command, name.c_str());
          return false;
        }
        // The next argument is taken whatever it looks like, so -o - yields the value -.
        value = args[++i];
      }
      out.values[name] = value;
    } else {
      Err("kelburn-cli %s: unknown option %s\n", command, a.c_str());
      return false;
    }
  }
  return true;
}

int UsageError(const char* command, const std::string& message, const char* usage) {
  Err("kelburn-cli %s: %s\n%s", command, message.c_str(), usage);
  return kExitUsage;
}

// Takes spec by value so that the help flags can be added without touching the caller's set. The
// first help text doubles as the usage shown on errors, so help must not be empty.
int ParseCommand(const std::vector<std::string>& args, OptionSpec spec, ParsedArgs& out, const char* command,
                 std::initializer_list<const char*> help) {
  spec.flags.insert({"--help", "-h"});
  const char* usage = *help.begin();
  if (!ParseArgs(args, spec, out, command)) return UsageError(command, "bad arguments", usage);
  // Reached only after a successful parse: --help beside an unknown option still ends as a usage
  // error.
  if (!out.Has("--help") && !out.Has("-h")) return kContinue;
  for (const char* text : help) Out("%s", text);
  return kExitOk;
}

int Fail(const std::string& message) {
  Err("kelburn-cli: %s\n", message.c_str());
  return kExitFailed;
}

namespace {

void PrintHelp(void (*print)(const char*, ...)) {
  print("Usage: kelburn-cli COMMAND [OPTIONS] ...\n\nCommands:\n");
  for (const Command& c : Commands()) print("  %-10s %s\n", c.name, c.summary);
  print("\nRun 'kelburn-cli COMMAND --help' for the options of a command.\n");
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintHelp(Err);
    return kExitUsage;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp(Out);
    return kExitOk;
  }
  for (const Command& c : Commands())
    if (args[0] == c.name) return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
  Err("kelburn-cli: unknown command '%s'\n", args[0].c_str());
  PrintHelp(Err);
  return kExitUsage;
}

}  // namespace
}  // namespace cli

// Whatever a command runs into, the program ends with a message and an exit code, never through
// an exception. Output that did not reach its file makes a command fail, whatever else it did.
int main(int argc, char** argv) {
  try {
    int code = cli::Run(cli::Arguments(argc, argv));
    // Lost output turns only a success into a failure; a command's own error code is kept.
    return cli::OutputReached() || code != cli::kExitOk ? code : cli::kExitFailed;
  } catch (const std::exception& e) {
    cli::Err("kelburn-cli: %s\n", e.what());
  } catch (...) {
    cli::Err("kelburn-cli: unexpected failure\n");
  }
  return cli::kExitFailed;
}
