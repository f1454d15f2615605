// kelburn-cli ls: what a compilation built from the arguments would record.
#include <cstdio>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "Usage: kelburn-cli ls PATH...\n"
    "Builds a compilation from the files and folders given (each folder at the root under its own\n"
    "name, each file at the root) and lists it, one entry per line, tab-separated: the path in the\n"
    "compilation, the short name, the size in bytes, the file number, and 'd' for a folder or '-'.\n";

void ListDir(const kel::TCDFiles& cd, kel::pDirEntry dir, const std::u16string& path) {
  for (kel::pFileEntry e = dir->Files; e; e = e->NextFile) {
    std::u16string entryPath = path + e->LongName;
    std::printf("%s\t%s\t%lld\t%d\t%c\n", kel::platform::WideToAnsi(entryPath).c_str(), e->ShortName,
                static_cast<long long>(e->FileSize), e->Slot, e->DirRecord ? 'd' : '-');
    if (e->DirRecord) ListDir(cd, e->DirRecord, entryPath + u"\\");
  }
}

int RunList(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  if (int code = ParseCommand(args, {{}, {}}, parsed, "ls", {kUsage}); code != kContinue) return code;
  if (parsed.positional.empty()) return UsageError("ls", "no files or folders given", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!BuildCompilation(engine, parsed.positional)) return kExitFailed;
  const kel::TCDFiles& cd = engine.Compilation();
  ListDir(cd, cd.RootDir, u"\\");
  return kExitOk;
}

Register reg("ls", "list the compilation that files and folders would make", RunList);

}  // namespace
}  // namespace cli
