#include "stream/ReadAhead.h"

#include <algorithm>

#include "iso/ISO9660.h"

namespace kel {
namespace {

bool IsReadFromPath(const TFileEntry& e) { return HasDataBlocks(e) && !e.mfcbFunction; }

}  // namespace

std::string ShortReadReason(int64_t got, int64_t position, int64_t size) {
  if (got < 0) return platform::LastSystemError();
  return "the file ended after " + std::to_string(position + got) + " of the " + std::to_string(size) +
         " bytes it had when it was added";
}

TReadAhead::TReadAhead(const TCDFiles& cd, int32_t count, int32_t width)
    : cd_(cd), count_(count), width_(size_t(std::clamp(width, kMinReadAhead, kMaxReadAhead))) {
  if (width_ == 1) return;
  slots_.resize(width_);
  filled_.assign(width_, 0);
  // The producer reads one file itself: the others in flight are the readers'.
  for (size_t i = 0; i + 1 < width_; ++i) readers_.emplace_back([this] { Reader(); });
}

TReadAhead::~TReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  for (std::thread& t : readers_) t.join();
}

const TFileEntry* TReadAhead::Claim() {
  for (; cursor_ < count_; ++cursor_) {
    const TFileEntry& e = *cd_.Files[size_t(cursor_)];
    if (IsReadFromPath(e)) {
      ++cursor_;
      return &e;
    }
  }
  return nullptr;
}

void TReadAhead::Load(TSource& s) {
  s.file = platform::OpenFile(s.entry->Path, platform::FileMode::ReadExisting);
  if (!s.file) {
    s.error = platform::LastSystemError();
    return;
  }
  int64_t want = std::min<int64_t>(s.entry->FileSize, kReadAheadBytes);
  s.head.resize(size_t(want));
  int64_t n = s.file->Read(s.head.data(), want);
  if (n != want) s.error = ShortReadReason(n, 0, s.entry->FileSize);
}

void TReadAhead::Reader() {
  // Threads start at the priority of the thread that made them; a reader runs in the producer's
  // band, whatever that was then.
  platform::ThreadPriority priority = cd_.vPriority;
  platform::SetCurrentThreadPriority(priority);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A slot is free once the source width_ places before it was taken.
    room_.wait(lock, [this] { return stop_ || cursor_ >= count_ || claimed_ < taken_ + width_; });
    if (stop_) return;
    TSource s;
    s.entry = Claim();
    if (!s.entry) {
      ready_.notify_all();
      return;
    }
    uint64_t k = claimed_++;
    lock.unlock();
    if (priority != cd_.vPriority) platform::SetCurrentThreadPriority(priority = cd_.vPriority);
    Load(s);
    lock.lock();
    slots_[k % width_] = std::move(s);
    filled_[k % width_] = 1;
    ready_.notify_all();
  }
}

TReadAhead::TSource TReadAhead::Next() {
  TSource s;
  if (width_ == 1) {
    s.entry = Claim();
    if (s.entry) Load(s);
    return s;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  size_t slot = taken_ % width_;
  // Past the last source no reader fills the slot: claims have run out.
  ready_.wait(lock, [&] { return filled_[slot] || (cursor_ >= count_ && claimed_ == taken_); });
  if (!filled_[slot]) return s;
  s = std::move(slots_[slot]);
  filled_[slot] = 0;
  ++taken_;
  room_.notify_all();
  return s;
}

}  // namespace kel
