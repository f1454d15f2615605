// New files beside the file they are to replace, so that the replacement takes its place whole.
#include <atomic>

#include "platform/Platform.h"

namespace kel::platform {

std::unique_ptr<File> CreateBeside(const std::u16string& target, std::u16string& temporary, std::string& reason) {
  size_t cut = target.find_last_of(PathSeparator() == u'/' ? u"/" : u"/\\");
  // Without a separator the start is 0 and the file lands in the current folder; "/a/b.iso" gives
  // 3, hence "/a/.b.iso.NUMBER.part".
  size_t start = cut == std::u16string::npos ? 0 : cut + 1;
  static std::atomic<uint32_t> counter{0};
  uint64_t seed = QueryPerformanceCounter() ^ (uint64_t(CurrentThreadId()) << 32);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The shared counter moves on at each attempt, so a retry or another thread gets a new seed
    // offset; CreateNew still settles any clash.
    uint64_t n = seed + uint64_t(++counter) * 0x9E3779B97F4A7C15ULL;
    temporary = target.substr(0, start) + u"." + target.substr(start) + u"." + AnsiToWide(std::to_string(n % 1000000000)) +
                u".part";
    if (auto file = OpenFile(temporary, FileMode::CreateNew)) return file;
    // Read before KindOf, whose own system calls could replace the error.
    reason = LastSystemError();
    if (KindOf(temporary) == PathKind::Missing) break;  // not a clash: a refusal
  }
  temporary.clear();
  return nullptr;
}

bool WriteWhole(const std::u16string& path, std::string_view bytes, std::string& reason) {
  std::u16string temporary;
  auto file = CreateBeside(path, temporary, reason);
  if (!file) return false;
  bool ok = file->Write(bytes.data(), int64_t(bytes.size())) && file->Flush();
  if (!ok) reason = LastSystemError();
  // Close comes first in the test so that it runs even after a failed write, whose earlier reason
  // is then kept.
  if (!file->Close() && ok) {
    reason = LastSystemError();
    ok = false;
  }
  if (ok && !MoveFileReplacing(temporary, path)) {
    reason = LastSystemError();
    ok = false;
  }
  if (!ok) DeleteFileW(temporary);
  return ok;
}

}  // namespace kel::platform
