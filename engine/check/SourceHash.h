// The MD5 digest of what an entry records: the bytes of its source file, or those its data
// callback delivers for a memory file.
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

}  // namespace kel
