// What every system's File shares: reads and writes of any size made of the system's partial
// transfers. Each system supplies its partial transfers: a read and a write at the file's position,
// and a read at a given position, from the disk or from memory only.
#pragma once

#include "platform/Platform.h"

namespace kel::platform {

class SystemFile : public File {
 public:
  int64_t Read(void* buffer, int64_t size) final;
  int64_t ReadAt(void* buffer, int64_t size, int64_t position) final;
  int64_t ReadCachedAt(void* buffer, int64_t size, int64_t position) final;
  bool Write(const void* buffer, int64_t size) final;

 protected:
  // Bytes moved by one call of the system (0 at the end of the file); -1 on an error.
  virtual int64_t ReadSome(char* buffer, int64_t size) = 0;
  virtual int64_t ReadSomeAt(char* buffer, int64_t size, int64_t position) = 0;
  // 0 also when what follows is not in memory.
  virtual int64_t ReadSomeCachedAt(char* buffer, int64_t size, int64_t position) = 0;
  virtual int64_t WriteSome(const char* buffer, int64_t size) = 0;
};

}  // namespace kel::platform
