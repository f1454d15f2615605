// Small helpers shared by the image tests: temporary folders with real files, memory files,
// running an image build to its end, and reading directory records back from a header.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "component/Component.h"
#include "formats/ECMA119.h"
#include "iso/ISO9660.h"
#include "TestUtil.h"

namespace kel::test {

namespace fs = std::filesystem;

using TempDir = testutil::TempDir;

using testutil::Pattern;
using testutil::ReadFile;
using testutil::WriteFile;

inline std::u16string Wide(const fs::path& p) { return testutil::W(p); }

inline WIN32_FIND_DATAW FindData(std::u16string_view longName, int64_t size, std::u16string_view shortName = {}) {
  WIN32_FIND_DATAW fd;
  fd.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  fd.ftLastWriteTime = platform::GetSystemTimeAsFileTime();
  fd.nFileSizeHigh = uint32_t(uint64_t(size) >> 32);
  fd.nFileSizeLow = uint32_t(size);
  std::copy(longName.begin(), longName.end(), fd.cFileName);
  std::copy(shortName.begin(), shortName.end(), fd.cAlternateFileName);
  return fd;
}

// A memory file whose bytes are all `fill`.
inline pFileEntry AddMemoryFile(ROVERoderaZav& engine, std::u16string_view dest, std::u16string_view name,
                                int64_t size, char fill = 'm', std::u16string_view shortName = {}) {
  return engine.InsertMemoryFileW(dest, FindData(name, size, shortName),
                                  [fill](TObject*, pFileEntry, uint32_t, void* buffer, uint32_t& n) {
                                    std::memset(buffer, fill, n);
                                  });
}

// Runs BuildISOImageW to its write-done report; returns whether the run succeeded.
struct BuildResult {
  bool started = false;
  bool reported = false;
  bool failed = true;
  TObject* sender = nullptr;
};

inline BuildResult BuildImage(ROVERoderaZav& engine, const fs::path& image) {
  BuildResult r;
  platform::Event done(true);
  std::atomic<bool> failed = true;
  std::atomic<TObject*> sender = nullptr;
  engine.SetOnWriteDone([&](TObject* s, uint8_t, bool f) {
    failed = f;
    sender = s;
    done.Set();
  });
  r.started = engine.BuildISOImageW(Wide(image));
  r.reported = done.Wait(r.started ? 60000 : 0);
  r.failed = failed;
  r.sender = sender;
  engine.SetOnWriteDone(nullptr);
  return r;
}

// One directory record read back from an extent.
struct Record {
  uint32_t extent = 0;
  uint32_t length = 0;
  uint8_t flags = 0;
  std::string identifier;  // raw bytes
  uint8_t years = 0;
};

// The records of a directory extent of `blocks` blocks at `block` of `image`, "." and ".." included.
inline std::vector<Record> ReadDirectory(const uint8_t* image, uint32_t block, uint32_t blocks) {
  std::vector<Record> out;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* p = image + size_t(block + b) * 2048;
    for (uint32_t off = 0; off < 2048 && p[off] != 0;) {
      auto& r = *reinterpret_cast<const ecma119::DirectoryRecord*>(p + off);
      EXPECT_LE(off + r.length, 2048u) << "record crosses a block";
      out.push_back({r.extent.Get(), r.dataLength.Get(), r.flags,
                     std::string(reinterpret_cast<const char*>(p + off + 33), r.identifierLength), r.date.years});
      off += r.length;
    }
  }
  return out;
}

// The header of the current layout, generated `chunk` blocks at a time as the producer generates
// it; empty when there is no current layout.
inline std::vector<uint8_t> GenerateHeader(const TCDFiles& cd, uint32_t chunk = UINT32_MAX) {
  std::unique_ptr<ImageHeaderGenerator> header = BuildImageHeader(cd);
  if (!header) return {};
  std::vector<uint8_t> bytes(size_t(header->Blocks()) * 2048);
  for (uint32_t done = 0; done < header->Blocks(); done += chunk) {
    uint32_t n = std::min(chunk, header->Blocks() - done);
    EXPECT_TRUE(header->Generate(n, bytes.data() + size_t(done) * 2048));
  }
  EXPECT_FALSE(header->Generate(1, bytes.data()));
  return bytes;
}

inline std::string JolietBytes(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    out += char(c >> 8);
    out += char(c & 0xFF);
  }
  return out;
}

}  // namespace kel::test
