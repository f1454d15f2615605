// kelburn-cli ls-disc, extract: the tree of a disc session or an image file, read as it is
// recorded, listed or copied out.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
  if (engine.DriveInUse()) return "the drive is in use by another program";
  if (engine.MediumAbsent()) return "there is no medium in the drive";
  int32_t sessions = engine.SessionsOnDisc();
  if (sessions <= 0) return "the disc holds no session";
  if (session > sessions)
    return "the disc has no session " + std::to_string(session) + " (it holds " + std::to_string(sessions) + ")";
  return "session " + std::to_string(session ? session : sessions) + " of the disc cannot be read (no volume descriptor)";
}

namespace {

// Reads the tree of the session or image named by the arguments, every entry under its recorded
// name; false after saying why.
bool OpenTree(const ParsedArgs& p, kel::ROVERoderaZav& engine, kel::TDiscTree& tree, const char* command) {
  std::string drive = p.Value("-d"), image = p.Value("-i");
  if (!image.empty()) {
    if (engine.ReadImageTree(Wide(image), tree)) return true;
    Fail("cannot open " + image);
    return false;
  }
  uint8_t session = 0;
  if (!ParseSession(p, session)) {
    Fail("--session takes a session number from 1 to 255");
    return false;
  }
  if (!OpenDrive(engine, drive, p.Value("--log"))) return false;
  if (engine.ReadSessionTree(session, tree)) return true;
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

// Names on standard error the names the reading changed and what it could not read; true when it
// read everything.
bool ReportRead(const kel::TDiscTree& tree, const char* command) {
  for (const std::u16string& note : tree.notes) Err("kelburn-cli %s: warning: %s\n", command, Utf8(note).c_str());
  for (const std::u16string& what : tree.damage) Err("kelburn-cli %s: cannot read %s\n", command, Utf8(what).c_str());
  return tree.damage.empty();
}

// Every entry below the root, folders before their contents, with its path from the root
// ("/"-separated, UTF-8).
void WalkDiscTree(const kel::TDiscEntry& folder, const std::string& prefix,
                  const std::function<void(const kel::TDiscEntry&, const std::string&)>& visit) {
  for (const kel::TDiscEntry& e : folder.entries) {
    std::string path = prefix + "/" + Utf8(e.name);
    visit(e, path);
    if (e.folder) WalkDiscTree(e, path, visit);
  }
}

// The file types of POSIX modes, as Rock Ridge records them.
constexpr uint32_t kTypeMask = 0170000, kLink = 0120000, kCharDevice = 0020000, kBlockDevice = 0060000,
                   kFifo = 0010000, kSocket = 0140000;

uint32_t TypeOf(const kel::TDiscEntry& e) { return kel::IsSpecial(e) ? e.posix->mode & kTypeMask : 0; }

// The size column of an entry that holds no data of its own, or nullptr.
const char* SpecialKind(const kel::TDiscEntry& e) {
  switch (TypeOf(e)) {
    case kLink: return "LINK";
    case kCharDevice:
    case kBlockDevice: return "DEVICE";
    case kFifo: return "FIFO";
    case kSocket: return "SOCKET";
    default: return nullptr;
  }
}

int RunList(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli ls-disc (-d DRIVE [--session N] | -i IMAGE) [--log FILE]\n"
      "Lists the tree: one line per entry, its size in bytes (or DIR, LINK, DEVICE, FIFO, SOCKET) and\n"
      "its path (a link's with its target), every entry under its recorded name, written as ls writes\n"
      "names: a control character (a tab, a line feed), a \\ and % itself as % and two hex digits\n"
      "(%09, %0A, %5C, %25). What cannot be read is named, and the exit status is 1.\n";
  ParsedArgs parsed;
  if (int code = Parse(args, "ls-disc", kUsage, parsed); code != kContinue) return code;
  kel::ROVERoderaZav engine(nullptr);
  kel::TDiscTree tree;
  if (!OpenTree(parsed, engine, tree, "ls-disc")) return kExitFailed;
  WalkDiscTree(tree.root, "", [](const kel::TDiscEntry& e, const std::string& recorded) {
    std::string path = Listed(recorded);
    if (e.folder)
      Out("%12s  %s/\n", "DIR", path.c_str());
    else if (TypeOf(e) == kLink)
      Out("%12s  %s -> %s\n", "LINK", path.c_str(), Listed(e.posix->linkTarget).c_str());
    else if (const char* kind = SpecialKind(e))
      Out("%12s  %s\n", kind, path.c_str());
    else
      Out("%12llu  %s\n", static_cast<unsigned long long>(e.size), path.c_str());
  });
  return ReportRead(tree, "ls-disc") ? kExitOk : kExitFailed;
}

// Copies one file out, its runs of zeros left as holes; false after saying why.
bool CopyOut(kel::ROVERoderaZav& engine, const kel::TDiscEntry& e, const std::u16string& target) {
  auto out = kel::platform::OpenFile(target, kel::platform::FileMode::CreateAlways);
  bool ok = out && engine.CopyDiscFile(e, *out);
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

namespace fs = std::filesystem;

// The modification time the disc recorded for an entry.
fs::file_time_type RecordedTime(const kel::TDiscEntry& e) {
  int64_t ticks = int64_t((uint64_t(e.modified.dwHighDateTime) << 32) | e.modified.dwLowDateTime);
  constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns from 1601
  auto since1970 = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<int64_t, std::ratio<1, 10000000>>(ticks - kUnixEpoch));
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since1970));
}

// Gives the extracted entry the time and (when the disc recorded it) the mode of the disc; a
// target file system that cannot take them gets a warning, not a failure.
void Restore(const kel::TDiscEntry& e, const std::u16string& target) {
  std::error_code ec;
  fs::path path(target);
  if (e.posix) fs::permissions(path, fs::perms(e.posix->mode & 07777), fs::perm_options::replace, ec);
  if (ec) Err("kelburn-cli extract: cannot give %s its mode\n", Utf8(target).c_str());
  fs::last_write_time(path, RecordedTime(e), ec);
  if (ec) Err("kelburn-cli extract: cannot give %s its time\n", Utf8(target).c_str());
}

// Makes one entry that holds no data; false after saying why when a link cannot be made.
bool MakeSpecial(const kel::TDiscEntry& e, const std::u16string& target, const std::string& path) {
  if (TypeOf(e) != kLink) {
    Err("kelburn-cli extract: not made: %s (%s)\n", path.c_str(), SpecialKind(e));
    return true;
  }
  std::error_code ec;
  fs::create_symlink(fs::path(Wide(e.posix->linkTarget)), fs::path(target), ec);
  if (ec) Err("kelburn-cli extract: cannot make the link %s (%s)\n", Utf8(target).c_str(), ec.message().c_str());
  return !ec;
}

int RunExtract(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli extract (-d DRIVE [--session N] | -i IMAGE) [--log FILE] DEST\n"
      "Copies every folder and file of the tree into the folder DEST under its recorded name, with\n"
      "the modification times the disc recorded, and (where it has Rock Ridge) the modes and\n"
      "symbolic links. Devices, FIFOs and sockets are named, not made. Runs of zeros in files are\n"
      "left as holes where the file system has them, so sparse files stay sparse. What cannot be\n"
      "read is named, and the exit status is 1.\n";
  ParsedArgs parsed;
  if (int code = Parse(args, "extract", kUsage, parsed); code != kContinue) return code;
  if (parsed.positional.size() != 1) return UsageError("extract", "give one destination folder", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  kel::TDiscTree tree;
  if (!OpenTree(parsed, engine, tree, "extract")) return kExitFailed;
  std::u16string dest = kel::platform::AbsolutePath(Wide(parsed.positional[0]));
  bool ok = CreateFolders(dest);
  // Folders get their times and modes last, once nothing more is written into them.
  std::vector<std::pair<const kel::TDiscEntry*, std::u16string>> folders;
  // Names come from the reading, which leaves out any that could climb out of their folder.
  WalkDiscTree(tree.root, "", [&](const kel::TDiscEntry& e, const std::string& path) {
    std::u16string target = dest + Wide(path);
    std::replace(target.begin() + long(dest.size()), target.end(), u'/', kel::platform::PathSeparator());
    if (e.folder) {
      ok = kel::platform::CreateDirectoryW(target) && ok;
      folders.emplace_back(&e, target);
    } else if (SpecialKind(e)) {
      ok = MakeSpecial(e, target, path) && ok;
    } else if (CopyOut(engine, e, target)) {
      Restore(e, target);
    } else {
      ok = false;
    }
  });
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) Restore(*it->first, it->second);
  bool whole = ReportRead(tree, "extract");
  if (!ok) return Fail("extract: some entries could not be copied");
  return whole ? kExitOk : kExitFailed;
}

Register list("ls-disc", "list the tree of a disc session or an image file", RunList);
Register extract("extract", "copy the tree of a disc session or an image file into a folder", RunExtract);

}  // namespace
}  // namespace cli
