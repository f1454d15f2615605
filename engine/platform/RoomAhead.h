// Room set aside in a file ahead of writes that move through it, some megabytes at a time, so
// that the system need not find room for every block they bring: a write into room set aside is
// about a third quicker on ext4. A write elsewhere starts a new stretch.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace kel::platform {

class RoomAhead {
 public:
  // Sets no room aside beyond `limit` bytes into `file`, which must outlive this. With `grow` the
  // file grows as room is set aside (for a file that reaches the limit in the end), otherwise its
  // size stays the writes' own.
  RoomAhead(File& file, int64_t limit, bool grow) : file_(file), limit_(limit), grow_(grow) {}
  // Gives back the room set aside beyond the file's end.
  ~RoomAhead();
  RoomAhead(const RoomAhead&) = delete;
  RoomAhead& operator=(const RoomAhead&) = delete;

  // Before a write of the bytes from `position` to `end`.
  void Before(int64_t position, int64_t end);
  // Whether the bytes from `position` to `end` lie in room set aside.
  bool Holds(int64_t position, int64_t end) const { return position >= from_ && end <= to_; }

 private:
  File& file_;
  const int64_t limit_;
  const bool grow_;
  int64_t from_ = 0, to_ = 0;  // the stretch set aside
  bool working_ = true;        // false once the system has refused
};

}  // namespace kel::platform
