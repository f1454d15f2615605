// The rate of a transfer from its byte count and the high-resolution counter: over the whole run
// and over its last second. The worker that moves the bytes adds them; any thread reads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace kel::platform {

class RateMeter {
 public:
  struct Figures {
    uint64_t current = 0;  // bytes per second over about the last second
    uint64_t average = 0;  // bytes per second since Start
  };
  // On the system's high-resolution counter.
  RateMeter();
  // On a counter of the caller's (`now` in ticks, `frequency` ticks a second), so that the figures
  // can be known in advance.
  RateMeter(uint64_t (*now)(), uint64_t frequency);

  // A run begins now, with nothing moved.
  void Start();
  // `bytes` more were moved just now.
  void Add(uint64_t bytes);
  // The run has ended: the figures stay those of its last transfer.
  void Stop();
  Figures Read() const;

 private:
  struct Sample {
    uint64_t at = 0, total = 0;
  };
  static constexpr size_t kSamples = 64;

  uint64_t Ticks(uint64_t ms) const { return frequency_ * ms / 1000; }
  uint64_t PerSecond(uint64_t bytes, uint64_t ticks) const;

  uint64_t (*now_)();
  uint64_t frequency_;
  mutable std::mutex lock_;
  uint64_t start_ = 0;
  uint64_t total_ = 0;
  uint64_t lastAt_ = 0;   // the counter at the last Add
  bool running_ = false;
  std::array<Sample, kSamples> samples_{};  // at least a sample interval apart, oldest overwritten
  size_t next_ = 0, count_ = 0;
};

}  // namespace kel::platform
