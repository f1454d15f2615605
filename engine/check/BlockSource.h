// Reading 2048-byte blocks back from where an image was recorded: a disc in the selected drive or
// an ISO image file. Session import, verification and extraction read through this one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "drive/DeviceTypes.h"
#include "tree/TreeTypes.h"

namespace kel {

// The most blocks one read asks for: one READ (10) of 64 KiB.
inline constexpr uint32_t kReadBlocks = 32;

class TBlockSource {
 public:
  virtual ~TBlockSource() = default;
  // Reads `count` (1 to kReadBlocks) blocks from `lba` into `out`; false when any cannot be read.
  virtual bool Read(uint32_t lba, uint32_t count, uint8_t* out) = 0;
  // The first block past the readable area; UINT32_MAX when the source cannot tell.
  virtual uint32_t End() const = 0;
};

// An image file, block 0 at byte 0. Blocks past the end of the file cannot be read.
class TImageFileSource final : public TBlockSource {
 public:
  explicit TImageFileSource(platform::File& file);
  bool Read(uint32_t lba, uint32_t count, uint8_t* out) override;
  uint32_t End() const override { return blocks_; }

 private:
  platform::File& file_;
  uint32_t blocks_;
};

// The medium in the selected drive, read with READ (10).
class TDriveSource final : public TBlockSource {
 public:
  explicit TDriveSource(TSCSIDevice& device) : device_(device) {}
  bool Read(uint32_t lba, uint32_t count, uint8_t* out) override;
  uint32_t End() const override { return UINT32_MAX; }

 private:
  TSCSIDevice& device_;
};

// Hands the `size` bytes that start at block `lba` to `sink` in pieces of at most kReadBlocks
// blocks (the bytes of each piece, and its blocks). Stops with false at the first piece that cannot
// be read (`sink` is not called for it) or when `sink` answers false.
bool ReadExtent(TBlockSource& source, uint32_t lba, int64_t size,
                const std::function<bool(const uint8_t* data, uint32_t bytes, uint32_t blocks)>& sink);

}  // namespace kel
