// What an entry records, read from its source file or from the bytes its data callback delivers
// for a memory file: as an MD5 digest, as a cheap key of its two ends, or piece by piece.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tree/TreeTypes.h"

namespace kel {

// Delivers an entry's recorded bytes from any position. Data callbacks are called one at a time,
// whichever thread reads, as an application expects of them.
class TSourceReader {
 public:
  TSourceReader(TFileEntry& entry, TObject* sender);

  bool Opened() const { return File || (!Entry.Path && Entry.mfcbFunction); }
  // Reads the `count` bytes at `position`; false when the source fails or ends before them.
  bool ReadAt(int64_t position, uint8_t* buffer, uint32_t count);

 private:
  TFileEntry& Entry;
  TObject* Sender;
  std::unique_ptr<platform::File> File;
};

enum class THashResult { Done, Unreadable, Aborted };

// Digests the entry's `FileSize` bytes into `digest`, adding the blocks read to `progress`. A
// source that cannot be opened, fails, or ends before `FileSize` bytes is Unreadable; `Aborted`
// of the compilation stops the reading.
THashResult HashSource(TCDFiles& cd, TFileEntry& entry, TObject* sender, std::atomic<uint32_t>& progress,
                       std::string& digest);

// Bytes read at each end of a source for its key: sources of equal size whose keys differ differ.
inline constexpr uint32_t kProbeBytes = 4096;

// A hash of the first and the last kProbeBytes of the entry's `FileSize` bytes (of all of them
// when there are not more than twice as many); false when the source cannot be read.
bool ProbeSource(TFileEntry& entry, TObject* sender, uint64_t& key);

}  // namespace kel
