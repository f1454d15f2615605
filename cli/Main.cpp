#include <cstdio>
#include <cstring>

#include "Cli.h"

namespace cli {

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

bool ParseArgs(const std::vector<std::string>& args, const OptionSpec& spec, ParsedArgs& out, const char* command) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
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
          std::fprintf(stderr, "kelburn-cli %s: option %s needs a value\n", command, name.c_str());
          return false;
        }
        value = args[++i];
      }
      out.values[name] = value;
    } else {
      std::fprintf(stderr, "kelburn-cli %s: unknown option %s\n", command, a.c_str());
      return false;
    }
  }
  return true;
}

int UsageError(const char* command, const std::string& message, const char* usage) {
  std::fprintf(stderr, "kelburn-cli %s: %s\n%s", command, message.c_str(), usage);
  return kExitUsage;
}

int ParseCommand(const std::vector<std::string>& args, OptionSpec spec, ParsedArgs& out, const char* command,
                 std::initializer_list<const char*> help) {
  spec.flags.insert({"--help", "-h"});
  const char* usage = *help.begin();
  if (!ParseArgs(args, spec, out, command)) return UsageError(command, "bad arguments", usage);
  if (!out.Has("--help") && !out.Has("-h")) return kContinue;
  for (const char* text : help) std::fputs(text, stdout);
  return kExitOk;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kelburn-cli: %s\n", message.c_str());
  return kExitFailed;
}

namespace {

void PrintHelp(FILE* out) {
  std::fprintf(out, "Usage: kelburn-cli COMMAND [OPTIONS] ...\n\nCommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out, "\nRun 'kelburn-cli COMMAND --help' for the options of a command.\n");
}

}  // namespace
}  // namespace cli

int main(int argc, char** argv) {
  if (argc < 2) {
    cli::PrintHelp(stderr);
    return cli::kExitUsage;
  }
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    cli::PrintHelp(stdout);
    return cli::kExitOk;
  }
  for (const cli::Command& c : cli::Commands())
    if (!std::strcmp(c.name, argv[1])) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  std::fprintf(stderr, "kelburn-cli: unknown command '%s'\n", argv[1]);
  cli::PrintHelp(stderr);
  return cli::kExitUsage;
}
