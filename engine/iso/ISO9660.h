// The ISO 9660 and Joliet layout of a compilation: which block every structure and every file
// occupies (Prepare), and the image header from block 0 to the first file block
// (BuildImageHeader).
#pragma once

#include <cstdint>
#include <string_view>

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

// The time an image made now carries: the system's time, or SOURCE_DATE_EPOCH when it is set.
FILETIME ImageTime();

// Lays the compilation out; returns the image size in blocks before rounding to whole packets.
uint32_t Prepare(TCDFiles& cd);
// Blocks of the header: up to the boot image, the UDF file structures or the file data.
uint32_t HeaderBlocks(const TCDFiles& cd);
// Builds the header into `isom` for the current layout; false (building nothing) when the
// compilation changed since Prepare.
bool BuildImageHeader(TCDFiles& cd);

}  // namespace kel
