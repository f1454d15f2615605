// The engine's abstract byte stream: sinks and sources that other modules write into or read from.
#pragma once

#include <cstdint>

namespace kel {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int32_t Seek(int32_t Offset, TSeekOrigin Origin) = 0;
};

}  // namespace kel
