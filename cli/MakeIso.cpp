// kelburn-cli mkiso: an ISO 9660 (and Joliet) image file from files and folders.
#include <cstdio>
#include <string>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

// Builds an ISO image from files and folders, to a file or to standard output. RunMakeIso checks
// the arguments before creating the engine, then fills the compilation, applies the label, looks
// for duplicates if asked, and prepares the trees. RunToCompletion then starts the build and waits
// for it, calling Progress for the text it shows.
constexpr const char* kUsage =
    "Usage: kelburn-cli mkiso -o IMAGE [-V LABEL] [--no-joliet] [--iso1999] [--udf] [--rock]\n"
    "                         [--rock-rational] [--boot FILE] [--dedup] [--skip-unreadable] [--cache MB]\n"
    "                         PATH...\n"
    "Builds an ISO 9660 image file from the files and folders given (each folder at the root under\n"
    "its own name, each file at the root, as 'ls' shows them).\n"
    "  -o IMAGE     the image file to write: '-' for the standard output, a pipe, or a file, which\n"
    "               takes the new image only when it is complete (a file there before stays as it\n"
    "               was when the build fails); IMAGE is never one of the sources\n"
    "  -V LABEL     volume label\n"
    "  --dedup      record files of equal contents once (the groups are listed)\n"
    "  --cache MB   size of the packet ring in MiB (at least 2; default 32)\n";

std::string Progress(kel::ROVERoderaZav& engine) {
  uint32_t total = engine.ImageSize(), done = engine.BlocksWritten();
  // The product is widened to 64 bits because done * 100 would overflow 32 bits beyond 42949672
  // blocks. A total of zero gives 0 percent instead of a division by zero.
  unsigned percent = total ? unsigned(uint64_t(done) * 100 / total) : 0;
  return std::to_string(percent) + "%  " + std::to_string(done) + " of " + std::to_string(total) + " blocks, ring " +
         std::to_string(engine.CachePosition() >> 20) + " MiB";
}

// Leaves megabytes untouched on failure. Comparing used with the length rejects trailing text such
// as 32MB; stoul throws when there are no digits or the number is out of range, which the catch
// turns into false.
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
  // A copy, so the options added below stay out of the shared layout set.
  OptionSpec options = kLayoutOptions;
  options.valued.insert({"-o", "-V", "--cache"});
  options.flags.insert("--dedup");
  // Every mistake in the arguments shows all of the usage, the layout options included.
  const std::string usage = std::string(kUsage) + kLayoutHelp + kUnreadableHelp;
  if (int code = ParseCommand(args, options, parsed, "mkiso", {usage.c_str()}); code != kContinue) return code;
  std::string output = parsed.Value("-o");
  if (output.empty()) return UsageError("mkiso", "no image file given (-o IMAGE)", usage.c_str());
  if (parsed.positional.empty()) return UsageError("mkiso", "no files or folders given", usage.c_str());
  uint32_t cache = 32;
  // Testing for presence separates an absent option, which keeps 32, from an empty value, which
  // ParseCache refuses.
  if (parsed.values.count("--cache") && !ParseCache(parsed.Value("--cache"), cache))
    return UsageError("mkiso", "--cache takes a number of MiB", usage.c_str());
  const bool toStandardOutput = output == "-";

  kel::ROVERoderaZav engine(nullptr);
  engine.SetCacheSize(cache);
  if (!BuildCompilation(engine, parsed, toStandardOutput ? "" : output)) return kExitFailed;
  ApplyVolumeLabel(engine, parsed.Value("-V"));
  // The standard output may carry the image itself.
  if (parsed.Has("--dedup") && !FindDuplicates(engine, toStandardOutput ? stderr : stdout)) return kExitFailed;
  engine.Prepare();
  NameRockRidgeOnlyEntries(engine);

  // The start is wrapped in a lambda because RunToCompletion has to set its completion handlers
  // before the build begins; otherwise an early finish could go unnoticed. Capturing by reference
  // works since that call returns only after the operation has ended or failed to start.
  auto start = [&] { return toStandardOutput ? engine.BuildISOImageToStandardOutput() : engine.BuildISOImageW(Wide(output)); };
  if (RunToCompletion(engine, "mkiso", start, [&] { return Progress(engine); })) return kExitOk;
  return Fail("mkiso: " + RunError(engine));
}

Register reg("mkiso", "build an ISO 9660 image file from files and folders", RunMakeIso);

}  // namespace
}  // namespace cli
