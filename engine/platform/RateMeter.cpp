#include "platform/RateMeter.h"

#include "platform/Platform.h"

namespace kel::platform {
namespace {

// The window of the current rate, and how far apart its samples lie (so that the ring spans it
// whatever the size of the transfers).
constexpr uint64_t kWindowMs = 1000, kSampleMs = 50;

}  // namespace

RateMeter::RateMeter() : RateMeter(&QueryPerformanceCounter, QueryPerformanceFrequency()) {}

RateMeter::RateMeter(uint64_t (*now)(), uint64_t frequency) : now_(now), frequency_(frequency) {}

uint64_t RateMeter::PerSecond(uint64_t bytes, uint64_t ticks) const {
  return ticks == 0 ? 0 : uint64_t(double(bytes) * double(frequency_) / double(ticks));
}

void RateMeter::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  start_ = lastAt_ = now_();
  total_ = 0;
  next_ = count_ = 0;
  samples_[next_++] = Sample{start_, 0};
  count_ = 1;
  running_ = true;
}

void RateMeter::Add(uint64_t bytes) {
  uint64_t now = now_();
  std::lock_guard<std::mutex> guard(lock_);
  total_ += bytes;
  lastAt_ = now;
  const Sample& newest = samples_[(next_ + kSamples - 1) % kSamples];
  if (now - newest.at < Ticks(kSampleMs)) return;
  samples_[next_] = Sample{now, total_};
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
}

void RateMeter::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
}

RateMeter::Figures RateMeter::Read() const {
  std::lock_guard<std::mutex> guard(lock_);
  // While the run goes on, time without transfers lowers the rate; after it, the run ends with
  // its last transfer.
  uint64_t now = running_ ? now_() : lastAt_;
  Figures f;
  f.average = PerSecond(total_, now - start_);
  // The newest sample at least a window old is where the window starts (the oldest one kept,
  // when none is that old).
  Sample base = samples_[(next_ + kSamples - count_) % kSamples];
  for (size_t i = 0; i < count_; ++i) {
    const Sample& s = samples_[(next_ + kSamples - 1 - i) % kSamples];
    if (now - s.at >= Ticks(kWindowMs)) {
      base = s;
      break;
    }
  }
  f.current = PerSecond(total_ - base.total, now - base.at);
  return f;
}

}  // namespace kel::platform
