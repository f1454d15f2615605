// kelburn-cli ls: what a compilation built from the arguments would record.
#include <cstdio>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

constexpr const char* kUsage =
    "Usage: kelburn-cli ls [--skip-unreadable] PATH...\n"
    "Builds a compilation from the files and folders given (each folder at the root under its own\n"
    "name, each file at the root) and lists it, one entry per line, tab-separated: the path in the\n"
    "compilation, the short name, the size in bytes, the file number, 'd' for a folder or '-', and\n"
    "the name the Joliet tree records.\n";

// `path` ends with a backslash on each call: "\" for the root, then "\docs\" one level down, so an
// entry prints as "\docs\a.txt". A folder's line comes before those of its contents.
void ListDir(const kel::TCDFiles& cd, kel::pDirEntry dir, const std::u16string& path) {
  for (kel::pFileEntry e = dir->Files; e; e = e->NextFile) {
    std::u16string entryPath = path + e->LongName;
    Out("%s\t%s\t%lld\t%d\t%c\t%s\n", Utf8(entryPath).c_str(), FromSystemText(e->ShortName).c_str(),
        static_cast<long long>(e->FileSize), e->Slot, e->DirRecord ? 'd' : '-', Utf8(e->JolietIdentifier).c_str());
    if (e->DirRecord) ListDir(cd, e->DirRecord, entryPath + u"\\");
  }
}

int RunList(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  // Only --skip-unreadable is accepted, so layout options are refused as unknown. BuildCompilation
  // then finds none of them and uses the defaults, with Joliet on, which the last column relies
  // on.
  if (int code = ParseCommand(args, kUnreadableOptions, parsed, "ls", {kUsage, kUnreadableHelp}); code != kContinue)
    return code;
  // Checked after parsing, so --help still works without a path.
  if (parsed.positional.empty()) return UsageError("ls", "no files or folders given", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!BuildCompilation(engine, parsed)) return kExitFailed;
  // The names as the trees record them.
  engine.Prepare();
  const kel::TCDFiles& cd = engine.Compilation();
  // The listing starts at the root's contents; the root itself gets no line.
  ListDir(cd, cd.RootDir, u"\\");
  return kExitOk;
}

Register reg("ls", "list the compilation that files and folders would make", RunList);

}  // namespace
}  // namespace cli
