// kelburn-cli ls-disc, extract: the tree of a disc session or an image file, read through the
// session import, listed or copied out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

constexpr const char* kSourceHelp =
    "-d DRIVE reads the session of the disc in a drive (--session N, default the last);\n"
    "-i IMAGE reads an ISO image file.\n";

bool ParseSession(const ParsedArgs& p, uint8_t& session) {
  std::string v = p.Value("--session", "0");
  if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos || std::atoi(v.c_str()) > 255)
    return false;
  session = uint8_t(std::atoi(v.c_str()));
  return true;
}

}  // namespace

std::string SessionProblem(kel::ROVERoderaZav& engine, uint8_t session) {
  if (engine.MediumAbsent()) return "there is no medium in the drive";
  int32_t sessions = engine.SessionsOnDisc();
  if (sessions <= 0) return "the disc holds no session";
  if (session > sessions)
    return "the disc has no session " + std::to_string(session) + " (it holds " + std::to_string(sessions) + ")";
  return "session " + std::to_string(session ? session : sessions) + " of the disc cannot be read (no volume descriptor)";
}

namespace {

// Imports the tree of the session or image named by the arguments; false after saying why.
bool OpenTree(const ParsedArgs& p, kel::ROVERoderaZav& engine, const char* command) {
  std::string drive = p.Value("-d"), image = p.Value("-i");
  engine.ClearAll();
  if (!image.empty()) {
    if (!engine.MountISOImageW(Wide(image))) {
      Fail("cannot open " + image);
      return false;
    }
    return true;
  }
  uint8_t session = 0;
  if (!ParseSession(p, session)) {
    Fail("--session takes a session number from 1 to 255");
    return false;
  }
  if (!OpenDrive(engine, drive, p.Value("--log"))) return false;
  if (engine.ImportSession(session, "\\") >= 0) return true;
  Fail(std::string(command) + ": " + SessionProblem(engine, session));
  return false;
}

// Parses the common options; returns kContinue to go on, or the exit code.
int Parse(const std::vector<std::string>& args, const char* command, const char* usage, ParsedArgs& parsed) {
  if (int code = ParseCommand(args, {{}, {"-d", "-i", "--session", "--log"}}, parsed, command,
                              {usage, kSourceHelp, kDriveHelp});
      code != kContinue)
    return code;
  if (parsed.Value("-d").empty() == parsed.Value("-i").empty())
    return UsageError(command, "give either -d DRIVE or -i IMAGE", usage);
  return kContinue;
}

int RunList(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli ls-disc (-d DRIVE [--session N] | -i IMAGE) [--log FILE]\n"
      "Lists the tree: one line per entry, its size in bytes (or DIR) and its path.\n";
  ParsedArgs parsed;
  if (int code = Parse(args, "ls-disc", kUsage, parsed); code != kContinue) return code;
  kel::ROVERoderaZav engine(nullptr);
  if (!OpenTree(parsed, engine, "ls-disc")) return kExitFailed;
  WalkTree(engine, [](const kel::TFileEntry& e, const std::string& path) {
    if (e.DirRecord)
      Out("%12s  %s/\n", "DIR", path.c_str());
    else
      Out("%12lld  %s\n", static_cast<long long>(e.FileSize), path.c_str());
  });
  return kExitOk;
}

// Copies one file out; false after saying why.
bool CopyOut(kel::ROVERoderaZav& engine, const kel::TFileEntry& e, const std::u16string& target) {
  auto out = kel::platform::OpenFile(target, kel::platform::FileMode::CreateAlways);
  bool ok =
      out && engine.ReadImportedFile(e, [&](const uint8_t* data, uint32_t bytes) { return out->Write(data, bytes); });
  ok = out && out->Close() && ok;
  if (!ok) Err("kelburn-cli extract: cannot copy %s\n", Utf8(target).c_str());
  return ok;
}

// Creates the folder and every folder above it that is missing.
bool CreateFolders(const std::u16string& path) {
  for (size_t i = path.find(kel::platform::PathSeparator(), 1); i != std::u16string::npos;
       i = path.find(kel::platform::PathSeparator(), i + 1))
    kel::platform::CreateDirectoryW(path.substr(0, i));
  return kel::platform::CreateDirectoryW(path);
}

int RunExtract(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli extract (-d DRIVE [--session N] | -i IMAGE) [--log FILE] DEST\n"
      "Copies every folder and file of the tree into the folder DEST.\n";
  ParsedArgs parsed;
  if (int code = Parse(args, "extract", kUsage, parsed); code != kContinue) return code;
  if (parsed.positional.size() != 1) return UsageError("extract", "give one destination folder", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!OpenTree(parsed, engine, "extract")) return kExitFailed;
  std::u16string dest = kel::platform::AbsolutePath(Wide(parsed.positional[0]));
  bool ok = CreateFolders(dest);
  // Names come from the import, which leaves out any that could climb out of their folder.
  WalkTree(engine, [&](const kel::TFileEntry& e, const std::string& path) {
    std::u16string target = dest + Wide(path);
    std::replace(target.begin() + long(dest.size()), target.end(), u'/', kel::platform::PathSeparator());
    ok = (e.DirRecord ? kel::platform::CreateDirectoryW(target) : CopyOut(engine, e, target)) && ok;
  });
  return ok ? kExitOk : Fail("extract: some entries could not be copied");
}

Register list("ls-disc", "list the tree of a disc session or an image file", RunList);
Register extract("extract", "copy the tree of a disc session or an image file into a folder", RunExtract);

}  // namespace
}  // namespace cli
