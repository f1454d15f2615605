/*
 * Reads an entry's data from its source file when it has a path, and from its data callback
 * otherwise. The digest loop and the two-ends key both go through the same reader, so a short or
 * failed read ends either one before its output is assigned. Callback reads of all threads share
 * one lock; file reads do not take it.
 */
#include "check/SourceHash.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

#include "check/Hash.h"

namespace kel {
namespace {

constexpr uint32_t kChunk = 65536;

uint32_t BlocksOf(uint32_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

std::mutex& CallbackLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

TSourceReader::TSourceReader(TFileEntry& entry, TObject* sender) : Entry(entry), Sender(sender) {
  if (entry.Path) File = platform::OpenFile(entry.Path, platform::FileMode::ReadExisting);
}

bool TSourceReader::ReadAt(int64_t position, uint8_t* buffer, uint32_t count) {
  // Subtracting avoids the overflow that position + count could reach: with 100 bytes, 20 at
  // position 90 fail since 20 > 10.
  if (position < 0 || count > Entry.FileSize - position) return false;
  // At its place: the holes of a sparse source are not read.
  if (File) return File->ReadAt(buffer, count, position) == count;
  if (!Entry.mfcbFunction) return false;
  // Preset to the full count, so a callback that leaves it unchanged counts as having delivered
  // everything.
  uint32_t got = count;
  {
    std::lock_guard lock(CallbackLock());
    // The callback's position is 32-bit: memory files stay below 4 GiB.
    Entry.mfcbFunction(Sender, &Entry, uint32_t(position), buffer, got);
  }
  return got == count;
}

THashResult HashSource(TCDFiles& cd, TFileEntry& entry, TObject* sender, std::atomic<uint32_t>& progress,
                       std::string& digest) {
  TSourceReader source(entry, sender);
  if (!source.Opened()) return THashResult::Unreadable;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  TMD5Stream md5;
  for (int64_t position = 0; position < entry.FileSize;) {
    // Tested before each chunk, so an abort waits for one read at most.
    if (cd.Aborted) return THashResult::Aborted;
    uint32_t count = uint32_t(std::min<int64_t>(entry.FileSize - position, kChunk));
    if (!source.ReadAt(position, buffer.get(), count)) return THashResult::Unreadable;
    md5.Write(buffer.get(), int32_t(count));
    progress += BlocksOf(count);
    position += count;
  }
  digest = md5.DigestString();
  return THashResult::Done;
}

bool ProbeSource(TFileEntry& entry, TObject* sender, uint64_t& key) {
  TSourceReader source(entry, sender);
  if (!source.Opened()) return false;
  uint8_t ends[2 * kProbeBytes];
  auto whole = uint32_t(std::min<int64_t>(entry.FileSize, 2 * kProbeBytes));
  // For 10000 bytes the ends are 0-4095 and 5904-9999; up to 8192 bytes one read covers
  // everything, without overlap.
  bool read = entry.FileSize <= 2 * kProbeBytes
                  ? source.ReadAt(0, ends, whole)
                  : source.ReadAt(0, ends, kProbeBytes) &&
                        source.ReadAt(entry.FileSize - kProbeBytes, ends + kProbeBytes, kProbeBytes);
  if (!read) return false;
  // Equal keys only suggest equal contents, so TSearch still compares the bytes.
  key = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(ends), whole));
  return true;
}

}  // namespace kel
