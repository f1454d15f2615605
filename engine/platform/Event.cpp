// Events are built on the standard library alone, the same on every system.
#include "platform/Platform.h"

namespace kel::platform {

void Event::Set() {
  std::lock_guard<std::mutex> lock(m_);
  signalled_ = true;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_);
  signalled_ = false;
}

bool Event::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_);
  auto ready = [this] { return signalled_; };
  bool ok = ms == UINT32_MAX ? (cv_.wait(lock, ready), true)
                             : cv_.wait_for(lock, std::chrono::milliseconds(ms), ready);
  if (ok && !manual_) signalled_ = false;
  return ok;
}

}  // namespace kel::platform
