// Writes that move through a new file from its start and leave its runs of zeros as holes where
// the file can have them (a regular file): it reads the same, and zeros take no room. Room is set
// aside ahead of the data (see RoomAhead.h), and zeros that fall into it give theirs back, so a
// sparse file never holds more room than one step beyond its data.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Platform.h"
#include "platform/RoomAhead.h"

namespace kel::platform {

class SparseWriter {
 public:
  // `size`: the bytes the file holds once written; room is set aside only with `room` (a file of
  // our own, not one the user handed over).
  SparseWriter(File& file, int64_t size, bool room);
  SparseWriter(const SparseWriter&) = delete;
  SparseWriter& operator=(const SparseWriter&) = delete;

  // Writes the next `size` bytes; false when the system refused them (its reason is the last
  // system error).
  bool Write(const uint8_t* data, uint32_t size);
  // After the last write: a hole at the end would leave the file short, so its last byte is
  // written; room set aside beyond the end goes back.
  bool Finish();

 private:
  // Leaves the next `size` bytes, all zeros, as a hole.
  bool Skip(uint32_t size);

  File& file_;
  const bool holes_;
  std::optional<RoomAhead> room_;
  int64_t position_ = 0;
  bool endsInHole_ = false;
};

}  // namespace kel::platform
