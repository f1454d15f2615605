// kelburn-cli ls: what a compilation built from the arguments would record.
#include <cstdio>
#include <string>
#include <string_view>

#include "Cli.h"
#include "component/Component.h"

namespace cli {
namespace {

// Lists what a compilation built from the arguments would hold, without writing an image. RunList
// parses the arguments, fills an engine through BuildCompilation, calls Prepare, and hands the
// root folder to ListDir, which prints the tree depth first. Names pass through Listed on the way
// out, so a tab or line feed inside one cannot break the columns.
constexpr const char* kUsage =
    "Usage: kelburn-cli ls [--skip-unreadable] PATH...\n"
    "Builds a compilation from the files and folders given (each folder at the root under its own\n"
    "name, each file at the root) and lists it, one entry per line, tab-separated: the path in the\n"
    "compilation (its folders separated by \\), the short name, the size in bytes, the file number,\n"
    "'d' for a folder or '-', and the name the Joliet tree records. In the names, what would make a\n"
    "line ambiguous is written as % and the two hex digits of each of its UTF-8 bytes: a tab as %09,\n"
    "a line feed as %0A, any other control character, a \\ within a name as %5C and % itself as %25.\n";

}  // namespace

// Works byte by byte: bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 sequences
// whole. For example, a%b becomes a%25b.
std::string Listed(std::string_view name) {
  std::string shown;
  for (char c : name) {
    // Where char is signed, a byte from 0x80 up would be negative and wrongly fail the 0x20 test.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F && c != '%' && c != '\\') {
      shown += c;
      continue;
    }
    // Exactly room for %, two hex digits and the terminating NUL.
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(byte));
    shown += escaped;
  }
  return shown;
}

namespace {

// Expects path to end in a backslash and to be escaped already; only the new name is escaped here,
// so a bare backslash in the output is a separator.
void ListDir(const kel::TCDFiles& cd, kel::pDirEntry dir, const std::string& path) {
  for (kel::pFileEntry e = dir->Files; e; e = e->NextFile) {
    std::string entryPath = path + Listed(Utf8(e->LongName));
    Out("%s\t%s\t%lld\t%d\t%c\t%s\n", entryPath.c_str(), Listed(FromSystemText(e->ShortName)).c_str(),
        static_cast<long long>(e->FileSize), e->Slot, e->DirRecord ? 'd' : '-', Listed(Utf8(e->JolietIdentifier)).c_str());
    if (e->DirRecord) ListDir(cd, e->DirRecord, entryPath + "\\");
  }
}

int RunList(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  if (int code = ParseCommand(args, kUnreadableOptions, parsed, "ls", {kUsage, kUnreadableHelp}); code != kContinue)
    return code;
  if (parsed.positional.empty()) return UsageError("ls", "no files or folders given", kUsage);
  kel::ROVERoderaZav engine(nullptr);
  if (!BuildCompilation(engine, parsed)) return kExitFailed;
  // The names as the trees record them.
  engine.Prepare();
  const kel::TCDFiles& cd = engine.Compilation();
  ListDir(cd, cd.RootDir, "\\");
  return kExitOk;
}

Register reg("ls", "list the compilation that files and folders would make", RunList);

}  // namespace
}  // namespace cli
