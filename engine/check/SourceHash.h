// What an entry records, read from its source file or from the bytes its data callback delivers
// for a memory file: as an MD5 digest, or compared byte for byte with another entry's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tree/TreeTypes.h"

namespace kel {

enum class THashResult { Done, Unreadable, Aborted };

// Digests the entry's `FileSize` bytes into `digest`, adding the blocks read to `progress`. A
// source that cannot be opened, fails, or ends before `FileSize` bytes is Unreadable; `Aborted`
// of the compilation stops the reading.
THashResult HashSource(TCDFiles& cd, TFileEntry& entry, TObject* sender, std::atomic<uint32_t>& progress,
                       std::string& digest);

enum class TCompareResult { Equal, Different, Unreadable, Aborted };

// Compares what two entries of equal `FileSize` record, stopping at the first difference;
// unreadable and aborted as for HashSource.
TCompareResult CompareSources(TCDFiles& cd, TFileEntry& a, TFileEntry& b, TObject* sender);

}  // namespace kel
