// Which blocks a recorded volume keeps data in, so that a session added over it on an overwritable
// medium rewrites none of them: the data of its files and boot images, and its UDF descriptors and
// partition. Its volume descriptor set from block 16 is the volume's to give up, and so are the
// path tables, folders, Rock Ridge areas and boot catalog that only that set leads to: once the new
// set has replaced the old one, nothing names them. Nothing read is trusted.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "check/BlockSource.h"

namespace kel {

inline constexpr uint32_t kFirstVolumeDescriptor = 16;
// Descriptor sets are looked for up to here, as the import and the volume size look for them.
inline constexpr uint32_t kDescriptorAreaEnd = 32;

// The first block after the volume descriptor set that starts at block 16 of `source`, read no
// further than `limit`: the ISO 9660 descriptors up to and with their terminator, and the extended
// area descriptors of a UDF recognition sequence right after it. 16 when block 16 holds none.
uint32_t DescriptorSetEnd(TBlockSource& source, uint32_t limit = kDescriptorAreaEnd);

// A block the volume keeps data in, and whose ("the file /DOCS/A.TXT"); `what` is empty when parts
// of the volume cannot be read, so that what they keep is not known.
struct TKeptBlock {
  uint32_t block = 0;
  std::u16string what;
};

// Of `blocks`, one that the volume recorded from block 16 of `source` (ending before block
// `volumeEnd`) keeps data in; false when it keeps none of them. Its UDF anchor at block 256 is one
// of its descriptors. Where a part of the volume cannot be read, every block outside its
// descriptor set counts as kept.
bool FindKeptBlock(TBlockSource& source, uint32_t volumeEnd, std::span<const uint32_t> blocks, TKeptBlock& kept);

// Blocks held in memory: `count` blocks of block `first` on at `data`.
class TMemorySource final : public TBlockSource {
 public:
  TMemorySource(const uint8_t* data, uint32_t first, uint32_t count) : data_(data), first_(first), count_(count) {}
  bool Read(uint32_t lba, uint32_t count, uint8_t* out) override;
  uint32_t End() const override { return first_ + count_; }

 private:
  const uint8_t* data_;
  uint32_t first_, count_;
};

}  // namespace kel
