/*
 * Assigns blocks to the file entries and directory data of the UDF tree, then emits those blocks
 * in sequence. LayoutUDFFileStructures walks the tree depth first and stores block numbers in the
 * entries; UDFFileStructureGenerator later repeats the walk as a state machine and writes the
 * stored numbers into the structures that point to one another. The generator does not check its
 * output position against the layout, so entry order, skipped entries and descriptor sizes have to
 * stay the same in both. UDFEnd must also have run before it, because logical blocks depend on the
 * partition start.
 */
#include "udf/UDFFiles.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "formats/ECMA_167.h"
#include "tree/Tree.h"
#include "udf/OSTA_UDF_150.h"
#include "udf/UDFTime.h"
#include "udf/UDFUnicode.h"

namespace kel {
namespace {

using namespace ecma167;

constexpr uint32_t kParentDescriptorBytes = 40;
// The whole block after the 176-byte file entry, 2048 - 176, with room for 234 descriptors of 8
// bytes.
constexpr uint32_t kAllocationDescriptorsLength = 1872;
constexpr uint8_t kFileTypeDirectory = 4;
constexpr uint8_t kFileTypeFile = 5;
constexpr uint8_t kCharacteristicDirectory = 0x02;
constexpr uint8_t kCharacteristicParent = 0x08;

std::u16string_view View(const char16_t* s) {
  return s ? std::u16string_view(s) : std::u16string_view();
}

// The name an entry's identifier descriptor records.
std::u16string_view UdfName(const TFileEntry& e) {
  return e.UDFFileInfo.Identifier ? View(e.UDFFileInfo.Identifier) : UdfLongName(e);
}

uint32_t DescriptorBytes(size_t units) {
  // 38 fixed bytes, a compression id and two bytes a unit, rounded up to a multiple of 4: 5 units
  // take 49, so 52. At kUdfMaxNameUnits the result is 296, which fits the generator's 300-byte
  // buffers.
  uint32_t l = units ? uint32_t(1 + 2 * units) : 0;
  return (38 + l + 3) & ~3u;
}

uint32_t BlocksOf(int64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

// The entries the UDF tree records, in list order: it has no links, devices, FIFOs or sockets.
pFileEntry FirstRecorded(const TDirEntry& d) { return SkipRockRidgeOnly(d.Files); }
pFileEntry NextRecorded(const TFileEntry& e) { return SkipRockRidgeOnly(e.NextFile); }

// Places the directory's file entry at the cursor and its descriptors straight after. For 100
// files with 5-unit names the length is 40 + 100 * 52 = 5240, or three blocks, so a cursor of 300
// gives entry 300, data 301 to 303, and moves to 304.
void LayoutDirectory(TCDFiles& cd, pDirEntry dir, uint32_t& cursor) {
  UDFDirectoryInformation& info = dir->UDFDirInfo;
  info.FileLinkCount = 1;
  info.InformationLength = kParentDescriptorBytes;
  for (pFileEntry e = FirstRecorded(*dir); e; e = NextRecorded(*e)) {
    if (e->DirRecord) {
      ++info.FileLinkCount;
      ++cd.UDFBridgeInfo.NumberOfDirectories;
    } else {
      ++cd.UDFBridgeInfo.NumberOfFiles;
    }
    // Has to match the lengths AppendDescriptor writes, or later structures miss their blocks.
    info.InformationLength += DescriptorBytes(UdfName(*e).size());
  }
  info.DirICB_LSOffsetWRTSession = cursor++;
  info.DirData_LSOffsetWRTSession = cursor;
  cursor += BlocksOf(info.InformationLength);
}

}  // namespace

std::u16string_view UdfLongName(const TFileEntry& e) {
  return e.DirRecord ? View(e.DirRecord->LongName) : View(e.LongNameWIN32);
}

uint32_t LayoutUDFFileStructures(TCDFiles& cd, uint32_t cursor) {
  UDFBridgeInformation& u = cd.UDFBridgeInfo;
  u.RootDirectoryICB_LSAWRTSession = cursor;
  uint32_t start = cursor;
  // Depth first, files of a directory in list order, each subdirectory where its link stands;
  // an explicit stack, as folders may nest far deeper than a call stack should.
  std::vector<pFileEntry> resume;
  // A root with file a, folder d holding file b, then file c, laid out from 300: root 300 and 301,
  // a 302, d 303 and 304, b 305, c 306; seven blocks.
  pDirEntry dir = cd.RootDir;
  LayoutDirectory(cd, dir, cursor);
  pFileEntry e = FirstRecorded(*dir);
  for (;;) {
    if (!e) {
      if (resume.empty()) break;
      e = NextRecorded(*resume.back());
      resume.pop_back();
      dir = dir->Parent;
      continue;
    }
    if (e->DirRecord) {
      resume.push_back(e);
      dir = e->DirRecord;
      LayoutDirectory(cd, dir, cursor);
      e = FirstRecorded(*dir);
      continue;
    }
    e->UDFFileInfo.FileICB_LSOffsetWRTSession = cursor++;
    e = NextRecorded(*e);
  }
  u.NumberOfBlocksRequiredForFileDirStructures = cursor - start;
  return cursor - start;
}

// ---- Generator ------------------------------------------------------------------------------------

namespace {

uint32_t Logical(const UDFBridgeInformation& u, uint32_t imageBlock) {
  // Image block 300 becomes 43 when the session starts at 0 and the partition at 257; in a session
  // starting at 5000 it becomes 5043.
  return imageBlock + u.SessionStarting_LSA - u.PartitionStarting_LSA;
}

uint32_t IcbOf(const UDFBridgeInformation& u, pDirEntry dir) {
  return Logical(u, dir->UDFDirInfo.DirICB_LSOffsetWRTSession);
}

struct EntryTimes {
  Timestamp access, modification, attribute;
};

// The times of an entry as its ISO 9660 record and Rock Ridge fields give them: the modification
// time in local time with its offset; access and attribute change in UTC where the source gave
// them, the modification time otherwise. The root, which no entry lists, has the build time.
EntryTimes TimesOf(const TCDFiles& cd, const TFileEntry* e) {
  const Timestamp& built = cd.UDFBridgeInfo.UDFTimeStamp;
  if (!e) return {built, built, built};
  Timestamp modification = MakeUdfTimestamp(ImageTimeOf(cd, e->Time), cd.UtcOffsetMinutes);
  auto orModification = [&](const FILETIME& t) {
    return t.dwLowDateTime || t.dwHighDateTime ? MakeUdfTimestamp(platform::FileTimeToSystemTime(ImageTimeOf(cd, t)))
                                               : modification;
  };
  const TPosixInfo* p = e->Posix.get();
  return {p ? orModification(p->access) : modification, modification, p ? orModification(p->change) : modification};
}

// Writes a file entry; its extents are `length` bytes from logical block `position`, recorded as
// descriptors of less than 1 GiB each over the same contiguous blocks.
void WriteFileEntry(const UDFBridgeInformation& u, uint8_t* out, bool directory, uint16_t links, uint64_t length,
                    uint32_t position, uint64_t uniqueId, uint32_t location, const EntryTimes& times) {
  std::memset(out, 0, kBlockSize);
  auto& fe = *reinterpret_cast<FileEntry*>(out);
  fe.icbTag.strategyType.Set(4);
  fe.icbTag.maximumEntries.Set(1);
  fe.icbTag.fileType = directory ? kFileTypeDirectory : kFileTypeFile;
  fe.uid.Set(0xFFFFFFFF);
  fe.gid.Set(0xFFFFFFFF);
  // Five permission bits each for others, group and owner; 0x14A5 sets 5 in each, read and
  // execute.
  fe.permissions.Set(0x14A5);
  fe.fileLinkCount.Set(links);
  fe.informationLength.Set(length);
  fe.logicalBlocksRecorded.Set((length + kBlockSize - 1) / kBlockSize);
  fe.accessTime = times.access;
  fe.modificationTime = times.modification;
  fe.attributeTime = times.attribute;
  fe.checkpoint.Set(1);
  fe.implementationIdentifier = osta::ImplementationIdentifier();
  fe.uniqueId.Set(uniqueId);
  fe.allocationDescriptorsLength.Set(kAllocationDescriptorsLength);
  auto* ad = reinterpret_cast<ShortAd*>(out + sizeof(FileEntry));
  // Three GiB become three extents of 524287 blocks and one of 6144 bytes. Only the last part can
  // end inside a block, so the division is exact wherever another follows. A length of zero gets
  // no descriptor.
  for (uint64_t left = length; left > 0; ++ad) {
    uint64_t part = std::min(left, kUdfMaxExtentBytes);
    ad->length.Set(uint32_t(part));
    ad->position.Set(position);
    position += uint32_t(part / kBlockSize);
    left -= part;
  }
  // Only the entry and its descriptors are written in the zero-filled block.
  osta::FinishTag(out, kTagFileEntry, location, kBlockSize - 16, size_t(reinterpret_cast<uint8_t*>(ad) - out));
}

}  // namespace

UDFFileStructureGenerator::UDFFileStructureGenerator(TCDFiles& cd) : cd_(cd), dir_(cd.RootDir) {}

bool UDFFileStructureGenerator::Generate(uint32_t count, uint8_t* out) {
  if (step_ == Step::Done) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // A call that runs past the end still returns true, with the surplus blocks zeroed; the next
    // one returns false.
    if (step_ == Step::Done) {
      std::memset(out + size_t(i) * kBlockSize, 0, size_t(count - i) * kBlockSize);
      break;
    }
    WriteBlock(out + size_t(i) * kBlockSize);
  }
  return true;
}

void UDFFileStructureGenerator::WriteBlock(uint8_t* out) {
  const UDFBridgeInformation& u = cd_.UDFBridgeInfo;
  switch (step_) {
    case Step::DirIcb: {
      const UDFDirectoryInformation& info = dir_->UDFDirInfo;
      uint64_t id = dir_ == cd_.RootDir ? 0 : uint64_t(uniqueId_++);
      WriteFileEntry(u, out, true, info.FileLinkCount, uint64_t(info.InformationLength),
                     Logical(u, info.DirData_LSOffsetWRTSession), id, IcbOf(u, dir_), TimesOf(cd_, dir_->Link));
      step_ = Step::DirData;
      dataBlock_ = 0;
      parentWritten_ = false;
      file_ = FirstRecorded(*dir_);
      carryBytes_ = 0;
      break;
    }
    case Step::DirData:
      WriteDirData(out);
      break;
    case Step::FileIcb: {
      uint32_t position = 0;
      // Imported files hold a block of the medium, others one counted from the start of the data
      // portion: Address 10 with data from 320 is image block 330, logical 73 for a first
      // session's partition at 257.
      if (file_->FileSize > 0)
        position = file_->Imported ? file_->Address - u.PartitionStarting_LSA
                                   : Logical(u, u.ISODataPortionStarting_LSAWRTSession + file_->Address);
      WriteFileEntry(u, out, false, 1, uint64_t(file_->FileSize), position, uint64_t(uniqueId_++),
                     Logical(u, file_->UDFFileInfo.FileICB_LSOffsetWRTSession), TimesOf(cd_, file_));
      Advance(NextRecorded(*file_));
      break;
    }
    case Step::Done:
      break;
  }
}

void UDFFileStructureGenerator::WriteDirData(uint8_t* out) {
  std::memset(out, 0, kBlockSize);
  // Start with the tail of the descriptor split at the end of the previous block; at under 300
  // bytes it leaves room for more.
  uint32_t used = carryBytes_;
  std::memcpy(out, carry_, carryBytes_);
  carryBytes_ = 0;
  if (!parentWritten_) {
    // AppendDescriptor follows this pointer for the root as well, so the root's Parent must be
    // set.
    AppendDescriptor(nullptr, dir_->Parent, out, used);
    parentWritten_ = true;
  }
  // A descriptor that crosses the end fills the block and so ends the loop; at most one tail is
  // carried.
  while (file_ && used < uint32_t(kBlockSize)) {
    AppendDescriptor(file_, file_->DirRecord, out, used);
    file_ = NextRecorded(*file_);
  }
  ++dataBlock_;
  // With no entries left but a tail pending, one more block is needed before the walk goes down to
  // the children.
  if (!file_ && carryBytes_ == 0) Advance(FirstRecorded(*dir_));
}

void UDFFileStructureGenerator::AppendDescriptor(const TFileEntry* entry, pDirEntry target, uint8_t* block,
                                                 uint32_t& used) {
  const UDFBridgeInformation& u = cd_.UDFBridgeInfo;
  // Built whole in a local buffer, since the CRC covers the complete descriptor even when two
  // blocks share it.
  uint8_t fid[300] = {};
  auto& d = *reinterpret_cast<FileIdentifierDescriptor*>(fid);
  d.fileVersionNumber.Set(1);
  d.icb.length.Set(kBlockSize);
  if (!entry) {
    d.characteristics = kCharacteristicDirectory | kCharacteristicParent;
    d.icb.logicalBlock.Set(IcbOf(u, target));
  } else {
    d.characteristics = target ? kCharacteristicDirectory : 0;
    d.icb.logicalBlock.Set(target ? IcbOf(u, target) : Logical(u, entry->UDFFileInfo.FileICB_LSOffsetWRTSession));
    // Two bytes a unit whatever the text, as DescriptorBytes assumes.
    d.identifierLength = uint8_t(CompressIdentifier(UdfName(*entry), 16, fid + sizeof(FileIdentifierDescriptor)));
  }
  uint32_t length = DescriptorBytes(entry ? UdfName(*entry).size() : 0);
  // The tag names the block in which the descriptor starts.
  uint32_t location = Logical(u, dir_->UDFDirInfo.DirData_LSOffsetWRTSession + dataBlock_);
  osta::FinishTag(fid, kTagFileIdentifier, location, uint16_t(length - 16));
  // With 2020 bytes used, a 52-byte descriptor puts 28 here and carries 24.
  uint32_t fits = std::min(length, uint32_t(kBlockSize) - used);
  std::memcpy(block + used, fid, fits);
  used += fits;
  carryBytes_ = length - fits;
  std::memcpy(carry_, fid + fits, carryBytes_);
}

// Chooses the next structure in the layout's order. Null means a directory's children are done:
// cursor_ holds the links entered on the way down, so its last one leads to the entry after that
// directory; with none left, the root is finished.
void UDFFileStructureGenerator::Advance(pFileEntry next) {
  while (!next) {
    if (cursor_.empty()) {
      step_ = Step::Done;
      return;
    }
    next = NextRecorded(*cursor_.back());
    cursor_.pop_back();
    dir_ = dir_->Parent;
  }
  if (next->DirRecord) {
    cursor_.push_back(next);
    dir_ = next->DirRecord;
    step_ = Step::DirIcb;
  } else {
    file_ = next;
    step_ = Step::FileIcb;
  }
}

}  // namespace kel
