// Reading the Rock Ridge fields of a session (both the 1.12 forms and the 1.09 forms older discs
// carry): whether a tree has them, and what one directory record's fields say. Nothing is trusted:
// entries must fit their area, continuation areas must lie inside the volume and inside one block,
// and the chain of continuation areas is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "check/BlockSource.h"
#include "formats/ECMA119.h"
#include "tree/TreeTypes.h"

namespace kel {

// The Rock Ridge fields of one directory record.
struct TRockFields {
  bool any = false;  // a Rock Ridge field was read
  bool hasName = false;
  std::string name;  // as recorded (UTF-8 by convention)
  bool hasPosix = false;
  // PX, and what PN, SL and TF add to it.
  TPosixInfo posix;
  bool hasModify = false, hasCreation = false;
  FILETIME modify{}, creation{};
  bool hasChild = false;  // CL: the record stands for the directory relocated to `child`
  uint32_t child = 0;
  bool relocated = false;          // RE: the directory's record in the relocation folder
  bool declaresRockRidge = false;  // an ER entry of the Rock Ridge extension
  bool damaged = false;            // an entry or a continuation area could not be read whole
};

// The system use area of a record: the bytes after its identifier (and the pad byte that keeps
// the identifier's end even).
const uint8_t* SystemUseArea(const ecma119::DirectoryRecord& r, size_t& size);

// Reads the fields of a system use area from byte `skip` on, following continuation areas.
void ReadRockFields(TBlockSource& source, uint32_t volumeEnd, const uint8_t* area, size_t size, uint32_t skip,
                    TRockFields& out);

// Whether the tree whose root directory starts at block `root` uses Rock Ridge: its "." record
// begins with an SP entry and declares the extension (an ER entry, or, as 1.09 discs do, Rock
// Ridge fields of its own). `skip` receives the bytes every other area starts with.
bool TreeHasRockRidge(TBlockSource& source, uint32_t volumeEnd, uint32_t root, uint32_t& skip);

// A directory record's date (local time with its own offset from GMT), as UTC. Fields out of
// their ranges make the date unknown; 1980-01-01 stands in for it.
FILETIME RecordedTime(const ecma119::RecordingDateTime& t);

}  // namespace kel
