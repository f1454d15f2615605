// Feeds arbitrary bytes to the image reader as an image file: finding the descriptor, walking the
// directories and inserting what they hold must never crash, hang or read outside the image.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check/SessionImport.h"
#include "tree/Tree.h"

namespace {

class MemorySource final : public kel::TBlockSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), blocks_(uint32_t(size / kel::kBlockSize)) {}
  bool Read(uint32_t lba, uint32_t count, uint8_t* out) override {
    if (count == 0 || count > kel::kReadBlocks || lba >= blocks_ || count > blocks_ - lba) return false;
    std::memcpy(out, data_ + size_t(lba) * kel::kBlockSize, size_t(count) * kel::kBlockSize);
    return true;
  }
  uint32_t End() const override { return blocks_; }

 private:
  const uint8_t* data_;
  uint32_t blocks_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kel::TCDFiles* cd = new kel::TCDFiles;
  kel::ClearAll(*cd);
  cd->ReplaceFile = size > 0 && (data[0] & 1);
  cd->RockRidge = size > 0 && (data[0] & 2);
  MemorySource source(data, size);
  kel::TSessionVolume volume;
  if (kel::FindSessionVolume(source, 16, 17, volume)) {
    kel::VolumeLabelOf(volume);
    kel::TDiscTree tree;
    kel::ReadTree(source, volume, tree);
    kel::ImportTree(*cd, tree, cd->RootDir);
  }
  return 0;
}
