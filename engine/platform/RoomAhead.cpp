/*
 * Extends one reserved stretch in steps as writes reach its end, and trims the excess on
 * destruction.
 */
#include "platform/RoomAhead.h"

#include <algorithm>

namespace kel::platform {
namespace {

constexpr int64_t kStepBytes = 64 << 20;

}  // namespace

RoomAhead::~RoomAhead() {
  int64_t end = std::max(file_.Size(), from_);
  if (to_ > end) file_.Release(end, to_ - end);
}

void RoomAhead::Before(int64_t position, int64_t end) {
  if (!working_ || Holds(position, end)) return;
  if (position < from_ || position > to_) from_ = to_ = position;
  // A write ending at 65 MiB with to_ at 64 takes next to 128 MiB, limit_ permitting.
  int64_t next = std::min(limit_, std::max(end, to_ + kStepBytes));
  if (next <= to_) return;
  working_ = file_.Reserve(to_, next - to_, grow_);
  to_ = next;
}

}  // namespace kel::platform
