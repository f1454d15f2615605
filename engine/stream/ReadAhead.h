// Reading the sources of the stream ahead of the producer, several files in flight: reader
// threads open the next files in stream order and read their first bytes, so that on a cold
// cache the producer waits for the disk once per group of files, not once per file. The producer
// gets each source in order with exactly the bytes it would have read itself.
//
// The readers also copy the rest of a larger source straight into the ring at the places the
// producer gives them, so that the copy from the system's cache is shared among threads instead
// of made by the producer alone.
//
// Data still on the disk must not be read that way: the readers, each at its own place in the
// file, would each make the system read its range alone, and would contend for the file's cache.
// Once a reader finds a range not in memory, fetcher threads ask the system for the sources' data
// well ahead of the ranges given, file after file in stream order, as one sequential reader would,
// and the readers only copy. The fetchers, not the producer, wait for the system to take each
// request: making room in the cache for it is the larger part of a cold read. They open the files
// themselves, so that none has to stay open for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tree/TreeTypes.h"

namespace kel {

// Files in flight: 1 reads every file on the producer's thread when its turn comes.
inline constexpr int32_t kMinReadAhead = 1;
inline constexpr int32_t kMaxReadAhead = 512;
// Threads that read ahead, at most.
inline constexpr size_t kReaders = 8;
// Bytes of a source read ahead; the rest is read when the producer comes to it.
inline constexpr uint32_t kReadAheadBytes = 64 * 1024;
// Bytes of the heads of one run of sources a reader reads in one go (one head at least), so that
// the files in flight hold a bounded amount of memory whatever their sizes.
inline constexpr uint32_t kRunBytes = 4 * kReadAheadBytes;
// Ranges given to the readers and not yet checked by the producer, at most.
inline constexpr size_t kMaxFills = 256;
// How far ahead of the ranges given the sources' data is fetched, and in what steps.
inline constexpr int64_t kFetchAheadBytes = 32 << 20;
inline constexpr int64_t kFetchStepBytes = 2 << 20;
// Fetcher threads, taking the steps in turn: the system's work for a request (the cache's pages,
// the disk's completions) runs on the thread that made it.
inline constexpr size_t kFetchers = 2;

// Why a read that should have given more bytes did not: `got` (-1 for an error of the system)
// of what was asked at `position` of a source of `size` bytes.
std::string ShortReadReason(int64_t got, int64_t position, int64_t size);

class TReadAhead {
 public:
  struct TSource {
    const TFileEntry* entry = nullptr;
    // Open while bytes beyond the head remain to be read; null when the head holds the whole
    // source, or when it could not be opened.
    std::unique_ptr<platform::File> file;
    const uint8_t* head = nullptr;  // its first bytes (up to kReadAheadBytes)
    uint32_t headSize = 0;
    std::string error;  // why it could not be opened or its head read
  };

  enum class TFillState { Pending, Filled, Failed };

  // Reads ahead the entries of `cd.Files` below `count` that have data blocks and a source path,
  // in table order, `width` files in flight.
  TReadAhead(const TCDFiles& cd, int32_t count, int32_t width);
  ~TReadAhead();
  TReadAhead(const TReadAhead&) = delete;
  TReadAhead& operator=(const TReadAhead&) = delete;

  // The next source in order, once it is read; null after the last. It stays the caller's until
  // the next call.
  TSource* Next();

  // Whether readers take ranges to fill (none when every file is read on the producer's thread).
  bool Fills() const { return !readers_.empty(); }
  // Hands a reader the copy of `size` bytes at `position` of `file` (a source of `total` bytes)
  // to `at`; the file stays open and `at` stays reserved until the range is checked, and fewer
  // than kMaxFills ranges are unchecked. Returns the number of ranges handed out so far.
  uint64_t Fill(platform::File* file, uint8_t* at, uint32_t size, int64_t position, int64_t total);
  // Whether every range handed out before `upTo` is filled, waiting for them with `wait`; the first
  // of them that could not be filled makes it Failed, with `reason` saying why.
  TFillState Filled(uint64_t upTo, bool wait, std::string& reason);
  // Waits until the readers are done with the file whose ranges were given last, checked or not,
  // so that it may close.
  void EndSource();

 private:
  // A run of consecutive sources, read by one reader and handed over at once.
  struct TBatch {
    std::vector<const TFileEntry*> entries;  // its sources' entries
    std::vector<TSource> sources;
    std::vector<uint8_t> bytes;  // their heads, one after the other
    size_t count = 0;
    std::atomic<bool> filled = false;
  };
  struct TFillRange {
    platform::File* file = nullptr;
    uint8_t* at = nullptr;
    uint32_t size = 0;
    int64_t position = 0;
    int64_t total = 0;
    bool done = false;
    bool failed = false;
    std::string error;  // why it could not be filled
  };

  // Claims the run of sources from `cursor_` on for `batch`.
  void Claim(TBatch& batch);
  void Load(TBatch& batch);
  void RunFill(TFillRange& range);
  // Waits, with the mutex held in `lock`, until the ranges before `upTo` are filled.
  void WaitForFills(std::unique_lock<std::mutex>& lock, uint64_t upTo);
  // Moves the fetch on to what lies ahead of `position` in `file` (the source taken last); called
  // with the mutex held.
  void FetchAhead(const platform::File* file, int64_t position, uint32_t size);
  // Fetches every kFetchers-th step of each source, from the `share`-th on.
  void Fetcher(size_t share);
  void Reader();
  bool ClaimPossible() const;

  const TCDFiles& cd_;
  const int32_t count_;
  size_t sources_ = 0;  // sources of the whole stream
  const size_t width_;
  size_t batchSize_ = 1;         // sources of a run, at most
  std::vector<TBatch> batches_;  // batch k in slot k % batches_.size()
  size_t taken_ = 0;             // sources the producer has taken
  uint64_t current_ = 0;         // the batch the producer takes from
  size_t next_ = 0;              // the next source of that batch
  bool holding_ = false;         // the producer has that batch

  std::mutex mutex_;
  std::condition_variable work_, ready_;
  int32_t cursor_ = 0;    // the table index where the next claim looks
  size_t claimedSources_ = 0;
  uint64_t claimed_ = 0;  // batches claimed by readers
  uint64_t released_ = 0;  // batches the producer is done with
  int64_t waitingFor_ = -1;  // the batch the producer waits for
  std::atomic<bool> stop_ = false;  // the run ends: a reader leaves its run unread
  size_t idle_ = 0;  // readers waiting for work

  std::vector<TFillRange> fills_;  // range k in slot k % kMaxFills
  uint64_t fillsGiven_ = 0;   // ranges handed out
  uint64_t fillsTaken_ = 0;   // ranges taken by readers
  std::atomic<uint64_t> fillsDone_ = 0;  // ranges before this one are all filled
  uint64_t fillsChecked_ = 0; // ranges before this one the producer has checked
  uint64_t fillWaitedFor_ = 0;  // the producer waits until fillsDone_ reaches it (0: not waiting)
  // Places in the stream of the sources' data, all sources of the table one after the other.
  std::atomic<bool> missed_ = false;  // a reader met a range not in memory
  const platform::File* streamFile_ = nullptr;  // the file of the source taken last
  int64_t streamBefore_ = 0;  // the data of the sources before it
  int64_t streamSize_ = 0;    // its data
  int64_t fetchFrom_ = 0;     // the ranges given have reached this
  int64_t fetchTo_ = 0;       // the fetch is to reach this
  int64_t fetched_[kFetchers] = {};  // each fetcher's requests have reached this
  size_t fetchersWaiting_ = 0;
  std::condition_variable fetch_;
  std::vector<std::thread> fetchers_;

  std::vector<std::thread> readers_;
};

}  // namespace kel
