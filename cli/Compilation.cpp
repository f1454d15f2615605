#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Cli.h"
#include "Component.h"

namespace cli {

bool BuildCompilation(kel::ROVERoderaZav& engine, const std::vector<std::string>& sources) {
  namespace fs = std::filesystem;
  engine.ClearAll();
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
      std::fprintf(stderr, "kelburn-cli: cannot add '%s' to the compilation (a name taken by another kind of entry, "
                   "or the compilation is full)\n", source.c_str());
      return false;
    }
  }
  return true;
}

bool ApplyBootImage(kel::ROVERoderaZav& engine, const std::string& path) {
  if (path.empty()) return true;
  engine.SetBootImage(path);
  if (engine.BootImage() == path) return true;
  std::fprintf(stderr, "kelburn-cli: cannot use '%s' as a boot image: it must be a readable file of 2048 bytes "
               "(no emulation) or a 1.2, 1.44 or 2.88 MB diskette image\n", path.c_str());
  return false;
}

}  // namespace cli
