#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Cli.h"
#include "component/Component.h"

namespace cli {

bool BuildCompilation(kel::ROVERoderaZav& engine, const std::vector<std::string>& sources) {
  engine.ClearAll();
  return AddSources(engine, sources);
}

bool AddSources(kel::ROVERoderaZav& engine, const std::vector<std::string>& sources) {
  namespace fs = std::filesystem;
  for (const std::string& source : sources) {
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(source), ec).lexically_normal();
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      std::fprintf(stderr, "kelburn-cli: cannot add '%s': no such file or folder\n", source.c_str());
      return false;
    }
    std::string text = path.string();
    if (text.size() > 1 && (text.back() == '/' || text.back() == char(fs::path::preferred_separator))) text.pop_back();
    std::u16string wide = kel::platform::AnsiToWide(text);
    bool ok;
    if (fs::is_directory(status)) {
      std::u16string name = kel::platform::AnsiToWide(fs::path(text).filename().string());
      if (name.empty()) {
        ok = engine.InsertDirW(u"\\", wide, u"*.*", true, false) != nullptr;
      } else {
        kel::pDirEntry dir = engine.CreateDirW(u"\\", name);
        ok = dir == kel::SkippedDir || (dir && engine.InsertDirW(u"\\" + name, wide, u"*.*", true, false));
      }
    } else {
      ok = engine.InsertFileW(u"\\", wide) != nullptr;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "kelburn-cli: cannot add '%s' to the compilation (a name taken by another kind of entry, "
                   "or the compilation is full)\n",
                   source.c_str());
      return false;
    }
  }
  return true;
}

const OptionSpec kLayoutOptions = {{"--no-joliet", "--iso1999", "--udf"}, {"--boot"}};
const char* const kLayoutHelp =
    "  --no-joliet  leave out the Joliet tree of long names\n"
    "  --iso1999    ISO 9660:1999 names (long names, case kept) in the ISO 9660 tree\n"
    "  --udf        add a UDF 1.50 file system over the same data (UDF bridge)\n"
    "  --boot FILE  make the image bootable with FILE: a 2048-byte image (no emulation) or a\n"
    "               1.2, 1.44 or 2.88 MB diskette image\n";

bool ApplyLayoutOptions(kel::ROVERoderaZav& engine, const ParsedArgs& parsed) {
  engine.SetJolietFileSystem(!parsed.Has("--no-joliet"));
  engine.SetISO9660v1999FS(parsed.Has("--iso1999"));
  engine.SetUDFBridge(parsed.Has("--udf"));
  return ApplyBootImage(engine, parsed.Value("--boot"));
}

namespace {

void WalkDir(kel::pDirEntry dir, const std::string& prefix,
             const std::function<void(const kel::TFileEntry&, const std::string&)>& visit) {
  for (kel::pFileEntry e = dir->Files; e; e = e->NextFile) {
    std::string path = prefix + "/" + kel::platform::WideToAnsi(e->LongName ? std::u16string_view(e->LongName) : u"");
    visit(*e, path);
    if (e->DirRecord) WalkDir(e->DirRecord, path, visit);
  }
}

}  // namespace

void WalkTree(const kel::ROVERoderaZav& engine,
              const std::function<void(const kel::TFileEntry&, const std::string&)>& visit) {
  if (engine.Compilation().RootDir) WalkDir(engine.Compilation().RootDir, "", visit);
}

bool ApplyBootImage(kel::ROVERoderaZav& engine, const std::string& path) {
  if (path.empty()) return true;
  engine.SetBootImage(path);
  if (engine.BootImage() == path) return true;
  std::fprintf(stderr,
               "kelburn-cli: cannot use '%s' as a boot image: it must be a readable file of 2048 bytes "
               "(no emulation) or a 1.2, 1.44 or 2.88 MB diskette image\n",
               path.c_str());
  return false;
}

}  // namespace cli
