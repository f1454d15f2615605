#include "platform/SystemFile.h"

#include <algorithm>
#include <cstring>

namespace kel::platform {

namespace {

// Bytes of `size` that `some` (one partial transfer to `p` at an offset of `done`) gives.
template <typename Some>
int64_t ReadWhole(char* p, int64_t size, Some some) {
  int64_t done = 0;
  while (done < size) {
    int64_t n = some(p + done, size - done, done);
    // An error drops the count of bytes already read.
    if (n < 0) return -1;
    // A short count is no error: 100 bytes asked with 60 left gives 60, then 0, and returns 60.
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

int64_t SystemFile::Read(void* buffer, int64_t size) {
  return ReadWhole(static_cast<char*>(buffer), size, [this](char* p, int64_t n, int64_t) { return ReadSome(p, n); });
}

template <typename Some>
int64_t SystemFile::SomeAt(char* p, int64_t size, int64_t position, Some some) {
  Extent extent = ExtentAt(position);
  if (extent.hole > 0) {
    int64_t n = std::min(size, extent.hole);
    std::memset(p, 0, size_t(n));
    return n;
  }
  // A read that ran on into the next hole would make the system copy its zeros.
  return some(p, extent.data > 0 ? std::min(size, extent.data) : size, position);
}

int64_t SystemFile::ReadAt(void* buffer, int64_t size, int64_t position) {
  return ReadWhole(static_cast<char*>(buffer), size, [&](char* p, int64_t n, int64_t done) {
    return SomeAt(p, n, position + done, [this](char* q, int64_t m, int64_t at) { return ReadSomeAt(q, m, at); });
  });
}

// The zeros of a hole are in memory whether or not the system holds pages for them.
int64_t SystemFile::ReadCachedAt(void* buffer, int64_t size, int64_t position) {
  return ReadWhole(static_cast<char*>(buffer), size, [&](char* p, int64_t n, int64_t done) {
    return SomeAt(p, n, position + done,
                  [this](char* q, int64_t m, int64_t at) { return ReadSomeCachedAt(q, m, at); });
  });
}

bool SystemFile::Write(const void* buffer, int64_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    int64_t n = WriteSome(p, size);
    // Unlike in a read, 0 is a failure here: retrying without progress might never end.
    if (n <= 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace kel::platform
