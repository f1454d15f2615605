// Taking the tree of a recorded session (from a disc or an image file) into the compilation, as
// imported entries that keep their recorded addresses, so that a new session can list them again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "check/DiscTree.h"
#include "drive/DeviceTypes.h"
#include "tree/TreeTypes.h"

namespace kel {

// Inserts the entries of `tree` into `dest` as imported entries, each under its recorded name.
// Entries of one folder whose names differ only in case are kept apart when the compilation is
// written with Rock Ridge (which records both names; the trees that ignore case get identifiers of
// their own); without it, and for names longer than a compilation's, they are left out and named
// in `ImportConflicts`, as is the whole tree when it holds more entries than the compilation has
// room for. What the tree could not read is named in `ImportDamage`; links, devices and FIFOs are
// kept only when the compilation is written with Rock Ridge, and named in `ImportNotes` otherwise.
// A file left out because its extents do not follow each other sets error number 2 ("Error
// opening file") naming it.
void ImportTree(TCDFiles& cd, const TDiscTree& tree, pDirEntry dest);

// Imports session `SessionNo` (0: the last) of the disc in the drive into the compilation folder
// `DestPath` (the root when it does not exist); returns the session number used, or -1 when the
// disc has no such session or its volume descriptor cannot be read (nothing is imported then).
int32_t ImportSessionW(TCDFiles& cd, TSCSIDevice& device, uint8_t SessionNo, std::u16string_view DestPath);
// Imports the tree of an image file into `DestPath`; false when the file cannot be opened.
bool ImportImageFile(TCDFiles& cd, const std::u16string& fileName, std::u16string_view DestPath);
// The volume label of session `SessionNo` (0: the last), empty when it cannot be read.
std::u16string ReadVolumeLabelOfDisc(TSCSIDevice& device, uint8_t SessionNo);

}  // namespace kel
