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
  // The producer reads one file itself: the others in flight are the readers', each taking runs
  // of sources so that at most kReaders threads share them.
  size_t readers = std::min<size_t>(width_ - 1, kReaders);
  batch_ = std::max<size_t>(1, (width_ - 1) / (2 * readers));
  for (size_t i = 0; i < readers; ++i) readers_.emplace_back([this] { Reader(); });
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
  s.file = platform::OpenSource(s.entry->Path, s.entry->FileSize);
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
  std::vector<TSource> batch(batch_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A slot is free once the source width_ places before it was taken.
    room_.wait(lock, [this] { return stop_ || cursor_ >= count_ || claimed_ < taken_ + width_; });
    if (stop_) return;
    // A run of consecutive sources, so that small files cost one hand-over per run, not per file.
    uint64_t first = claimed_;
    size_t n = 0;
    for (; n < batch_ && claimed_ < taken_ + width_; ++n, ++claimed_)
      if (!(batch[n].entry = Claim())) break;
    if (n == 0) {
      if (waiting_) ready_.notify_one();
      return;
    }
    lock.unlock();
    if (priority != cd_.vPriority) platform::SetCurrentThreadPriority(priority = cd_.vPriority);
    for (size_t i = 0; i < n; ++i) Load(batch[i]);
    lock.lock();
    for (size_t i = 0; i < n; ++i) {
      slots_[(first + i) % width_] = std::move(batch[i]);
      batch[i] = TSource{};
      filled_[(first + i) % width_] = 1;
    }
    if (waiting_) ready_.notify_one();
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
  waiting_ = true;
  ready_.wait(lock, [&] { return filled_[slot] || (cursor_ >= count_ && claimed_ == taken_); });
  waiting_ = false;
  if (!filled_[slot]) return s;
  s = std::move(slots_[slot]);
  filled_[slot] = 0;
  ++taken_;
  // Readers wait only when every slot is claimed; they are woken together once half the slots are
  // free again, not one wake-up (of all of them) per file taken.
  if (taken_ + width_ - claimed_ == (width_ + 1) / 2) room_.notify_all();
  return s;
}

}  // namespace kel
