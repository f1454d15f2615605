#include "check/SourceHash.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "check/Hash.h"

namespace kel {
namespace {

constexpr uint32_t kChunk = 65536;

uint32_t BlocksOf(uint32_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

}  // namespace

THashResult HashSource(TCDFiles& cd, TFileEntry& entry, TObject* sender, std::atomic<uint32_t>& progress,
                       std::string& digest) {
  std::unique_ptr<platform::File> file;
  if (entry.Path) {
    file = platform::OpenFile(entry.Path, platform::FileMode::ReadExisting);
    if (!file) return THashResult::Unreadable;
  } else if (!entry.mfcbFunction) {
    return THashResult::Unreadable;
  }
  std::vector<uint8_t> buffer(kChunk);
  TMD5Stream md5;
  for (int64_t position = 0; position < entry.FileSize;) {
    if (cd.Aborted) return THashResult::Aborted;
    uint32_t want = uint32_t(std::min<int64_t>(entry.FileSize - position, kChunk));
    uint32_t got = want;
    if (file) {
      if (file->Read(buffer.data(), want) != want) return THashResult::Unreadable;
    } else {
      // The callback's position is 32-bit: memory files stay below 4 GiB.
      entry.mfcbFunction(sender, &entry, uint32_t(position), buffer.data(), got);
      if (got != want) return THashResult::Unreadable;
    }
    md5.Write(buffer.data(), int32_t(want));
    progress += BlocksOf(want);
    position += want;
  }
  digest = md5.DigestString();
  return THashResult::Done;
}

}  // namespace kel
