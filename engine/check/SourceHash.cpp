#include "check/SourceHash.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "check/Hash.h"

namespace kel {
namespace {

constexpr uint32_t kChunk = 65536;

uint32_t BlocksOf(uint32_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

// Delivers an entry's recorded bytes in order, from its source file or its data callback.
class TSourceReader {
 public:
  TSourceReader(TFileEntry& entry, TObject* sender) : Entry(entry), Sender(sender), Buffer(kChunk) {
    if (entry.Path) File = platform::OpenFile(entry.Path, platform::FileMode::ReadExisting);
  }

  bool Opened() const { return File || (!Entry.Path && Entry.mfcbFunction); }
  bool AtEnd() const { return Position >= Entry.FileSize; }

  // Reads the next chunk (at most kChunk bytes); false when the source fails or ends early.
  bool Next(uint32_t& count) {
    count = uint32_t(std::min<int64_t>(Entry.FileSize - Position, kChunk));
    uint32_t got = count;
    if (File) {
      got = File->Read(Buffer.data(), count);
    } else {
      // The callback's position is 32-bit: memory files stay below 4 GiB.
      Entry.mfcbFunction(Sender, &Entry, uint32_t(Position), Buffer.data(), got);
    }
    Position += count;
    return got == count;
  }

  const uint8_t* Data() const { return Buffer.data(); }

 private:
  TFileEntry& Entry;
  TObject* Sender;
  std::unique_ptr<platform::File> File;
  std::vector<uint8_t> Buffer;
  int64_t Position = 0;
};

}  // namespace

THashResult HashSource(TCDFiles& cd, TFileEntry& entry, TObject* sender, std::atomic<uint32_t>& progress,
                       std::string& digest) {
  TSourceReader source(entry, sender);
  if (!source.Opened()) return THashResult::Unreadable;
  TMD5Stream md5;
  while (!source.AtEnd()) {
    if (cd.Aborted) return THashResult::Aborted;
    uint32_t count = 0;
    if (!source.Next(count)) return THashResult::Unreadable;
    md5.Write(source.Data(), int32_t(count));
    progress += BlocksOf(count);
  }
  digest = md5.DigestString();
  return THashResult::Done;
}

TCompareResult CompareSources(TCDFiles& cd, TFileEntry& a, TFileEntry& b, TObject* sender) {
  if (a.FileSize != b.FileSize) return TCompareResult::Different;
  TSourceReader first(a, sender), second(b, sender);
  if (!first.Opened() || !second.Opened()) return TCompareResult::Unreadable;
  while (!first.AtEnd()) {
    if (cd.Aborted) return TCompareResult::Aborted;
    uint32_t count = 0, other = 0;
    if (!first.Next(count) || !second.Next(other)) return TCompareResult::Unreadable;
    if (std::memcmp(first.Data(), second.Data(), count) != 0) return TCompareResult::Different;
  }
  return TCompareResult::Equal;
}

}  // namespace kel
