// Reading the sources of the stream ahead of the producer, several files in flight: reader
// threads open the next files in stream order and read their first bytes, so that on a cold
// cache the producer waits for the disk once per group of files, not once per file. The producer
// gets each source in order with exactly the bytes it would have read itself.
#pragma once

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
inline constexpr int32_t kMaxReadAhead = 64;
// Threads that read ahead, at most.
inline constexpr size_t kReaders = 8;
// Bytes of a source read ahead; the rest the producer reads from the opened file.
inline constexpr uint32_t kReadAheadBytes = 64 * 1024;

// Why a read that should have given more bytes did not: `got` (-1 for an error of the system)
// of what was asked at `position` of a source of `size` bytes.
std::string ShortReadReason(int64_t got, int64_t position, int64_t size);

class TReadAhead {
 public:
  struct TSource {
    const TFileEntry* entry = nullptr;
    std::unique_ptr<platform::File> file;  // null when the source could not be opened
    std::vector<uint8_t> head;             // its first bytes (up to kReadAheadBytes)
    std::string error;                     // why it could not be opened or its head read
  };

  // Reads ahead the entries of `cd.Files` below `count` that have data blocks and a source path,
  // in table order, `width` files in flight.
  TReadAhead(const TCDFiles& cd, int32_t count, int32_t width);
  ~TReadAhead();
  TReadAhead(const TReadAhead&) = delete;
  TReadAhead& operator=(const TReadAhead&) = delete;

  // The next source in order, once it is read.
  TSource Next();

 private:
  // The next entry to read ahead at or after `cursor_`; nullptr at the end.
  const TFileEntry* Claim();
  static void Load(TSource& s);
  void Reader();

  const TCDFiles& cd_;
  const int32_t count_;
  const size_t width_;
  size_t batch_ = 1;  // sources a reader claims at once
  std::mutex mutex_;
  std::condition_variable room_, ready_;
  int32_t cursor_ = 0;    // table index where the next claim looks
  uint64_t claimed_ = 0;  // sources claimed by readers
  uint64_t taken_ = 0;    // sources taken by the producer
  bool stop_ = false;
  bool waiting_ = false;  // the producer waits for its next source
  std::vector<TSource> slots_;  // source k in slot k % width_
  std::vector<uint8_t> filled_;
  std::vector<std::thread> readers_;
};

}  // namespace kel
