// kelburn-cli verify, dedup: checking the last session of a disc against its sources, and finding
// the sources whose contents would be recorded once.
//
// The engine has no owner here, so the completion handlers run on the worker threads; they only
// collect the results, and the main thread waits for the final one.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

constexpr uint32_t kWaitMs = 200;

// The path of every entry, by FileId.
std::vector<std::string> PathsById(const kel::ROVERoderaZav& engine) {
  std::vector<std::string> paths(engine.FilesCount());
  WalkTree(engine, [&](const kel::TFileEntry& e, const std::string& path) { paths[size_t(e.Slot)] = path; });
  return paths;
}

// Lays the compilation out as it was recorded as the last session of the disc: behind the tree of
// the session before it when it was appended, at the session's first block.
bool RebuildLastSession(kel::ROVERoderaZav& engine, const ParsedArgs& p) {
  int32_t sessions = engine.SessionsOnDisc();
  uint32_t start = 0;
  if (sessions <= 0 || !engine.SessionStartAddress(uint32_t(sessions), start)) {
    Fail("verify: " + SessionProblem(engine, 0));
    return false;
  }
  engine.ClearAll();
  // In the order burn takes: the layout options decide what the import keeps and how links are taken.
  if (!ApplyLayoutOptions(engine, p)) return false;
  if (p.Has("--append") && sessions > 1) {
    uint8_t previous = uint8_t(sessions - 1);
    if (engine.ImportSession(previous, "\\") < 0) {
      Fail("verify: " + SessionProblem(engine, previous));
      return false;
    }
    engine.SetReplaceFile(true);
  }
  if (!AddSources(engine, p)) return false;
  engine.Prepare();
  engine.Compilation().FirstWritableSector = start;
  return true;
}

// Whether the recorded file holds the bytes of the source file at `source`.
bool SameAsSource(kel::ROVERoderaZav& disc, const kel::TFileEntry& recorded, const std::u16string& source) {
  auto file = kel::platform::OpenFile(source, kel::platform::FileMode::ReadExisting);
  if (!file || file->Size() != recorded.FileSize) return false;
  std::vector<uint8_t> expected;
  return disc.ReadImportedFile(recorded, [&](const uint8_t* data, uint32_t bytes) {
    expected.resize(bytes);
    return file->Read(expected.data(), bytes) == int64_t(bytes) && std::memcmp(expected.data(), data, bytes) == 0;
  });
}

// An overwritable medium holds one volume that each session grew, and the tree it holds is the
// last session's: every source file is compared with the file of its path in that tree.
bool VerifyGrownVolume(kel::ROVERoderaZav& disc, const ParsedArgs& p) {
  kel::ROVERoderaZav sources(nullptr);
  if (!BuildCompilation(sources, p)) return false;
  disc.ClearAll();
  if (disc.ImportSession(0, "\\") < 0) {
    Fail("verify: " + SessionProblem(disc, 0));
    return false;
  }
  std::map<std::string, const kel::TFileEntry*> recorded;
  WalkTree(disc, [&](const kel::TFileEntry& e, const std::string& path) { recorded[path] = &e; });
  bool failed = false;
  WalkTree(sources, [&](const kel::TFileEntry& e, const std::string& path) {
    if (sources.IsDirectory(e.Slot)) return;
    auto found = recorded.find(path);
    bool same = found != recorded.end() && SameAsSource(disc, *found->second, sources.SourcePath(e.Slot));
    Out("%s  %s\n", same ? "OK    " : "FAILED", path.c_str());
    failed = failed || !same;
  });
  if (!failed) Out("verified: every file matches\n");
  return !failed;
}

}  // namespace

bool VerifyRecording(kel::ROVERoderaZav& engine) {
  std::vector<std::string> paths = PathsById(engine);
  std::mutex m;
  std::vector<std::pair<int32_t, bool>> reports;
  kel::platform::Event done(true);
  engine.SetOnVerifyDone([&](kel::TObject*, uint8_t, int32_t fileId, bool failed) {
    std::lock_guard lock(m);
    reports.emplace_back(fileId, failed);
    if (fileId < 0) done.Set();
  });
  engine.VerifyDisc(false, true);
  size_t shown = 0;
  bool failed = false;
  for (bool end = false; !end;) {
    end = done.Wait(kWaitMs);
    std::lock_guard lock(m);
    for (; shown < reports.size(); ++shown) {
      auto [id, bad] = reports[shown];
      if (id < 0)
        failed = bad;
      else
        Out("%s  %s\n", bad ? "FAILED" : "OK    ", paths[size_t(id)].c_str());
    }
  }
  engine.SetOnVerifyDone(nullptr);
  if (!failed) Out("verified: every file matches\n");
  return !failed;
}

bool FindDuplicates(kel::ROVERoderaZav& engine, FILE* out) {
  kel::platform::Event done(true);
  bool failed = true;
  int32_t saved = 0;
  engine.SetOnGenerateSmartReferencesDone([&](kel::TObject*, bool f, int32_t bytes) {
    failed = f;
    saved = bytes;
    done.Set();
  });
  engine.GenerateSmartReferences();
  done.Wait(UINT32_MAX);
  engine.SetOnGenerateSmartReferencesDone(nullptr);
  if (failed) {
    Fail("dedup: " + FromSystemText(engine.ErrorString()));
    return false;
  }
  std::vector<std::string> paths = PathsById(engine);
  std::map<int32_t, std::vector<int32_t>> groups;  // holder -> referrers
  for (kel::pFileEntry e : engine.Compilation().Files)
    if (e->ReferenceEntry) groups[e->ReferenceEntry->Slot].push_back(e->Slot);
  for (const auto& [holder, referrers] : groups) {
    Print(out, "%zu files of %lld bytes:\n  %s\n", referrers.size() + 1,
                 static_cast<long long>(engine.FileSize(holder)), paths[size_t(holder)].c_str());
    for (int32_t r : referrers) Print(out, "  %s\n", paths[size_t(r)].c_str());
  }
  Print(out, "saved %d bytes (%d blocks)\n", saved, saved / 2048);
  return true;
}

namespace {

int RunVerify(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli verify -d DRIVE [--append] [layout options] [--log FILE] PATH...\n"
      "Compares the last session of the disc with the files and folders it was recorded from (given\n"
      "as to burn, with the same layout options): one line per file, OK or FAILED, then the result.\n"
      "  --append     the session was appended: its tree holds the session before it\n";
  OptionSpec options = kLayoutOptions;
  options.flags.insert("--append");
  options.valued.insert({"-d", "--log"});
  ParsedArgs parsed;
  if (int code = ParseCommand(args, options, parsed, "verify", {kUsage, kLayoutHelp, kUnreadableHelp, kDriveHelp});
      code != kContinue)
    return code;
  if (parsed.Value("-d").empty()) return UsageError("verify", "no drive given (-d DRIVE)", kUsage);
  if (parsed.positional.empty()) return UsageError("verify", "no files or folders given", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!OpenDrive(engine, parsed.Value("-d"), parsed.Value("--log"))) return kExitFailed;
  if (parsed.Has("--append") && engine.GrownVolumeSize() > 0) {
    if (VerifyGrownVolume(engine, parsed)) return kExitOk;
    return Fail("verify: the disc differs from the sources");
  }
  if (!RebuildLastSession(engine, parsed)) return kExitFailed;
  if (VerifyRecording(engine)) return kExitOk;
  return Fail("verify: the disc differs from the sources");
}

int RunDedup(const std::vector<std::string>& args) {
  static const char* kUsage =
      "Usage: kelburn-cli dedup [--skip-unreadable] PATH...\n"
      "Finds the files of equal contents among the files and folders given: each group with the\n"
      "file that would hold the data first, then the bytes a recording saves.\n";
  ParsedArgs parsed;
  if (int code = ParseCommand(args, kUnreadableOptions, parsed, "dedup", {kUsage, kUnreadableHelp}); code != kContinue)
    return code;
  if (parsed.positional.empty()) return UsageError("dedup", "no files or folders given", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!BuildCompilation(engine, parsed)) return kExitFailed;
  return FindDuplicates(engine) ? kExitOk : kExitFailed;
}

Register verify("verify", "compare the last session of a disc with its sources", RunVerify);
Register dedup("dedup", "find files of equal contents and the bytes recording them once saves", RunDedup);

}  // namespace
}  // namespace cli
