/*
 * Serves block reads from an image file or a drive, and cuts an extent into requests that either
 * source accepts, passing each piece on before the next is read.
 */
#include "check/BlockSource.h"

#include <algorithm>
#include <vector>

#include "drive/SCSILib.h"
#include "mmc/MMC.h"

namespace kel {

// A trailing partial block is not counted, so 5000 bytes give 2 blocks.
TImageFileSource::TImageFileSource(platform::File& file)
    : file_(file), blocks_(uint32_t(std::min<int64_t>(std::max<int64_t>(file.Size(), 0) / kBlockSize, UINT32_MAX))) {}

bool TImageFileSource::Read(uint32_t lba, uint32_t count, uint8_t* out) {
  // Testing lba first keeps blocks_ - lba from wrapping, as lba + count could.
  if (count == 0 || count > kReadBlocks || lba >= blocks_ || count > blocks_ - lba) return false;
  int64_t bytes = int64_t(count) * kBlockSize;
  // Read at its place: the holes of a sparse image are not read.
  return file_.ReadAt(out, bytes, int64_t(lba) * kBlockSize) == bytes;
}

bool TDriveSource::Read(uint32_t lba, uint32_t count, uint8_t* out) {
  if (count == 0 || count > kReadBlocks) return false;
  return Read10(device_, lba, uint16_t(count), out);
}

bool ReadExtent(TBlockSource& source, uint32_t lba, int64_t size,
                const std::function<bool(const uint8_t*, uint32_t, uint32_t)>& sink) {
  std::vector<uint8_t> buffer(kReadBlocks * kBlockSize);
  for (int64_t remaining = size; remaining > 0;) {
    uint32_t bytes = uint32_t(std::min<int64_t>(remaining, int64_t(buffer.size())));
    // Rounds up: 70000 bytes go as 65536 in 32 blocks, then 4464 in 3, the last only partly
    // belonging to the extent.
    uint32_t blocks = (bytes + kBlockSize - 1) / kBlockSize;
    if (lba > UINT32_MAX - blocks) return false;  // an extent cannot run past the last address
    if (!source.Read(lba, blocks, buffer.data())) return false;
    if (!sink(buffer.data(), bytes, blocks)) return false;
    lba += blocks;
    remaining -= bytes;
  }
  return true;
}

}  // namespace kel
