// The installed clock; each system supplies only its SystemClock().
#include "platform/Platform.h"

namespace kel::platform {
namespace {

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& CurrentClock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : SystemClock();
}

Clock* SetClock(Clock* clock) {
  Clock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
  return previous ? previous : &SystemClock();
}

}  // namespace kel::platform
