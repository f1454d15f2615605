#include "platform/SparseWriter.h"

#include <algorithm>
#include <cstring>

namespace kel::platform {
namespace {

// Zeros are looked for in pieces of this size: a packet of the image stream.
constexpr uint32_t kPieceBytes = 64 * 1024;

bool IsZero(const uint8_t* data, uint32_t size) {
  return size > 0 && data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0;
}

}  // namespace

SparseWriter::SparseWriter(File& file, int64_t size, bool room) : file_(file), holes_(file.Regular()) {
  if (holes_ && room) room_.emplace(file, size, true);
}

bool SparseWriter::Write(const uint8_t* data, uint32_t size) {
  auto piece = [&](uint32_t at) { return std::min(kPieceBytes, size - at); };
  auto zeros = [&](uint32_t at) { return holes_ && IsZero(data + at, piece(at)); };
  // Runs of pieces that are all zeros, or all hold data, each written or left at once.
  for (uint32_t done = 0; done < size;) {
    const bool hole = zeros(done);
    uint32_t run = piece(done);
    while (done + run < size && zeros(done + run) == hole) run += piece(done + run);
    if (hole) {
      if (!Skip(run)) return false;
    } else {
      if (room_) room_->Before(position_, position_ + run);
      if (!file_.Write(data + done, run)) return false;
      position_ += run;
    }
    endsInHole_ = hole;
    done += run;
  }
  return true;
}

bool SparseWriter::Skip(uint32_t size) {
  if (room_ && room_->Holds(position_, position_ + size)) file_.Release(position_, size);
  position_ += size;
  return file_.Seek(position_);
}

bool SparseWriter::Finish() {
  static const uint8_t zero = 0;
  bool ok = !endsInHole_ || (file_.Seek(position_ - 1) && file_.Write(&zero, 1));
  endsInHole_ = false;
  room_.reset();
  return ok;
}

}  // namespace kel::platform
