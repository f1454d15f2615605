#include "partitions.h"

#include "heap.h"
#include "platform.h"
#include "results.h"

namespace kd {

namespace {

constexpr uint8_t kTypeNtfs = 0x07;
constexpr uint8_t kTypeExtended = 0x05;
constexpr uint8_t kTypeExtendedLba = 0x0F;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kTableFromEnd = 66;
const char kNtfsOem[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};

DiskRef DiskOf(const VolumeRecord* v) {
  return DiskRef{v->biosDrive, v->usbAddress, v->usb, v->sectorSize};
}

bool IsNtfsBootSector(const uint8_t* sector) { return SameBytes(sector + 3, kNtfsOem, 8); }

void WarnRefused(const DiskRef& disk) {
  if (disk.usb)
    Print("Warning: NTFS partition on %X has cluster size greater then 4Kb and currently not supported\n",
          unsigned(disk.usbAddress));
  else
    Print("Warning: NTFS partition on %X:%X has cluster size greater then 4Kb and currently not supported\n",
          unsigned(disk.biosDrive), unsigned(VolumeCount));
}

// Takes the NTFS boot sector of a partition into the volume list.
void TakeVolume(const DiskRef& disk, const uint8_t* boot, uint64_t partitionStart) {
  uint32_t clusterBytes = uint32_t(disk.sectorSize) * boot[0x0D];
  if (Log2Exact(boot[0x0D]) < 0 || clusterBytes > kMaxClusterBytes) {
    WarnRefused(disk);
    return;
  }
  VolumeRecord* v = AddVolume(boot, disk.sectorSize, partitionStart);
  if (!v) {
    Print("Warning: NTFS partition on %X:%X has a record size that is not supported\n",
          unsigned(disk.usb ? disk.usbAddress : disk.biosDrive), unsigned(VolumeCount));
    return;
  }
  v->biosDrive = disk.usb ? 0 : disk.biosDrive;
  v->usbAddress = disk.usb ? disk.usbAddress : 0;
  v->usb = disk.usb;
}

// The walk over primary tables and extended chains, resuming the primary
// table after each chain.
struct Walk {
  const DiskRef& disk;
  uint8_t* sector;
  uint64_t tableLba = 0;
  uint64_t extendedBase = 0;
  uint32_t resume = 0;
  // Tables entered so far, the disk's own first: a chain that returns to
  // one of them loops, and the walk goes on after the chain instead.
  uint64_t visited[kMaxPartitionTables] = {0};
  uint32_t tables = 1;
  bool inChain = false;
  bool seen = false;

  bool Read(uint64_t lba) { return ReadSectors(disk, lba, 1, sector) == kOk; }
  const uint8_t* Entry(uint32_t i) const {
    return sector + disk.sectorSize - kTableFromEnd + kEntryBytes * i;
  }
  bool Visited(uint64_t lba) const {
    for (uint32_t t = 0; t < tables; ++t)
      if (visited[t] == lba) return true;
    return false;
  }
  // Enters a table not seen before: false when it loops back, when too
  // many tables were entered, or when it cannot be read.
  enum Entered { kEntered, kLoops, kFailed };
  Entered EnterTable(uint64_t lba) {
    if (Visited(lba) || tables == kMaxPartitionTables) return kLoops;
    visited[tables++] = lba;
    tableLba = lba;
    return Read(lba) ? kEntered : kFailed;
  }
  // Back to the primary table after a chain: false when nothing is left.
  bool Resume(uint32_t* i) {
    inChain = false;
    if (resume == 0 || resume >= 4) return false;
    *i = resume++;
    tableLba = 0;
    return Read(0);
  }
  void Run();
};

void Walk::Run() {
  uint32_t i = 0;
  while (i < 4) {
    uint8_t type = Entry(i)[4];
    uint64_t start = Le32(Entry(i) + 8);
    if (type == 0 && seen) {
      if (inChain && i == 0 && Entry(1)[4] != 0) {
        i = 1;
        continue;
      }
      if (!Resume(&i)) return;
      continue;
    }
    if (type != 0) seen = true;
    if (type == kTypeExtended || type == kTypeExtendedLba) {
      if (resume == 0) resume = i + 1;
      inChain = true;
      uint64_t next = extendedBase + start;
      if (extendedBase == 0) next = extendedBase = tableLba + start;
      Entered e = EnterTable(next);
      if (e == kFailed || (e == kLoops && !Resume(&i))) return;
      if (e == kEntered) i = 0;
      continue;
    }
    uint64_t lba = tableLba + start;
    if (!Read(lba)) return;
    if (type != 0 && Le32(sector) == 0) {
      Entered e = EnterTable(lba);
      if (e == kFailed) return;
      if (e == kEntered) {
        i = 0;
        continue;
      }
      if (!Read(tableLba)) return;
      ++i;
      continue;
    }
    if (type == kTypeNtfs && IsNtfsBootSector(sector)) TakeVolume(disk, sector, lba);
    if (!Read(tableLba)) return;
    ++i;
  }
}

}  // namespace

int ReadSectors(const DiskRef& disk, uint64_t lba, uint32_t count, void* buffer) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (disk.usb) {
    for (uint32_t i = 0; i < count; ++i)
      if (!gPlatform.readUsbBlock ||
          gPlatform.readUsbBlock(disk.usbAddress, uint32_t(lba + i), out + i * kUsbSectorBytes) != 0)
        return kReadFailed;
    return kOk;
  }
  // The disk address packet counts sectors in 16 bits.
  while (count) {
    uint16_t part = count > 0x7F ? 0x7F : uint16_t(count);
    if (!gPlatform.readBiosSectors || gPlatform.readBiosSectors(disk.biosDrive, lba, part, out) != 0)
      return kReadFailed;
    lba += part;
    count -= part;
    out += uint32_t(part) * disk.sectorSize;
  }
  return kOk;
}

int ReadClusters(uint64_t cluster, void* buffer, uint32_t count, const VolumeRecord* v) {
  int shift = Log2Exact(v->clusterSize / v->sectorSize);
  if (shift < 0 || cluster >> (63 - shift) != 0) return kReadFailed;
  uint64_t lba = v->partitionStart + (cluster << shift);
  return ReadSectors(DiskOf(v), lba, count << shift, buffer);
}

int WalkDisk(const DiskRef& disk) {
  uint8_t* sector = static_cast<uint8_t*>(HeapAlloc(disk.sectorSize));
  if (!sector) return kAccessDenied;
  int result = kAccessDenied;
  if (ReadSectors(disk, 0, 1, sector) == kOk) {
    result = kOk;
    // A device formatted without a partition table (common on USB sticks)
    // carries the boot sector itself at LBA 0.
    if (IsNtfsBootSector(sector)) TakeVolume(disk, sector, 0);
    else Walk{disk, sector}.Run();
  }
  HeapFree(sector);
  return result;
}

uint16_t ScanBiosDisks() {
  for (unsigned drive = kFirstBiosDrive; drive <= kLastBiosDrive; ++drive) {
    uint16_t sectorSize = 0;
    if (!gPlatform.probeBiosDisk || gPlatform.probeBiosDisk(uint8_t(drive), &sectorSize) != 0) continue;
    // Sector sizes outside 512..4096 would misplace the partition table.
    if (Log2Exact(sectorSize) < 9 || sectorSize > 4096) continue;
    WalkDisk(DiskRef{uint8_t(drive), 0, 0, sectorSize});
  }
  return VolumeCount;
}

}  // namespace kd
