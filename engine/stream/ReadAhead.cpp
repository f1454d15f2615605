/*
 * Two kinds of work pass between one producer thread and the reader threads here: runs of source
 * heads, which come back through Next, and byte ranges queued by Fill, whose results come back
 * through Filled. Both live in fixed arrays used as rings, indexed by counters that only grow, so
 * a counter taken modulo the ring's size gives the slot. The mutex guards the claiming of work,
 * while the slow reads run outside it on slots that no one else touches meanwhile. Fetcher threads
 * follow the same table on their own and share only stream positions with the rest.
 */
#include "stream/ReadAhead.h"

#include <algorithm>

#include "iso/ISO9660.h"

namespace kel {
namespace {

// The constructor's count, Claim and Fetcher must all select by this one test: Next stops at that
// count, and the fetchers' stream positions match the producer's only if both add up the same
// sources.
bool IsReadFromPath(const TFileEntry& e) { return HasDataBlocks(e) && !e.mfcbFunction; }

uint32_t HeadSize(const TFileEntry& e) { return uint32_t(std::min<int64_t>(e.FileSize, kReadAheadBytes)); }

}  // namespace

// With `got` 100 at `position` 4096 of 10000 bytes, the text says the file ended after 4196 of the
// 10000. A negative `got` takes the system's last error, so the call must follow the failed read
// directly.
std::string ShortReadReason(int64_t got, int64_t position, int64_t size) {
  if (got < 0) return platform::LastSystemError();
  return "the file ended after " + std::to_string(position + got) + " of the " + std::to_string(size) +
         " bytes it had when it was added";
}

TReadAhead::TReadAhead(const TCDFiles& cd, int32_t count, int32_t width)
    : cd_(cd), count_(count), width_(size_t(std::clamp(width, kMinReadAhead, kMaxReadAhead))) {
  for (int32_t i = 0; i < count; ++i) sources_ += IsReadFromPath(*cd.Files[size_t(i)]);
  if (width_ == 1) {
    batches_ = std::vector<TBatch>(1);
    return;
  }
  // The producer reads no file itself: the files in flight are the readers', each taking a run of
  // sources, so that a run of small files costs one hand-over, and every reader can have one run
  // in reading and one waiting.
  size_t readers = std::min<size_t>(width_ - 1, kReaders);
  // A width of 512 gives 8 readers, runs of 32 sources and 16 slots; a width of 10 gives 8
  // readers, runs of one source and 10 slots.
  batchSize_ = std::max<size_t>(1, width_ / (2 * readers));
  batches_ = std::vector<TBatch>(std::max<size_t>(1, width_ / batchSize_));
  // Sized before the threads start and not resized later, because readers keep references to slots
  // while the mutex is released.
  fills_.resize(kMaxFills);
  for (size_t i = 0; i < readers; ++i) readers_.emplace_back([this] { Reader(); });
  if (platform::FetchesOnRequest())
    for (size_t i = 0; i < kFetchers; ++i) fetchers_.emplace_back([this, i] { Fetcher(i); });
}

TReadAhead::~TReadAhead() {
  {
    // Setting the flag under the mutex keeps a thread from testing it, missing the notification
    // and then sleeping for good.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  fetch_.notify_all();
  for (std::thread& t : readers_) t.join();
  for (std::thread& t : fetchers_) t.join();
}

void TReadAhead::Claim(TBatch& batch) {
  batch.entries.resize(batchSize_);
  size_t bytes = 0;
  for (batch.count = 0; batch.count < batchSize_ && cursor_ < count_; ++cursor_) {
    const TFileEntry& e = *cd_.Files[size_t(cursor_)];
    if (!IsReadFromPath(e)) continue;
    // Four heads of 64 KiB just fill the 256 KiB; a fifth ends the run. The break leaves `cursor_`
    // on that source, so the next run starts with it.
    if (batch.count > 0 && bytes + HeadSize(e) > kRunBytes) break;
    bytes += HeadSize(e);
    batch.entries[batch.count++] = &e;
  }
  claimedSources_ += batch.count;
}

void TReadAhead::Load(TBatch& batch) {
  if (batch.sources.size() < batch.count) batch.sources.resize(batch.count);
  size_t bytes = 0;
  for (size_t i = 0; i < batch.count; ++i) bytes += HeadSize(*batch.entries[i]);
  // The heads of earlier runs left the buffer large enough, mostly: it grows, never shrinks.
  if (batch.bytes.size() < bytes) batch.bytes.resize(bytes);
  uint8_t* head = batch.bytes.data();
  for (size_t i = 0; i < batch.count && !stop_; ++i) {
    TSource& s = batch.sources[i];
    // The source an earlier run left here is closed by the reader, not by the producer.
    s = TSource{};
    s.entry = batch.entries[i];
    s.file = platform::OpenSource(s.entry->Path, s.entry->FileSize);
    if (!s.file) {
      s.error = platform::LastSystemError();
      continue;
    }
    s.head = head;
    s.headSize = HeadSize(*s.entry);
    head += s.headSize;
    int64_t n = s.file->Read(const_cast<uint8_t*>(s.head), s.headSize);
    if (n != s.headSize) s.error = ShortReadReason(n, 0, s.entry->FileSize);
    else if (s.headSize == s.entry->FileSize) s.file.reset();
  }
}

// Copies what is in memory first and reads only the remainder from the file: if 1.5 MiB of a 2 MiB
// range is cached, the second read covers the last 0.5 MiB. An error in either read leaves `n`
// negative and fails the range.
void TReadAhead::RunFill(TFillRange& range) {
  int64_t n = range.file->ReadCachedAt(range.at, range.size, range.position);
  if (n >= 0 && n < range.size) {
    missed_.store(true, std::memory_order_relaxed);
    int64_t rest = range.file->ReadAt(range.at + n, range.size - n, range.position + n);
    n = rest < 0 ? rest : n + rest;
  }
  range.failed = n != range.size;
  if (range.failed) range.error = ShortReadReason(n, range.position, range.total);
}

bool TReadAhead::ClaimPossible() const {
  // The second condition keeps a slot from being claimed again before the producer releases it:
  // with 16 slots and 3 batches released, batch 18 may be claimed but batch 19 must wait.
  return claimedSources_ < sources_ && claimed_ < released_ + batches_.size();
}

void TReadAhead::Reader() {
  // Threads start at the priority of the thread that made them; a reader runs in the producer's
  // band, whatever that was then.
  platform::ThreadPriority priority = cd_.vPriority;
  platform::SetCurrentThreadPriority(priority);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    if (priority != cd_.vPriority) platform::SetCurrentThreadPriority(priority = cd_.vPriority);
    // Ranges first: the producer is waiting to commit them.
    if (fillsTaken_ < fillsGiven_) {
      TFillRange& range = fills_[fillsTaken_++ % kMaxFills];
      lock.unlock();
      RunFill(range);
      lock.lock();
      range.done = true;
      // Ranges may finish out of order, so the counter advances only over an unbroken sequence: if
      // range 5 ends before range 4, it stays at 4, then jumps to 6 once range 4 is done.
      uint64_t done = fillsDone_;
      while (done < fillsGiven_ && fills_[done % kMaxFills].done) ++done;
      fillsDone_.store(done, std::memory_order_release);
      if (fillWaitedFor_ != 0 && done >= fillWaitedFor_) ready_.notify_one();
      continue;
    }
    if (ClaimPossible()) {
      uint64_t b = claimed_++;
      TBatch& batch = batches_[b % batches_.size()];
      Claim(batch);
      lock.unlock();
      Load(batch);
      lock.lock();
      batch.filled.store(true, std::memory_order_release);
      if (waitingFor_ == int64_t(b)) ready_.notify_one();
      continue;
    }
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
}

TReadAhead::TSource* TReadAhead::Next() {
  // Without readers, a run is a single source, loaded on the calling thread into the one slot,
  // which the next call overwrites.
  if (readers_.empty()) {
    if (claimedSources_ >= sources_) return nullptr;
    Claim(batches_[0]);
    Load(batches_[0]);
    return &batches_[0].sources[0];
  }
  TBatch* batch = &batches_[current_ % batches_.size()];
  // A run is released on the call after its last source was handed out, not with it, because the
  // caller still uses that source's head and file in between.
  if (holding_ && next_ == batch->count) {
    std::lock_guard<std::mutex> lock(mutex_);
    batch->filled.store(false, std::memory_order_relaxed);
    ++released_;
    // The slot is free for the next run; one idle reader takes it.
    if (idle_ > 0 && claimedSources_ < sources_) work_.notify_one();
    holding_ = false;
    next_ = 0;
    batch = &batches_[++current_ % batches_.size()];
  }
  if (taken_ >= sources_) return nullptr;
  if (!holding_) {
    if (!batch->filled.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(mutex_);
      waitingFor_ = int64_t(current_);
      ready_.wait(lock, [&] { return batch->filled.load(std::memory_order_acquire); });
      waitingFor_ = -1;
    }
    holding_ = true;
  }
  ++taken_;
  TSource& source = batch->sources[next_++];
  // Sources of 100 and 40 bytes start at stream places 0 and 100; FetchAhead adds the position
  // within the file to this.
  streamBefore_ += streamSize_;
  streamSize_ = source.entry->FileSize;
  streamFile_ = source.file.get();
  return &source;
}

void TReadAhead::FetchAhead(const platform::File* file, int64_t position, uint32_t size) {
  if (!file || file != streamFile_) return;
  fetchFrom_ = streamBefore_ + position;
  fetchTo_ = fetchFrom_ + size + kFetchAheadBytes;
  // The slowest fetcher decides: it is worth waking them once one of them lags the target by at
  // least a full step of 2 MiB.
  if (fetchersWaiting_ > 0 && missed_.load(std::memory_order_relaxed) &&
      fetchTo_ - *std::min_element(fetched_, fetched_ + kFetchers) >= kFetchStepBytes)
    fetch_.notify_all();
}

// Each fetcher walks the whole table and counts every step, but requests only its share. For a 5
// MiB source, the steps after the 64 KiB head are 2 MiB, 2 MiB and 960 KiB; share 0 takes the
// first and third, share 1 the second.
void TReadAhead::Fetcher(size_t share) {
  platform::SetCurrentThreadPriority(cd_.vPriority);
  // The source being fetched, opened at this fetcher's first step of it.
  const TFileEntry* source = nullptr;
  std::unique_ptr<platform::File> file;
  bool opened = false;
  int64_t offset = 0, size = 0, steps = 0;
  int32_t next = 0;  // the table index of the next source
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    ++fetchersWaiting_;
    fetch_.wait(lock, [&] {
      return stop_ || (missed_.load(std::memory_order_relaxed) && fetchTo_ - fetched_[share] >= kFetchStepBytes);
    });
    --fetchersWaiting_;
    // Below `from` the readers are at work already.
    const int64_t from = fetchFrom_, until = fetchTo_;
    lock.unlock();
    int64_t at = fetched_[share];  // the place of `offset` in the stream
    while (at < until && !stop_) {
      // Also true at the start, when both are 0, and right after a source whose head is all of it,
      // so such files are passed over without being opened.
      if (offset == size) {
        file.reset();
        opened = false;
        if (next == count_) {
          // This place lies beyond any target, so the wait above then ends only on `stop_`.
          at = INT64_MAX;  // nothing more to fetch
          break;
        }
        source = cd_.Files[size_t(next++)];
        if (!IsReadFromPath(*source)) continue;
        // Heads are read by the readers as their files open.
        size = source->FileSize;
        offset = HeadSize(*source);
        steps = 0;
        at += offset;
        continue;
      }
      int64_t step = std::min(kFetchStepBytes, size - offset);
      if (steps++ % kFetchers == share && at + step > from) {
        // What cannot be opened, the readers report.
        if (!opened) file = platform::OpenSource(source->Path, size);
        opened = true;
        if (file) file->Fetch(offset, step);
      }
      offset += step;
      at += step;
    }
    lock.lock();
    fetched_[share] = at;
  }
}

void TReadAhead::WaitForFills(std::unique_lock<std::mutex>& lock, uint64_t upTo) {
  // Past this test `upTo` is above zero, which leaves 0 free to mean that no one is waiting.
  if (fillsDone_ >= upTo) return;
  fillWaitedFor_ = upTo;
  ready_.wait(lock, [&] { return fillsDone_ >= upTo; });
  fillWaitedFor_ = 0;
}

void TReadAhead::EndSource() {
  // Reading `fillsGiven_` without the mutex is sound because only the producer, which calls this,
  // changes it.
  if (fillsDone_.load(std::memory_order_acquire) == fillsGiven_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  WaitForFills(lock, fillsGiven_);
}

uint64_t TReadAhead::Fill(platform::File* file, uint8_t* at, uint32_t size, int64_t position, int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  FetchAhead(file, position, size);
  fills_[fillsGiven_ % kMaxFills] = TFillRange{file, at, size, position, total, false, false, {}};
  ++fillsGiven_;
  if (idle_ > 0) work_.notify_one();
  // The count is one past the new range's index, which is the form Filled expects as `upTo`.
  return fillsGiven_;
}

TReadAhead::TFillState TReadAhead::Filled(uint64_t upTo, bool wait, std::string& reason) {
  if (!wait && fillsDone_.load(std::memory_order_acquire) < upTo) return TFillState::Pending;
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) WaitForFills(lock, upTo);
  // Checking resumes where the last call stopped. A failed range counts as checked too, so it is
  // reported once and a further call goes on behind it.
  for (; fillsChecked_ < upTo; ++fillsChecked_) {
    TFillRange& range = fills_[fillsChecked_ % kMaxFills];
    if (range.failed) {
      reason = range.error;
      ++fillsChecked_;
      return TFillState::Failed;
    }
  }
  return TFillState::Filled;
}

}  // namespace kel
