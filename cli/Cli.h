// The command-line front end: a table of subcommands, a small option parser shared by all of them,
// and the way every subcommand builds a compilation from its arguments.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Console.h"

namespace kel {
class ROVERoderaZav;
struct TFileEntry;
}  // namespace kel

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
bool ParseArgs(const std::vector<std::string>& args, const OptionSpec& spec, ParsedArgs& out, const char* command);

int UsageError(const char* command, const std::string& message, const char* usage);

// Parses a subcommand's arguments; every subcommand understands --help and -h, which print
// `help` (the usage first). Returns kContinue to go on, or the exit code to end with.
inline constexpr int kContinue = -1;
int ParseCommand(const std::vector<std::string>& args, OptionSpec spec, ParsedArgs& out, const char* command,
                 std::initializer_list<const char*> help);
int Fail(const std::string& message);

// Fills the compilation from the positional arguments the way the desktop program's Burn button
// does, with the layout options of the arguments applied first: each folder appears at the root
// under its own name with all its contents, each file at the root; `image` (the file being
// written, if any) is never taken as a source. Every entry left
// out is named on stderr; an entry that cannot be read fails the command unless the arguments hold
// --skip-unreadable. False (after printing why) when the compilation cannot be built.
bool BuildCompilation(kel::ROVERoderaZav& engine, const ParsedArgs& parsed, const std::string& image = "");
// The same into the compilation as it is (nothing is cleared first).
bool AddSources(kel::ROVERoderaZav& engine, const ParsedArgs& parsed);

// What may be given with the sources (--skip-unreadable), for every command that takes them.
extern const OptionSpec kUnreadableOptions;
extern const char* const kUnreadableHelp;
// The options that decide the layout (--no-joliet, --iso1999, --udf, --rock, --rock-rational,
// --boot FILE), with --skip-unreadable: every command that lays a compilation out takes them, so
// that a recorded layout can be laid out again. They are applied before the compilation is filled
// (Rock Ridge decides how links are taken).
extern const OptionSpec kLayoutOptions;
extern const char* const kLayoutHelp;
// Sets the volume label, warning of each tree that records it cut; after ApplyLayoutOptions.
void ApplyVolumeLabel(kel::ROVERoderaZav& engine, const std::string& label);
// The engine's error text of a failed run, with the system's reason when it gave one.
std::string RunError(kel::ROVERoderaZav& engine);
// Applies them; false (after printing why) when the boot image cannot serve.
bool ApplyLayoutOptions(kel::ROVERoderaZav& engine, const ParsedArgs& parsed);
// Every entry below the root, folders before their contents, with its path from the root
// ("/"-separated, UTF-8).
void WalkTree(const kel::ROVERoderaZav& engine,
              const std::function<void(const kel::TFileEntry&, const std::string&)>& visit);

// Names each entry that the Joliet and UDF trees leave out (after Prepare, with Rock Ridge: links,
// devices, FIFOs and sockets, which those trees cannot record).
void NameRockRidgeOnlyEntries(const kel::ROVERoderaZav& engine);

// Why session `session` (0: the last) of the disc in the drive cannot be read: no medium, no
// session at all, no such session, or no readable volume descriptor.
std::string SessionProblem(kel::ROVERoderaZav& engine, uint8_t session);

// Verifies the recorded compilation against the tree the medium in the drive holds: a line per
// file (OK, or FAILED with the reason), a line per entry of the disc the compilation does not hold
// (EXTRA; EARLIER, and no failure, when `earlierSessions` says the disc keeps entries of earlier
// sessions beside it), what of the tree cannot be read on stderr, then the result; true when every
// file matches.
bool VerifyRecording(kel::ROVERoderaZav& engine, bool earlierSessions = false);
// Runs the duplicate search on the compilation and prints its groups and the saving to `out`;
// false (after saying why) when it failed.
bool FindDuplicates(kel::ROVERoderaZav& engine, FILE* out = stdout);

// Makes the compilation bootable with the image file at `path` (nothing for an empty path); false
// (after printing why) when the file cannot serve as a boot image.
bool ApplyBootImage(kel::ROVERoderaZav& engine, const std::string& path);

// What DRIVE may be, for the help of every command that takes one.
extern const char* const kDriveHelp;
// Builds the drive list and selects DRIVE (a list number, a device path or a drive URL), with the
// diagnostic log in `log` when it is not empty; false after saying why.
bool OpenDrive(kel::ROVERoderaZav& engine, const std::string& drive, const std::string& log);
// Parses the options of a command on one drive (-d DRIVE, --log FILE, --help and `extra`),
// opens the drive and runs `body` on it.
int WithDrive(const std::vector<std::string>& args, const char* command, const char* usage, const OptionSpec& extra,
              const std::function<int(kel::ROVERoderaZav&, const ParsedArgs&)>& body);

// Runs one long operation of `engine` to its completion event (write or erase done): `start`
// starts it and answers false when it was refused (no event comes then). `progress` gives the
// progress line, drawn every 200 ms on a terminal and once at the end elsewhere; Ctrl-C asks the
// engine to stop. True only when the event reported success.
bool RunToCompletion(kel::ROVERoderaZav& engine, const char* command, const std::function<bool()>& start,
                     const std::function<std::string()>& progress);

// "12.34 MB" for a number of 2048-byte blocks; "1,234" for a number.
std::string Megabytes(uint64_t blocks);
std::string Grouped(uint64_t v);
// A name (or a path of them) as listings show it, one entry a line: what would make a line
// ambiguous (a control character, a tab or line feed among them), a \ and % itself are written as
// % and the two hex digits of each of their UTF-8 bytes.
std::string Listed(std::string_view name);

}  // namespace cli
