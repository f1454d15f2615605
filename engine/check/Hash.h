// MD5 digests of file contents, as a write-only stream.
#pragma once

#include <cstdint>
#include <string>

#include "check/Stream.h"

namespace kel {

class TMD5Stream : public TStream {
 public:
  TMD5Stream() { Reset(); }

  int32_t Read(void* Buffer, int32_t Count) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The number of bytes written since the last reset (low 32 bits); the arguments are ignored.
  int32_t Seek(int32_t Offset, TSeekOrigin Origin) override;

  // Finishes the digest, returns it as 32 upper-case hexadecimal digits and starts afresh.
  std::string DigestString();
  void Reset();

 private:
  void Transform(const uint8_t* block);

  int64_t BlockCount = 0;
  int32_t BufCount = 0;
  uint8_t Buffer[64] = {};
  uint32_t A = 0, B = 0, C = 0, D = 0;
};

}  // namespace kel
