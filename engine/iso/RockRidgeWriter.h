// The Rock Ridge fields of the ISO 9660 tree: names as they are (NM), POSIX modes, owners and
// links (PX), times (TF), symbolic links (SL) and device numbers (PN) in every record, SUSP's SP
// and the extension's ER in the root's "." record, and continuation areas (CE) for what does not
// fit a record. The Joliet, 1999 and UDF trees are not touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tree/TreeTypes.h"

namespace kel {

// Fills every entry's and directory's fields for the ISO 9660 identifiers already assigned, and
// the continuation areas; folders deeper than ISO 9660 allows are relocated (CL, PL, RE) into a
// relocation folder of the ISO 9660 tree. Returns the blocks the continuation areas take (0
// without Rock Ridge).
uint32_t LayOutRockRidge(TCDFiles& cd);

// The ISO 9660 tree as relocation leaves it (the compilation's own without relocation): its
// folders in directory-area order, a folder's parent, the record that lists it, and whether a
// record stands for a relocated folder (a child link, recorded as a file).
const std::vector<pDirEntry>& IsoDirectories(const TCDFiles& cd);
const TDirEntry& IsoParentOf(const TDirEntry& d);
const TFileEntry& IsoLinkOf(const TDirEntry& d);
bool IsChildLink(const TFileEntry& e);

// Writes the fields of one record at `at`, their continuation blocks made absolute.
void PutRockRidgeFields(const TCDFiles& cd, const std::string& fields, uint8_t* at);

// Writes block `block` (counted from the first) of the continuation areas at `out`.
void WriteContinuationBlock(const TCDFiles& cd, uint32_t block, uint8_t* out);

}  // namespace kel
