// Shared helpers of the engine tests: scratch folders on the real file system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/Platform.h"

namespace testutil {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelburn-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / fs::u8path(name); }
  std::u16string wide() const { return kel::platform::AnsiToWide(path_.string()); }

  fs::path File(const std::string& relative, const std::string& content = "") const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path Dir(const std::string& relative) const {
    fs::path p = path_ / relative;
    fs::create_directories(p);
    return p;
  }

 private:
  fs::path path_;
};

inline std::u16string W(std::string_view s) { return kel::platform::AnsiToWide(s); }
inline std::u16string W(const char* s) { return kel::platform::AnsiToWide(s); }
inline std::u16string W(const std::string& s) { return kel::platform::AnsiToWide(s); }
inline std::u16string W(const fs::path& p) { return kel::platform::AnsiToWide(p.string()); }
inline std::string A(std::u16string_view s) { return kel::platform::WideToAnsi(s); }

}  // namespace testutil
