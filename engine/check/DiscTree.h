// Reading back the tree of a recorded session (on a disc or in an image file) as it is recorded:
// every entry under its recorded name, with none of the rules or limits of a compilation. Nothing
// read from the medium is trusted: every record, extent and length is checked before use, and what
// cannot be read is named.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check/BlockSource.h"
#include "drive/DeviceTypes.h"
#include "tree/TreeTypes.h"

namespace kel {

// How the identifiers of a tree are written.
enum class TNameCoding { Joliet, EightBit };

// The trees a descriptor set may hold, in the order a reading prefers them: Rock Ridge (in the
// primary tree) first, then Joliet, then ISO 9660:1999, then the primary tree's own names.
enum class TTreeKind : uint8_t { Primary, Enhanced, Joliet, RockRidge };

// The descriptor set of a session, and the tree a reading takes from it.
struct TSessionVolume {
  TTreeKind tree = TTreeKind::Primary;
  // The descriptor that gives the label (and the names, unless Rock Ridge is read): the Joliet
  // one, else an ISO 9660:1999 one, else the primary one.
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
  // Which descriptors the set holds beside the primary one.
  bool joliet = false;
  bool enhanced = false;
  // What of the set cannot be read: a descriptor block, or the end of a cut image file.
  std::vector<std::u16string> damage;
};

// One entry of a recorded tree.
struct TDiscEntry {
  std::u16string name;  // as the tree records it
  bool folder = false;
  uint64_t size = 0;    // a file's bytes, its extents joined
  uint32_t extent = 0;  // the block a file's data starts at; 0 for an empty file
  FILETIME modified{}, created{}, accessed{};  // UTC
  // What Rock Ridge records beyond that (mode, owner, a link's target); nil without it. Entries
  // that are neither files nor folders (links, devices, FIFOs, sockets) always have it.
  std::shared_ptr<TPosixInfo> posix;
  std::vector<TDiscEntry> entries;  // a folder's, in recorded order
};

// A recorded tree, and what its reading could not read or had to change. Paths in the notes are
// "/"-separated from the root; a folder's ends with "/".
struct TDiscTree {
  TSessionVolume volume;
  TDiscEntry root;
  size_t files = 0, folders = 0;  // below the root
  std::vector<std::u16string> damage;  // what cannot be read (each entry is left out), naming the place
  std::vector<std::u16string> notes;   // names that are read other than recorded, naming the entry
  // The last file left out because its extents do not follow each other (named in `damage` too).
  std::u16string brokenFile;
};

// Whether the entry is one that holds no data: a link, a device, a FIFO or a socket.
bool IsSpecial(const TDiscEntry& e);

// Looks for the descriptor set in the `count` blocks from `first` (the set ends at its terminator;
// a block of it that cannot be read is damage). Of the descriptors found, the Joliet one
// (recognised by its escape sequence) wins, then an ISO 9660:1999 enhanced one, then the primary
// one; a primary tree with Rock Ridge is read ahead of all of them. False when none is found.
bool FindSessionVolume(TBlockSource& source, uint32_t first, uint32_t count, TSessionVolume& out);

// Reads the tree of `volume` into `tree` (the volume's damage comes first in the tree's). Files
// recorded in several extents become one file when their extents follow each other; others are
// left out as damage. With Rock Ridge, names, modes, times and links come from its fields, and
// relocated folders appear where they belong.
void ReadTree(TBlockSource& source, const TSessionVolume& volume, TDiscTree& tree);

// The tree of an image file; false (naming it in the tree's damage) when none of its volume
// descriptors can be read.
bool ReadImageTree(platform::File& image, TDiscTree& tree);

// The first block of session `session` (1 is the first) of the disc in the drive; false when the
// session does not exist.
bool SessionStartAddress(TSCSIDevice& device, uint32_t session, uint32_t& start);

// The session's descriptor set on the disc in the selected drive (`session` 1 is the first); false
// when the session does not exist or none of its descriptors can be read.
bool FindDiscSessionVolume(TSCSIDevice& device, uint32_t session, TSessionVolume& out);

// The tree of session `session` (1 is the first) of the disc in the drive; false when the session
// does not exist or none of its descriptors can be read.
bool ReadDiscSessionTree(TSCSIDevice& device, uint32_t session, TDiscTree& tree);

// The name an identifier stands for: UTF-16 big-endian (Joliet) or 8-bit text of the system code
// page without a trailing "." (ISO 9660), without a trailing version suffix (";" and digits).
// Empty when the identifier cannot be a name in a folder (".", "..", or one with a path separator
// or a NUL).
std::u16string DecodeIdentifier(const uint8_t* id, size_t length, TNameCoding coding);

// The volume label of a descriptor: at most 16 characters, up to the first NUL, trailing blanks
// removed.
std::u16string VolumeLabelOf(const TSessionVolume& volume);

}  // namespace kel
