// The UDF file structures: a file entry for every directory and file and the identifier
// descriptors of every directory, in one run of blocks before the file data. The layout gives
// every structure its block; the generator then produces the run a few blocks at a time while the
// image streams, so it is never held whole.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tree/TreeTypes.h"

namespace kel {

inline constexpr size_t kUdfMaxNameUnits = 127;  // what one identifier length byte can describe
// The longest extent one allocation descriptor records: a whole number of blocks below 1 GiB.
inline constexpr uint64_t kUdfMaxExtentBytes = 0x3FFFF800u;

// The name an entry's identifier descriptor stands for; the identifier records it shortened (in
// UDFFileInfo.Identifier, set by the layout of the names) when it is too long.
std::u16string_view UdfLongName(const TFileEntry& e);

// Lays the structures out from the image-relative block `cursor` (the sorted tree is walked depth
// first) and returns how many blocks they take.
uint32_t LayoutUDFFileStructures(TCDFiles& cd, uint32_t cursor);

// Produces the blocks of the laid-out structures in order, any number per call.
class UDFFileStructureGenerator {
 public:
  explicit UDFFileStructureGenerator(TCDFiles& cd);
  // Writes the next `count` blocks into `out`; false (writing nothing) once all were produced.
  bool Generate(uint32_t count, uint8_t* out);

 private:
  enum class Step { DirIcb, DirData, FileIcb, Done };
  void WriteBlock(uint8_t* out);
  void WriteDirData(uint8_t* out);
  void Advance(pFileEntry next);
  void AppendDescriptor(const TFileEntry* entry, pDirEntry target, uint8_t* block, uint32_t& used);

  TCDFiles& cd_;
  Step step_ = Step::DirIcb;
  pDirEntry dir_;
  // The entry being worked on in each directory from the root down.
  std::vector<pFileEntry> cursor_;
  pFileEntry file_ = nullptr;
  uint32_t dataBlock_ = 0;  // block of the current directory's descriptors being written
  bool parentWritten_ = false;
  // The part of a descriptor that did not fit the previous block.
  uint8_t carry_[300];
  uint32_t carryBytes_ = 0;
  int64_t uniqueId_ = 16;
};

}  // namespace kel
