#include "check/SessionImport.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "formats/ECMA119.h"
#include "mmc/MMC.h"
#include "tree/Tree.h"

namespace kel {
namespace {

using ecma119::DirectoryRecord;
using ecma119::VolumeDescriptor;

// Deeper trees are not read further: no writer makes them, and a damaged disc must not take the
// reader's stack.
constexpr int kMaxImportDepth = 100;
// Descriptors start at block 16 of a session; the set is read up to block 31 on a disc and up to
// block 32 in an image file.
constexpr uint32_t kFirstDescriptor = 16;
constexpr uint32_t kDiscDescriptorBlocks = 16;
constexpr uint32_t kImageDescriptorBlocks = 17;
constexpr int64_t kFileTimePerMinute = 60LL * 10000000LL;

bool IsJolietEscape(const uint8_t* esc) {
  return esc[0] == 0x25 && esc[1] == 0x2F && (esc[2] == 0x40 || esc[2] == 0x43 || esc[2] == 0x45);
}

// Where the volume ends: an image file knows its size; a disc session's descriptor counts its
// blocks from the start of the disc (as multi-session writers do) or, from some writers, from the
// session start; the larger bound is taken.
uint32_t VolumeEnd(const TBlockSource& source, uint32_t sessionStart, uint32_t volumeBlocks) {
  if (source.End() != UINT32_MAX) return source.End();
  uint64_t fromSession = uint64_t(sessionStart) + volumeBlocks;
  return uint32_t(std::min<uint64_t>(std::max<uint64_t>(volumeBlocks, fromSession), UINT32_MAX));
}

// The trailing ";digits" of a recorded name; an ";" inside a long name is part of the name.
void CutVersionSuffix(std::u16string& name) {
  size_t semi = name.rfind(u';');
  if (semi == std::u16string::npos || semi + 1 == name.size()) {
    if (semi != std::u16string::npos) name.erase(semi);
    return;
  }
  if (std::all_of(name.begin() + long(semi) + 1, name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    name.erase(semi);
}

bool UsableName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos;
}

// Recorded local time with its own offset from GMT, as UTC. Fields outside their ranges make the
// date unknown; 1980-01-01 stands in for it.
FILETIME RecordedTime(const ecma119::RecordingDateTime& t) {
  SYSTEMTIME st;
  bool valid = t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 && t.minute < 60 &&
               t.second < 60;
  if (!valid) {
    st.wYear = 1980;
    st.wMonth = st.wDay = 1;
    return platform::SystemTimeToFileTime(st);
  }
  st.wYear = uint16_t(1900 + t.years);
  st.wMonth = t.month;
  st.wDay = t.day;
  st.wHour = t.hour;
  st.wMinute = t.minute;
  st.wSecond = t.second;
  FILETIME ft = platform::SystemTimeToFileTime(st);
  int offsetMinutes = (t.offset >= -48 && t.offset <= 52) ? t.offset * 15 : 0;
  int64_t v = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) - offsetMinutes * kFileTimePerMinute;
  if (v < 0) v = 0;
  return {uint32_t(uint64_t(v)), uint32_t(uint64_t(v) >> 32)};
}

WIN32_FIND_DATAW FindDataFor(std::u16string_view name, const DirectoryRecord& r, uint32_t attributes, int64_t size) {
  WIN32_FIND_DATAW fd;
  fd.dwFileAttributes = attributes;
  fd.ftLastWriteTime = fd.ftCreationTime = fd.ftLastAccessTime = RecordedTime(r.date);
  fd.nFileSizeHigh = uint32_t(uint64_t(size) >> 32);
  fd.nFileSizeLow = uint32_t(size);
  std::copy(name.begin(), name.begin() + long(std::min<size_t>(name.size(), 259)), fd.cFileName);
  return fd;
}

constexpr uint32_t kImportedFileAttributes = 0x80;

uint32_t BlocksOf(uint64_t bytes) { return uint32_t((bytes + kBlockSize - 1) / kBlockSize); }

// One import: the blocks of directories already read (so a directory that points at itself, at
// an ancestor or into another directory is read once), and the file being joined from the
// extents of a multi-extent record chain.
class TImporter {
 public:
  TImporter(TCDFiles& cd, TBlockSource& source, const TSessionVolume& volume)
      : cd_(cd), source_(source), volume_(volume) {}

  void Directory(uint32_t extent, uint32_t length, pDirEntry dest, int depth) {
    if (extent >= volume_.end) return;
    // Directories are read whole, whatever their size (a 16-bit count would drop the blocks past
    // 64 KiB); a length beyond the volume is damage, and what lies inside the volume is still read.
    uint32_t blocks = std::min(BlocksOf(length), volume_.end - extent);
    std::vector<uint8_t> block(kBlockSize);
    Chain chain;
    for (uint32_t b = 0; b < blocks; ++b) {
      if (!visited_.insert(extent + b).second) break;
      if (!source_.Read(extent + b, 1, block.data())) continue;
      Records(block.data(), dest, depth, chain);
    }
    if (chain.active) Refuse(chain.name);  // the chain never reached its last extent
  }

 private:
  struct Chain {
    bool active = false;
    bool broken = false;
    std::u16string name;
    DirectoryRecord first;
    uint64_t size = 0;
    uint64_t next = 0;  // the block where the next extent must start
  };

  void Records(const uint8_t* block, pDirEntry dest, int depth, Chain& chain) {
    for (uint32_t off = 0; off + sizeof(DirectoryRecord) < uint32_t(kBlockSize);) {
      const auto& r = *reinterpret_cast<const DirectoryRecord*>(block + off);
      // A record that is too short for its identifier or runs past the block ends the block's list.
      if (r.length == 0 || off + r.length > uint32_t(kBlockSize) ||
          r.length < sizeof(DirectoryRecord) + r.identifierLength || r.identifierLength == 0)
        return;
      Record(r, block + off + sizeof(DirectoryRecord), dest, depth, chain);
      off += r.length;
    }
  }

  void Record(const DirectoryRecord& r, const uint8_t* id, pDirEntry dest, int depth, Chain& chain) {
    if (r.identifierLength == 1 && id[0] <= 1) return;  // "." and ".."
    std::u16string name = DecodeIdentifier(id, r.identifierLength, volume_.coding);
    if (chain.active && (name != chain.name || (r.flags & ecma119::kFlagDirectory))) {
      Refuse(chain.name);
      chain = Chain();
    }
    if (name.empty()) return;
    if (r.flags & ecma119::kFlagDirectory) {
      SubDirectory(r, name, dest, depth);
      return;
    }
    Extend(chain, r, name);
    if (r.flags & ecma119::kFlagMultiExtent) return;  // more extents follow
    Chain whole = chain;
    chain = Chain();
    if (whole.broken)
      Refuse(whole.name);
    else
      File(whole.first, whole.name, whole.size, dest);
  }

  // Adds one extent to the chain; one that does not start where the previous one ended breaks it.
  void Extend(Chain& chain, const DirectoryRecord& r, const std::u16string& name) {
    uint32_t extent = r.extent.Get(), length = r.dataLength.Get();
    if (!chain.active) {
      chain.active = true;
      chain.name = name;
      chain.first = r;
    } else if (chain.next != extent || chain.size % kBlockSize != 0) {
      chain.broken = true;
    }
    chain.size += length;
    chain.next = uint64_t(extent) + BlocksOf(length);
  }

  void File(const DirectoryRecord& r, const std::u16string& name, uint64_t size, pDirEntry dest) {
    uint32_t extent = r.extent.Get();
    // Data outside the volume (or in its system area) cannot be what the record describes.
    if (size > 0 && (extent < kFirstDescriptor || uint64_t(extent) + BlocksOf(size) > volume_.end)) return;
    WIN32_FIND_DATAW fd = FindDataFor(name, r, kImportedFileAttributes, int64_t(size));
    AddFileToDir(cd_, dest, fd, true, size > 0 ? extent : 0, nullptr);
  }

  void SubDirectory(const DirectoryRecord& r, const std::u16string& name, pDirEntry dest, int depth) {
    if (depth >= kMaxImportDepth) return;
    WIN32_FIND_DATAW fd = FindDataFor(name, r, FILE_ATTRIBUTE_DIRECTORY, 0);
    pDirEntry d = AddDirToDir(cd_, dest, fd);
    // A folder the add-file handler leaves out is left out with everything in it; a name taken by
    // a file keeps the file.
    if (!d || d == SkippedDir) return;
    Directory(r.extent.Get(), r.dataLength.Get(), d, depth + 1);
  }

  // A file whose extents do not follow each other cannot be read as one: it is left out, never cut.
  void Refuse(const std::u16string& name) {
    cd_.FileName = name;
    cd_.ErrorNumber = kErrorOpeningFile;
  }

  TCDFiles& cd_;
  TBlockSource& source_;
  const TSessionVolume& volume_;
  std::unordered_set<uint32_t> visited_;
};

// The folder an import goes into; a compilation never cleared gets its root first.
pDirEntry Destination(TCDFiles& cd, std::u16string_view path) {
  if (!cd.RootDir) ClearAll(cd);
  pDirEntry dest = FindDirByPath(cd, path);
  return dest ? dest : cd.RootDir;
}

}  // namespace

std::u16string DecodeIdentifier(const uint8_t* id, size_t length, TNameCoding coding) {
  std::u16string name;
  if (coding == TNameCoding::Joliet) {
    for (size_t i = 0; i + 1 < length; i += 2) name += char16_t((id[i] << 8) | id[i + 1]);
    CutVersionSuffix(name);
  } else {
    name = platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(id), length));
    CutVersionSuffix(name);
    // The primary tree's names (when a disc has no other) are 8-bit text too. "NAME." is how
    // ISO 9660 writes a name without extension.
    if (name.size() > 1 && name.back() == u'.') name.pop_back();
  }
  return UsableName(name) ? name : std::u16string();
}

std::u16string VolumeLabelOf(const TSessionVolume& volume) {
  std::u16string label;
  if (volume.coding == TNameCoding::Joliet) {
    for (size_t i = 0; i + 1 < sizeof volume.volumeId; i += 2)
      label += char16_t((volume.volumeId[i] << 8) | volume.volumeId[i + 1]);
  } else {
    label = platform::AnsiToWide(std::string_view(reinterpret_cast<const char*>(volume.volumeId), sizeof volume.volumeId));
  }
  label = label.substr(0, std::min(label.find(u'\0'), size_t(16)));
  while (!label.empty() && label.back() == u' ') label.pop_back();
  CutVersionSuffix(label);
  return label;
}

bool FindSessionVolume(TBlockSource& source, uint32_t first, uint32_t count, TSessionVolume& out) {
  std::vector<uint8_t> block(kBlockSize);
  const auto& v = *reinterpret_cast<const VolumeDescriptor*>(block.data());
  bool found = false;
  int rank = 0;  // 3 Joliet, 2 enhanced, 1 primary
  for (uint32_t b = first; b < first + count; ++b) {
    if (!source.Read(b, 1, block.data()) || std::memcmp(v.standardId, "CD001", 5) != 0) continue;
    if (v.type == ecma119::kTypeTerminator) break;
    int kind = 0;
    if (v.type == ecma119::kTypePrimary && v.version == 1)
      kind = 1;
    else if (v.type == ecma119::kTypeSupplementary && v.version == 2)
      kind = 2;
    else if (v.type == ecma119::kTypeSupplementary && v.version == 1 && IsJolietEscape(v.escapeSequences))
      kind = 3;
    if (kind <= rank || v.rootRecord.length < sizeof(DirectoryRecord)) continue;
    rank = kind;
    found = true;
    out.coding = kind == 3 ? TNameCoding::Joliet : TNameCoding::EightBit;
    out.rootExtent = v.rootRecord.extent.Get();
    out.rootLength = v.rootRecord.dataLength.Get();
    out.end = VolumeEnd(source, first - kFirstDescriptor, v.volumeSpaceSize.Get());
    std::memcpy(out.volumeId, v.volumeId, sizeof out.volumeId);
  }
  return found;
}

void ImportTree(TCDFiles& cd, TBlockSource& source, const TSessionVolume& volume, pDirEntry dest) {
  TImporter(cd, source, volume).Directory(volume.rootExtent, volume.rootLength, dest, 0);
}

bool SessionStartAddress(TSCSIDevice& device, uint32_t session, uint32_t& start) {
  if (session == 0 || session > 255 || int32_t(session) > SessionsOnDisc(device)) return false;
  return SessionStart(device, uint8_t(session), start);
}

bool FindDiscSessionVolume(TSCSIDevice& device, uint32_t session, TSessionVolume& out) {
  uint32_t start = 0;
  if (!SessionStartAddress(device, session, start)) return false;
  if (start > UINT32_MAX - kFirstDescriptor - kDiscDescriptorBlocks) return false;
  TDriveSource source(device);
  return FindSessionVolume(source, start + kFirstDescriptor, kDiscDescriptorBlocks, out);
}

int32_t ImportSessionW(TCDFiles& cd, TSCSIDevice& device, uint8_t SessionNo, std::u16string_view DestPath) {
  cd.ComponentStatus = stImportingSession;
  int32_t session = SessionNo ? SessionNo : SessionsOnDisc(device);
  pDirEntry dest = Destination(cd, DestPath);
  TMedium medium = DiscIs(device);
  SetWriteParameters(device, device.TestWrite, device.BurnProof, medium, false);
  TSessionVolume volume;
  bool found = session > 0 && FindDiscSessionVolume(device, uint32_t(session), volume);
  if (found) {
    TDriveSource source(device);
    ImportTree(cd, source, volume, dest);
  }
  cd.ComponentStatus = stIdle;
  return found ? session : -1;
}

bool ImportImageFile(TCDFiles& cd, const std::u16string& fileName, std::u16string_view DestPath) {
  std::unique_ptr<platform::File> ISOFileStream = platform::OpenFile(fileName, platform::FileMode::ReadExisting);
  if (!ISOFileStream) return false;
  cd.ComponentStatus = stImportingSession;
  pDirEntry dest = Destination(cd, DestPath);
  TImageFileSource source(*ISOFileStream);
  TSessionVolume volume;
  if (FindSessionVolume(source, kFirstDescriptor, kImageDescriptorBlocks, volume)) ImportTree(cd, source, volume, dest);
  ISOFileStream->Close();
  cd.ComponentStatus = stIdle;
  return true;
}

std::u16string ReadVolumeLabelOfDisc(TSCSIDevice& device, uint8_t SessionNo) {
  int32_t session = SessionNo ? SessionNo : SessionsOnDisc(device);
  TSessionVolume volume;
  if (session <= 0 || !FindDiscSessionVolume(device, uint32_t(session), volume)) return {};
  return VolumeLabelOf(volume);
}

}  // namespace kel
