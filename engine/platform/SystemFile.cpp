#include "platform/SystemFile.h"

namespace kel::platform {

int64_t SystemFile::Read(void* buffer, int64_t size) {
  auto* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < size) {
    int64_t n = ReadSome(p + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool SystemFile::Write(const void* buffer, int64_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    int64_t n = WriteSome(p, size);
    if (n <= 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

}  // namespace kel::platform
