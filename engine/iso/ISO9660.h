// The ISO 9660 and Joliet layout of a compilation: which block every structure and every file
// occupies (Prepare), and the image header from block 0 to the first file block
// (BuildImageHeader), generated as it streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tree/TreeTypes.h"

namespace kel {

// The most bytes one directory record describes: a whole number of blocks below 4 GiB. Larger
// files are recorded as several records of this size and one for the rest (multi-extent).
inline constexpr uint64_t kMaxExtentBytes = 0xFFFFF800u;
inline constexpr size_t kMaxJolietName = 110;   // UTF-16 units that fit a 255-byte record
inline constexpr size_t kMaxIso1999Name = 207;  // bytes of an ISO 9660:1999 identifier
// With Rock Ridge a record keeps room for a continuation entry after its identifier.
inline constexpr size_t kMaxIso1999NameWithRockRidge = 190;
inline constexpr uint32_t kHeaderMinBlocks = 150;

// The one rule for which entries have data of their own in the image: Prepare gives them blocks
// and the producer streams them, in `Files` order.
bool HasDataBlocks(const TFileEntry& e);
// Directory records that describe a file of `size` bytes.
uint32_t ExtentCount(int64_t size);

// The volume label as the Joliet descriptor records it: its first 16 units.
std::u16string_view JolietLabel(const TCDFiles& cd);
// The volume label as the ISO 9660 descriptors record it: in d-characters and spaces, one for each unit.
std::string IsoLabel(const TCDFiles& cd);

// The time an image made now carries: the system's time, or SOURCE_DATE_EPOCH (seconds since
// 1970, UTC) where builds must be reproducible; `reproducible` tells which.
FILETIME ImageTime(bool& reproducible);

// Lays the compilation out; returns the image size in blocks before rounding to whole packets.
uint32_t Prepare(TCDFiles& cd);
// The first image block after the volume descriptor set of the layout (the recognition sequence
// of a UDF bridge included): the blocks readers look for at block 16.
uint32_t VolumeDescriptorSetEnd(const TCDFiles& cd);
// Blocks of the header: up to the boot image, the UDF file structures or the file data.
uint32_t HeaderBlocks(const TCDFiles& cd);
// Produces the header block by block, in order, while the image streams: it is never held whole,
// and what it keeps aside is at most one directory's record order and one tree's path table order.
class ImageHeaderGenerator {
 public:
  explicit ImageHeaderGenerator(const TCDFiles& cd);
  ~ImageHeaderGenerator();
  uint32_t Blocks() const;
  // Writes the next `count` blocks into `out`; false (writing nothing) once all were produced.
  bool Generate(uint32_t count, uint8_t* out);

 private:
  struct Area;
  const TCDFiles& cd_;
  std::vector<Area> areas_;
  size_t next_ = 0;  // the first area not yet written to its end
  uint32_t block_ = 0;
};

// The header of the current layout, once the run has set where the image starts; nil (building
// nothing) when the compilation changed since Prepare.
std::unique_ptr<ImageHeaderGenerator> BuildImageHeader(const TCDFiles& cd);

}  // namespace kel
