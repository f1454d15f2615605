// Reading attribute data: internal structures cluster by cluster, file data
// plain, sparse or LZNT1-compressed, and byte ranges of a file.
#ifndef KARVODOS_CORE_FILE_DATA_H
#define KARVODOS_CORE_FILE_DATA_H

#include "mft.h"

namespace kd {

constexpr uint16_t kFlagCompressionMask = 0x00FF;
constexpr uint16_t kFlagEncrypted = 0x4000;
constexpr uint16_t kFlagSparse = 0x8000;
constexpr uint32_t kCompressionUnitClusters = 16;

// Internal structures (attribute lists, index allocations, bitmaps): 0, 6, 9
// or 10.
int ReadAttributeClusters(const AttributeNode* extent, uint64_t vcn, uint32_t count, uint8_t* buffer,
                          VolumeRecord* volume);

// `count` clusters of the file's unnamed $DATA from `vcn` on; `validBytes`
// grows by the bytes of them that lie below the data size. 0, 6, 7, 9, 10,
// 11 or 13.
int ReadDataClusters(uint64_t reference, uint64_t vcn, uint32_t count, uint8_t* buffer,
                     uint64_t* validBytes, VolumeRecord* volume);

// Reads up to `count` bytes at `*position` of a file of `size` bytes (the
// size DOS was shown). On success `*delivered` bytes were stored and the
// position advanced by them; any failure delivers nothing and leaves the
// position unchanged, so a read error never passes for data.
int ReadFileData(uint64_t reference, uint64_t* position, uint32_t count, uint64_t size, uint8_t* buffer,
                 VolumeRecord* volume, uint32_t* delivered);

}  // namespace kd

#endif
