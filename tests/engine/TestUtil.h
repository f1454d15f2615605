// Shared helpers of the engine tests: scratch folders on the real file system.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#endif

#include "platform/Platform.h"

// Tests that read images back with the Linux image readers (xorriso, 7z, genisoimage) through a
// shell cannot run in the Windows build under Wine.
#ifdef _WIN32
#define SKIP_WITHOUT_LINUX_READERS() GTEST_SKIP() << "needs the Linux image readers"
#else
#define SKIP_WITHOUT_LINUX_READERS() static_cast<void>(0)
#endif

namespace testutil {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // Names are tried until one is new, the same way on every system.
  TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    do path_ = fs::temp_directory_path() / ("kelburn-test-" + std::to_string(random()) + "-" + std::to_string(++counter));
    while (!fs::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / fs::u8path(name); }
  std::u16string wide() const;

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

// A file of `bytes`, its folders made as needed.
inline void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Deterministic content of a given size.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

// A whole file's bytes (none when it cannot be read).
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two byte strings are the same: on failure, their sizes and the first offset where they differ.
template <class A, class B>
::testing::AssertionResult SameBytes(const A& got, const B& expected) {
  size_t n = std::min<size_t>(got.size(), expected.size());
  size_t at = 0;
  while (at < n && uint8_t(got[at]) == uint8_t(expected[at])) ++at;
  if (at == n && got.size() == expected.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (got.size() != expected.size()) failure << got.size() << " bytes where " << expected.size() << " were expected; ";
  if (at < n)
    failure << "first difference at offset " << at << ": " << unsigned(uint8_t(got[at])) << " where "
            << unsigned(uint8_t(expected[at])) << " was expected";
  else
    failure << "the first " << n << " bytes agree";
  return failure;
}

inline std::u16string W(std::string_view s) { return kel::platform::AnsiToWide(s); }
inline std::u16string W(const char* s) { return kel::platform::AnsiToWide(s); }
inline std::u16string W(const std::string& s) { return kel::platform::AnsiToWide(s); }
// A path as the engine takes it: Windows paths are UTF-16 already, POSIX ones are in the 8-bit
// code page.
inline std::u16string W(const fs::path& p) {
#ifdef _WIN32
  return std::u16string(p.native().begin(), p.native().end());
#else
  return kel::platform::AnsiToWide(p.string());
#endif
}
inline std::u16string TempDir::wide() const { return W(path_); }

#ifndef _WIN32
// Asks the system to drop the file's data from memory, as after a restart, and tells whether its
// first page is gone (a file system held in memory keeps it). Looking does not read it back in.
inline bool DropFromMemory(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  void* first = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (first == MAP_FAILED) return false;
  unsigned char resident = 1;
  ::mincore(first, 4096, &resident);
  ::munmap(first, 4096);
  return (resident & 1) == 0;
}

// Bytes of the file the system holds in memory (-1 when it cannot be asked). Looking reads nothing.
inline int64_t ResidentBytes(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  size_t size = size_t(fs::file_size(p));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((size + page - 1) / page);
  int64_t resident = -1;
  if (::mincore(map, size, pages.data()) == 0) {
    resident = 0;
    for (unsigned char in : pages) resident += (in & 1) ? int64_t(page) : 0;
  }
  ::munmap(map, size);
  return resident;
}
#endif

inline std::string A(std::u16string_view s) { return kel::platform::WideToAnsi(s); }

}  // namespace testutil
