#include "iso/ISO9660.h"

#include <algorithm>
#include <cstring>

#include "formats/ECMA119.h"
#include "iso/ElTorito.h"
#include "iso/Identifiers.h"
#include "tree/Tree.h"
#include "udf/UDFBridge.h"
#include "udf/UDFFiles.h"

namespace kel {
namespace {

using namespace ecma119;

constexpr uint32_t kSystemAreaBlocks = 16;
constexpr uint32_t kDotRecordsBytes = 68;  // "." and ".." records of 34 bytes

uint32_t BlocksOf(uint64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

// The two directory trees share one writer; they differ in identifiers and in where their extents
// lie.
enum class TreeKind { Iso, Joliet };

size_t IdentifierBytes(const TFileEntry& e, TreeKind t) {
  return t == TreeKind::Iso ? e.IsoIdentifier.size() : 2 * e.JolietIdentifier.size();
}

// 9.1: a record ends on an even byte.
uint32_t RecordLength(size_t identifierBytes) {
  return uint32_t(33 + identifierBytes + (identifierBytes % 2 == 0 ? 1 : 0));
}

uint32_t RecordsOf(const TFileEntry& e) { return e.DirRecord ? 1 : ExtentCount(e.FileSize); }

// Places the records of one directory extent: `place(entry, extent index, byte offset)` for each
// record in list order; a record never crosses a block. Returns the blocks touched.
template <class Place>
uint32_t PlaceRecords(const TDirEntry& d, TreeKind t, Place&& place) {
  uint32_t block = 0, offset = kDotRecordsBytes;
  for (pFileEntry e = d.Files; e; e = e->NextFile) {
    uint32_t length = RecordLength(IdentifierBytes(*e, t));
    for (uint32_t k = 0, n = RecordsOf(*e); k < n; ++k) {
      if (offset + length > uint32_t(kBlockSize)) {
        ++block;
        offset = 0;
      }
      place(*e, k, block * kBlockSize + offset);
      offset += length;
    }
  }
  return block + 1;
}

// ---- Identifiers ------------------------------------------------------------------------------

// Identifiers of the ISO 9660 tree are distinct within each directory: a short name that collides
// (ignoring case) with an earlier one becomes NAME~N.EXT. In 1999 mode the long name is cut at a
// character boundary to the 207 bytes an identifier may have.
void AssignIsoIdentifiers(const TCDFiles& cd, const std::vector<pFileEntry>& list) {
  std::vector<std::string*> names;
  for (pFileEntry e : list) {
    e->IsoIdentifier = cd.ISO9660v1999FS ? platform::WideToAnsi(e->LongName) : std::string(e->ShortName);
    names.push_back(&e->IsoIdentifier);
  }
  if (cd.ISO9660v1999FS) {
    MakeUnique(names, kMaxIso1999Name, kMaxIso1999Name, UpperAscii);
    return;
  }
  MakeUnique(names, kShortNameSize - 1, 8, UpperAscii);
  // An altered short name is the entry's short name from now on.
  for (pFileEntry e : list) {
    std::memset(e->ShortName, 0, sizeof e->ShortName);
    std::memcpy(e->ShortName, e->IsoIdentifier.data(), e->IsoIdentifier.size());
    e->FileNameLength = uint8_t(e->IsoIdentifier.size());
    e->IsoIdentifier = UpperAscii(e->IsoIdentifier);
    if (pDirEntry sub = e->DirRecord) {
      std::memcpy(sub->ShortName, e->IsoIdentifier.c_str(), e->IsoIdentifier.size() + 1);
      sub->DirNameLength = e->FileNameLength;
    }
  }
}

// A long name that does not fit one record (more than 110 units) is recorded shortened, keeping
// its extension, and the names of a directory stay distinct; the tree keeps the full name.
void AssignJolietIdentifiers(TCDFiles& cd, const std::vector<pFileEntry>& list) {
  if (!cd.JolietFS) {
    for (pFileEntry e : list) e->JolietIdentifier = {};
    return;
  }
  std::vector<std::u16string> fitted(list.size());
  std::vector<std::u16string*> names;
  for (size_t i = 0; i < list.size(); ++i) {
    fitted[i] = list[i]->LongName;
    names.push_back(&fitted[i]);
  }
  MakeUnique(names, kMaxJolietName, kMaxJolietName,
             [](const std::u16string& s) { return platform::FoldCase(s); });
  for (size_t i = 0; i < list.size(); ++i) {
    std::u16string_view name = list[i]->LongName;
    list[i]->JolietIdentifier = fitted[i] == name ? name : std::u16string_view(cd.Store.CopyString(fitted[i]), fitted[i].size());
  }
}

void AssignIdentifiers(TCDFiles& cd) {
  std::vector<pFileEntry> list;
  for (pDirEntry d : cd.Dirs) {
    list.clear();
    for (pFileEntry e = d->Files; e; e = e->NextFile) {
      list.push_back(e);
      if (e->DirRecord) e->DirRecord->Link = e;
    }
    AssignIsoIdentifiers(cd, list);
    AssignJolietIdentifiers(cd, list);
  }
}

// ---- Layout ---------------------------------------------------------------------------------

uint32_t PathTableSize(const TCDFiles& cd, TreeKind t) {
  uint32_t size = 10;
  for (size_t i = 1; i < cd.PathTableEntries.size(); ++i) {
    size_t n = IdentifierBytes(*cd.PathTableEntries[i]->Link, t);
    size += uint32_t(8 + n + n % 2);
  }
  return size;
}

uint32_t LayDirectories(TCDFiles& cd, TreeKind t) {
  uint32_t total = 0;
  for (pDirEntry d : cd.Dirs) {
    uint32_t blocks = PlaceRecords(*d, t, [](const TFileEntry&, uint32_t, uint32_t) {});
    (t == TreeKind::Iso ? d->Address : d->AddressJ) = total;
    (t == TreeKind::Iso ? d->DirSize : d->DirSizeJ) = int32_t(blocks * kBlockSize);
    total += blocks;
  }
  return total;
}

uint32_t AssignFileAddresses(TCDFiles& cd) {
  uint64_t total = 0;
  bool references = false;
  for (pFileEntry e : cd.Files) {
    if (e->DirRecord || e->Imported) continue;
    references |= e->ReferenceEntry != nullptr;
    if (!HasDataBlocks(*e)) {
      if (!e->ReferenceEntry) e->Address = 0;
      continue;
    }
    e->Address = uint32_t(total);
    total += BlocksOf(uint64_t(e->FileSize));
  }
  if (references)
    for (pFileEntry e : cd.Files)
      if (e->ReferenceEntry) e->Address = e->ReferenceEntry->Address;
  return uint32_t(total);
}

// ---- Writing ----------------------------------------------------------------------------------

uint32_t AreaStart(const TCDFiles& cd, TreeKind t) {
  return t == TreeKind::Iso ? cd.FileDirDescriptorExtent : cd.file_and_dir_descriptor_extent_j;
}

// First block of a directory's extent, relative to the image.
uint32_t DirBlock(const TCDFiles& cd, const TDirEntry& d, TreeKind t) {
  return AreaStart(cd, t) + (t == TreeKind::Iso ? d.Address : d.AddressJ);
}

uint32_t DirBytes(const TDirEntry& d, TreeKind t) { return uint32_t(t == TreeKind::Iso ? d.DirSize : d.DirSizeJ); }

void PutIdentifier(uint8_t* out, const TFileEntry& e, TreeKind t) {
  if (t == TreeKind::Iso) {
    std::memcpy(out, e.IsoIdentifier.data(), e.IsoIdentifier.size());
    return;
  }
  for (char16_t c : e.JolietIdentifier) {
    *out++ = uint8_t(c >> 8);
    *out++ = uint8_t(c);
  }
}

RecordingDateTime DateOf(const SYSTEMTIME& t, int32_t zone) {
  // The field counts years from 1900 in one byte.
  int years = std::clamp(int(t.wYear) - 1900, 0, 255);
  return {uint8_t(years), uint8_t(t.wMonth), uint8_t(t.wDay), uint8_t(t.wHour), uint8_t(t.wMinute),
          uint8_t(t.wSecond), int8_t(std::clamp(zone, -48, 52))};
}

DirectoryRecord& PutRecord(uint8_t* at, uint32_t identifierBytes, uint32_t extent, uint32_t length, uint8_t flags) {
  auto& r = *reinterpret_cast<DirectoryRecord*>(at);
  r.length = uint8_t(RecordLength(identifierBytes));
  r.extent.Set(extent);
  r.dataLength.Set(length);
  r.flags = flags;
  r.volumeSequenceNumber.Set(1);
  r.identifierLength = uint8_t(identifierBytes);
  return r;
}

void PutDotRecord(uint8_t* at, uint32_t extent, uint32_t length, uint8_t identifier) {
  PutRecord(at, 1, extent, length, kFlagDirectory);
  at[33] = identifier;
}

void PutEntryRecord(const TCDFiles& cd, TreeKind t, const TFileEntry& e, uint32_t k, uint8_t* at) {
  uint32_t extent = 0, length = 0;
  uint8_t flags = (e.attributes & FILE_ATTRIBUTE_HIDDEN) ? kFlagHidden : 0;
  if (const TDirEntry* sub = e.DirRecord) {
    flags |= kFlagDirectory;
    extent = DirBlock(cd, *sub, t) + cd.FirstWritableSector;
    length = DirBytes(*sub, t);
  } else if (e.FileSize > 0 && (e.Imported || e.ReferenceEntry || HasDataBlocks(e))) {
    uint64_t done = uint64_t(k) * kMaxExtentBytes;
    extent = (e.Imported ? e.Address : cd.FirstDataSector + e.Address + cd.FirstWritableSector) +
             uint32_t(done / kBlockSize);
    length = uint32_t(std::min<uint64_t>(uint64_t(e.FileSize) - done, kMaxExtentBytes));
    if (k + 1 < RecordsOf(e)) flags |= kFlagMultiExtent;
  }
  PutRecord(at, uint32_t(IdentifierBytes(e, t)), extent, length, flags).date = DateOf(e.Time, cd.TimeZoneDifference);
  PutIdentifier(at + sizeof(DirectoryRecord), e, t);
}

void WriteDirectories(const TCDFiles& cd, TreeKind t, uint8_t* header) {
  for (pDirEntry d : cd.Dirs) {
    uint8_t* extent = header + size_t(DirBlock(cd, *d, t)) * kBlockSize;
    PutDotRecord(extent, DirBlock(cd, *d, t) + cd.FirstWritableSector, DirBytes(*d, t), 0);
    PutDotRecord(extent + 34, DirBlock(cd, *d->Parent, t) + cd.FirstWritableSector, DirBytes(*d->Parent, t), 1);
    PlaceRecords(*d, t, [&](const TFileEntry& e, uint32_t k, uint32_t offset) {
      PutEntryRecord(cd, t, e, k, extent + offset);
    });
  }
}

template <template <class> class Endian>
void WritePathTable(const TCDFiles& cd, TreeKind t, uint8_t* out) {
  for (size_t i = 0; i < cd.PathTableEntries.size(); ++i) {
    const TDirEntry& d = *cd.PathTableEntries[i];
    auto& r = *reinterpret_cast<PathTableRecord<Endian>*>(out);
    r.extent.Set(DirBlock(cd, d, t) + cd.FirstWritableSector);
    r.parent.Set(i == 0 ? 1 : d.Parent->number);
    if (i == 0) {
      r.identifierLength = 1;
      out += 10;
      continue;
    }
    size_t n = IdentifierBytes(*d.Link, t);
    r.identifierLength = uint8_t(n);
    PutIdentifier(out + 8, *d.Link, t);
    out += 8 + n + n % 2;
  }
}

void WritePathTables(const TCDFiles& cd, TreeKind t, uint8_t* header, uint32_t typeL, uint32_t typeM) {
  WritePathTable<LE>(cd, t, header + size_t(typeL) * kBlockSize);
  WritePathTable<BE>(cd, t, header + size_t(typeM) * kBlockSize);
}

void PutStandardId(VolumeDescriptor& v, uint8_t type, uint8_t version) {
  v.type = type;
  std::memcpy(v.standardId, "CD001", 5);
  v.version = version;
}

void WriteVolumeDescriptor(const TCDFiles& cd, TreeKind t, uint8_t version, uint8_t* at) {
  auto& v = *reinterpret_cast<VolumeDescriptor*>(at);
  bool joliet = t == TreeKind::Joliet;
  PutStandardId(v, joliet || version == 2 ? kTypeSupplementary : kTypePrimary, version);
  if (joliet) {
    // UCS-2 level 3.
    v.escapeSequences[0] = 0x25;
    v.escapeSequences[1] = 0x2F;
    v.escapeSequences[2] = 0x40;
    for (size_t i = 0; i < 16 && cd.VolumeLabelW[i]; ++i) {
      v.volumeId[2 * i] = uint8_t(cd.VolumeLabelW[i] >> 8);
      v.volumeId[2 * i + 1] = uint8_t(cd.VolumeLabelW[i]);
    }
  } else {
    std::string label = UpperAscii(cd.VolumeLabel);
    std::memcpy(v.volumeId, label.data(), std::min(label.size(), sizeof v.volumeId));
  }
  v.volumeSpaceSize.Set(cd.TotalImageSize + cd.VDImageSize);
  v.volumeSetSize.Set(1);
  v.volumeSequenceNumber.Set(1);
  v.logicalBlockSize.Set(uint16_t(kBlockSize));
  v.pathTableSize.Set(joliet ? cd.PathTableWidthJ : cd.PathTableWidth);
  v.typeLPathTable.Set((joliet ? cd.path_table_extent_j_l : cd.PathTableExtentL) + cd.FirstWritableSector);
  v.typeMPathTable.Set((joliet ? cd.path_table_extent_j_m : cd.path_table_extent_m) + cd.FirstWritableSector);
  PutRecord(&v.rootRecord.length, 1, DirBlock(cd, *cd.RootDir, t) + cd.FirstWritableSector,
            DirBytes(*cd.RootDir, t), kFlagDirectory);
  v.fileStructureVersion = version;
}

}  // namespace

bool HasDataBlocks(const TFileEntry& e) {
  return !e.DirRecord && !e.Imported && !e.ReferenceEntry && e.FileSize > 0 && (e.Path || e.mfcbFunction);
}

uint32_t ExtentCount(int64_t size) {
  if (uint64_t(size) <= 0xFFFFFFFFu) return 1;
  return uint32_t((uint64_t(size) + kMaxExtentBytes - 1) / kMaxExtentBytes);
}

uint32_t Prepare(TCDFiles& cd) {
  cd.ComponentStatus = stPreparing;
  AssignDepth(cd);
  cd.ISO9660FS = true;
  AssignIdentifiers(cd);
  SortPathTable(cd);

  // The volume descriptor set: primary, then (when built) the boot record, the ISO 9660:1999
  // enhanced descriptor and the Joliet descriptor, then the terminator; the UDF volume
  // structures of a bridge follow it.
  const bool bootable = cd.BootImage[0] != 0;
  uint32_t cursor = kSystemAreaBlocks + 1;
  if (bootable) ++cursor;
  if (cd.ISO9660v1999FS) ++cursor;
  if (cd.JolietFS) ++cursor;
  if (cd.UDFBridge) {
    UDFVolumeStart(cd, cursor);
    cursor = kUdfHeaderEnd;
  } else {
    ++cursor;
  }

  cd.PathTableWidth = PathTableSize(cd, TreeKind::Iso);
  cd.PathTableExtentL = cursor;
  cd.path_table_extent_m = cursor += BlocksOf(cd.PathTableWidth);
  cursor += BlocksOf(cd.PathTableWidth);
  if (cd.JolietFS) {
    cd.PathTableWidthJ = PathTableSize(cd, TreeKind::Joliet);
    cd.path_table_extent_j_l = cursor;
    cd.path_table_extent_j_m = cursor += BlocksOf(cd.PathTableWidthJ);
    cursor += BlocksOf(cd.PathTableWidthJ);
  }
  cd.FileDirDescriptorExtent = cursor;
  cd.FileDirDescriptorWidth = LayDirectories(cd, TreeKind::Iso);
  cursor += cd.FileDirDescriptorWidth;
  if (cd.JolietFS) {
    cd.file_and_dir_descriptor_extent_j = cursor;
    cd.file_and_dir_descriptor_width_j = LayDirectories(cd, TreeKind::Joliet);
    cursor += cd.file_and_dir_descriptor_width_j;
  }
  if (bootable) cd.BootCatalogLocation = cursor++;
  cd.Blank = int32_t(kHeaderMinBlocks) - int32_t(cursor);
  cursor = std::max(cursor, kHeaderMinBlocks);
  cd.FilesSize = AssignFileAddresses(cd);
  // After the header: the boot image, the UDF file structures, then the file data.
  if (bootable) {
    cd.BootImageLocation = cursor;
    cursor += BlocksOf(uint64_t(cd.BootImageSize));
  }
  if (cd.UDFBridge) cursor += LayoutUDFFileStructures(cd, cursor);
  cd.Cursor = cursor;
  cd.FirstDataSector = cursor;
  cd.TotalImageSize = cursor + cd.FilesSize;
  if (cd.UDFBridge) {
    // The closing anchor needs a block of its own after the data.
    cd.UDFBridgeInfo.IsNewPacketRequiredForLastAVDP = cd.TotalImageSize % kPacketBlocks == 0;
    ++cd.TotalImageSize;
  }
  cd.TotalImageSize = (cd.TotalImageSize + kPacketBlocks - 1) / kPacketBlocks * kPacketBlocks;
  if (cd.UDFBridge) UDFEnd(cd);
  cd.Prepared = true;
  cd.ComponentStatus = stIdle;
  return cd.FirstDataSector + cd.FilesSize + (cd.UDFBridge ? 1 : 0);
}

uint32_t HeaderBlocks(const TCDFiles& cd) {
  if (cd.BootImage[0]) return cd.BootImageLocation;
  if (cd.UDFBridge) return cd.UDFBridgeInfo.RootDirectoryICB_LSAWRTSession;
  return cd.FirstDataSector;
}

bool BuildImageHeader(TCDFiles& cd) {
  if (!cd.Prepared) return false;
  size_t size = size_t(HeaderBlocks(cd)) * kBlockSize;
  cd.isom = std::make_unique<uint8_t[]>(size);
  uint8_t* h = cd.isom.get();
  uint32_t block = kSystemAreaBlocks;
  WriteVolumeDescriptor(cd, TreeKind::Iso, 1, h + size_t(block++) * kBlockSize);
  if (cd.BootImage[0]) WriteBootRecord(cd, h + size_t(block++) * kBlockSize);
  if (cd.ISO9660v1999FS) WriteVolumeDescriptor(cd, TreeKind::Iso, 2, h + size_t(block++) * kBlockSize);
  if (cd.JolietFS) WriteVolumeDescriptor(cd, TreeKind::Joliet, 1, h + size_t(block++) * kBlockSize);
  PutStandardId(*reinterpret_cast<VolumeDescriptor*>(h + size_t(block) * kBlockSize), kTypeTerminator, 1);
  if (cd.UDFBridge) WriteUDFVolumeStructures(cd, h);

  WritePathTables(cd, TreeKind::Iso, h, cd.PathTableExtentL, cd.path_table_extent_m);
  if (cd.JolietFS) WritePathTables(cd, TreeKind::Joliet, h, cd.path_table_extent_j_l, cd.path_table_extent_j_m);
  WriteDirectories(cd, TreeKind::Iso, h);
  if (cd.JolietFS) WriteDirectories(cd, TreeKind::Joliet, h);
  if (cd.BootImage[0]) WriteBootCatalog(cd, h + size_t(cd.BootCatalogLocation) * kBlockSize);
  cd.IsoHeaderSize = int64_t(size);
  return true;
}

}  // namespace kel
