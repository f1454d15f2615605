// Reading back the directory tree of a recorded session (from a disc or an image file) into the
// compilation, as imported entries that keep their recorded addresses. Nothing read from the
// medium is trusted: every record, extent and length is checked before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "check/BlockSource.h"
#include "drive/DeviceTypes.h"
#include "tree/TreeTypes.h"

namespace kel {

// How the identifiers of the chosen tree are written.
enum class TNameCoding { Joliet, EightBit };

// The volume descriptor an import reads a session through.
struct TSessionVolume {
  TNameCoding coding = TNameCoding::EightBit;
  uint32_t rootExtent = 0;
  uint32_t rootLength = 0;
  uint32_t end = 0;  // the first block past the volume
  uint8_t volumeId[32] = {};
  // The primary descriptor's tree, and whether it carries Rock Ridge (with the bytes its system
  // use areas start with): such a tree is read in preference to the others.
  uint32_t rockExtent = 0;
  uint32_t rockLength = 0;
  bool rockRidge = false;
  uint32_t suspSkip = 0;
};

// Looks for the descriptor set in the `count` blocks from `first` (blocks that cannot be read are
// skipped; the set ends at its terminator). Of the descriptors found, the Joliet one (recognised
// by its escape sequence) wins, then an ISO 9660:1999 enhanced one, then the primary one; a
// primary tree with Rock Ridge is read ahead of all of them.
bool FindSessionVolume(TBlockSource& source, uint32_t first, uint32_t count, TSessionVolume& out);

// Inserts the tree of `volume` into `dest` as imported entries. Files recorded in several extents
// become one file when their extents follow each other; others are left out, with error number 2
// ("Error opening file") naming the file. With Rock Ridge, names, modes, times and links come
// from its fields, and relocated folders appear where they belong. What cannot be read is named
// in `ImportDamage`; links, devices and FIFOs are kept only when the compilation is written with
// Rock Ridge, and named in `ImportNotes` otherwise.
void ImportTree(TCDFiles& cd, TBlockSource& source, const TSessionVolume& volume, pDirEntry dest);

// The name an identifier stands for: UTF-16 big-endian (Joliet) or 8-bit text of the system code
// page, without a trailing version suffix (";" and digits). Empty when the identifier cannot be a
// name in a folder (".", "..", or one with a path separator or a NUL).
std::u16string DecodeIdentifier(const uint8_t* id, size_t length, TNameCoding coding);

// The volume label of a descriptor: at most 16 characters, up to the first NUL, trailing blanks
// removed.
std::u16string VolumeLabelOf(const TSessionVolume& volume);

// The first block of session `session` (1 is the first) of the disc in the drive; false when the
// session does not exist.
bool SessionStartAddress(TSCSIDevice& device, uint32_t session, uint32_t& start);

// The session's descriptor on the disc in the selected drive (`session` 1 is the first); false when
// the session does not exist or none of its descriptor blocks can be read.
bool FindDiscSessionVolume(TSCSIDevice& device, uint32_t session, TSessionVolume& out);

// Imports session `SessionNo` (0: the last) of the disc in the drive into the compilation folder
// `DestPath` (the root when it does not exist); returns the session number used, or -1 when the
// disc has no such session or its volume descriptor cannot be read (nothing is imported then).
int32_t ImportSessionW(TCDFiles& cd, TSCSIDevice& device, uint8_t SessionNo, std::u16string_view DestPath);
// Imports the tree of an image file into `DestPath`; false when the file cannot be opened.
bool ImportImageFile(TCDFiles& cd, const std::u16string& fileName, std::u16string_view DestPath);
// The volume label of session `SessionNo` (0: the last), empty when it cannot be read.
std::u16string ReadVolumeLabelOfDisc(TSCSIDevice& device, uint8_t SessionNo);

}  // namespace kel
