// What every system's File shares: reads and writes of any size made of the system's partial
// transfers. Each system supplies its partial transfers: a read and a write at the file's position,
// and a read at a given position, from the disk or from memory only; and, where it can tell, where
// a sparse file's holes lie. Reads at a position give the zeros of a hole without asking the system
// for them, so a large sparse file costs its data, not its size.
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

  // What the system tells cheaply of the bytes from `position` on, as it stands at the call:
  // `hole` bytes in a hole (they read as zeros), or `data` bytes before the next hole; both 0 where
  // it tells nothing (no holes are known, or at the end of the file).
  struct Extent {
    int64_t hole = 0, data = 0;
  };
  virtual Extent ExtentAt(int64_t) { return {}; }

 private:
  // One partial transfer at `position` by `some`; a hole is asked about at the moment it is read,
  // so data written into it since an earlier read is read too.
  template <typename Some>
  int64_t SomeAt(char* p, int64_t size, int64_t position, Some some);
};

}  // namespace kel::platform
