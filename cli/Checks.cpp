// kelburn-cli verify, dedup: checking the tree of the last session of a disc against its sources,
// and finding the sources whose contents would be recorded once.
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

// Why an entry failed, after its path.
const char* Reason(kel::TVerifyResult r) {
  switch (r) {
    case kel::TVerifyResult::Missing: return ": the disc holds nothing of its path";
    case kel::TVerifyResult::OtherKind: return ": the disc holds another kind of entry there";
    case kel::TVerifyResult::SizeDiffers: return ": its size differs";
    case kel::TVerifyResult::ContentDiffers: return ": its contents differ";
    case kel::TVerifyResult::DiscUnreadable: return ": the disc cannot be read there";
    case kel::TVerifyResult::SourceUnreadable: return ": its source cannot be read";
    case kel::TVerifyResult::NotChecked: return ": not compared (the verification ended)";
    case kel::TVerifyResult::Same: break;
  }
  return "";
}

}  // namespace

bool VerifyRecording(kel::ROVERoderaZav& engine, bool earlierSessions) {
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
  bool failed = false, endFailed = false;
  for (bool end = false; !end;) {
    end = done.Wait(kWaitMs);
    std::lock_guard lock(m);
    for (; shown < reports.size(); ++shown) {
      auto [id, bad] = reports[shown];
      if (id < 0) {
        endFailed = bad;
        continue;
      }
      failed = failed || bad;
      std::string path = paths[size_t(id)] + (engine.IsDirectory(id) ? "/" : "");
      Out("%s  %s%s\n", bad ? "FAILED" : "OK    ", path.c_str(), Reason(engine.VerifyResult(id)));
    }
  }
  engine.SetOnVerifyDone(nullptr);
  const std::vector<std::u16string>& damage = engine.VerifyDamage();
  const std::vector<std::u16string>& extras = engine.VerifyExtras();
  for (const std::u16string& what : damage) Err("kelburn-cli verify: cannot read %s\n", Utf8(what).c_str());
  // The entries of earlier sessions that a session appended behind them keeps are not among its
  // sources; anything else on the disc was not recorded from them.
  for (const std::u16string& extra : extras)
    Out("%-8s%s%s\n", earlierSessions ? "EARLIER" : "EXTRA", Utf8(extra).c_str(),
        earlierSessions ? ": of an earlier session, not compared" : ": not among the sources");
  // A failed end that none of these explain is a verification that did not reach every file.
  bool explained = failed || !damage.empty() || !extras.empty();
  failed = failed || !damage.empty() || (!earlierSessions && !extras.empty()) || (endFailed && !explained);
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
      "Usage: kelburn-cli verify -d DRIVE [--append] [--skip-unreadable] [--log FILE] PATH...\n"
      "Compares the tree the last session of the disc holds with the files and folders it was\n"
      "recorded from (given as to burn): each source is looked for under its path as the disc\n"
      "records it, and each file compared in size and bytes. One line per file (OK, or FAILED with\n"
      "the reason), a line per entry of the disc that no source names (EXTRA), then the result.\n"
      "The disc's own trees decide how the names are matched: layout options are taken and ignored.\n"
      "  --append     the session was appended: entries of earlier sessions are listed (EARLIER),\n"
      "               not compared\n";
  OptionSpec options = kLayoutOptions;
  options.flags.insert("--append");
  options.valued.insert({"-d", "--log"});
  ParsedArgs parsed;
  if (int code = ParseCommand(args, options, parsed, "verify", {kUsage, kUnreadableHelp, kDriveHelp}); code != kContinue)
    return code;
  if (parsed.Value("-d").empty()) return UsageError("verify", "no drive given (-d DRIVE)", kUsage);
  if (parsed.positional.empty()) return UsageError("verify", "no files or folders given", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!OpenDrive(engine, parsed.Value("-d"), parsed.Value("--log"))) return kExitFailed;
  kel::TSessionVolume volume;
  if (!engine.ReadSessionVolume(0, volume)) return Fail("verify: " + SessionProblem(engine, 0));
  // The sources are laid out for the trees the disc holds, so that each gets the name they record.
  engine.ClearAll();
  engine.SetJolietFileSystem(volume.joliet);
  engine.SetISO9660v1999FS(volume.enhanced);
  engine.SetRockRidge(volume.rockRidge);
  if (!AddSources(engine, parsed)) return kExitFailed;
  engine.Prepare();
  if (VerifyRecording(engine, parsed.Has("--append"))) return kExitOk;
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
