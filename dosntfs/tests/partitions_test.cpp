// Discovery of NTFS partitions and their drive letters.
#include <gtest/gtest.h>

#include "core/drive_letters.h"
#include "core/driver_state.h"
#include "core/partitions.h"
#include "core/platform.h"
#include "support.h"

namespace {

using kdtest::Driver;
using kdtest::FixturePath;
using kdtest::TempDisk;

// What a test expects of one volume record, copied out so that a whole list can be written as a
// literal.
struct Found {
  char letter;
  uint8_t index;
  uint64_t start;
  uint16_t cluster;
  std::string label;
};

std::vector<Found> Volumes() {
  std::vector<Found> out;
  // The last record of the list has no successor and is not a volume, so the walk stops in front
  // of it.
  for (kd::VolumeRecord* v = kd::VolumeList; v && v->next; v = v->next)
    out.push_back({char(v->driveLetter), v->volumeIndex, v->partitionStart, v->clusterSize, v->label});
  return out;
}

void ExpectVolumes(const std::vector<Found>& want) {
  std::vector<Found> got = Volumes();
  // A wrong count ends the check here; the loop below would otherwise index past the end of the
  // shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].letter, want[i].letter) << i;
    EXPECT_EQ(got[i].index, want[i].index) << i;
    EXPECT_EQ(got[i].start, want[i].start) << i;
    EXPECT_EQ(got[i].cluster, want[i].cluster) << i;
    EXPECT_EQ(got[i].label, want[i].label) << i;
  }
}

TEST(Partitions, PrimaryLogicalAndTrailingPrimaryInTableOrder) {
  // The layout of mbr.img in make_fixtures.sh; its third entry is type 07
  // but not NTFS and is passed over without a word.
  Driver d(FixturePath("mbr.img"));
  ExpectVolumes({{'C', 0, 2048, 4096, "PRIMARY"}, {'D', 1, 53248, 2048, "LOGICAL"}, {'E', 2, 120832, 1024, "LAST"}});
  EXPECT_EQ(Driver::messages, "Partition C:\\ installed\nPartition D:\\ installed\nPartition E:\\ installed\n");
}

TEST(Partitions, BareVolumesAndFourKilobyteSectors) {
  // A volume without a partition table starts at sector 0. The driver state is global, so after
  // the second Driver is built the list holds that disk's volume alone.
  Driver bare(FixturePath("c1024.img"));
  ExpectVolumes({{'C', 0, 0, 1024, "CLUSTER1024"}});
  // Entries 66 bytes before the end of a 4096-byte sector 0; 4096-byte
  // MFT records on a 4096-byte-sector disk.
  Driver big(FixturePath("sector4k.img"));
  ExpectVolumes({{'C', 0, 256, 4096, "FOURK"}});
  EXPECT_EQ(kd::VolumeList->sectorSize, 4096);
  EXPECT_EQ(kd::VolumeList->mftRecordBytes, 4096);
  EXPECT_EQ(big.List("C:\\README.TXT").size(), 1u);
}

TEST(Partitions, LargeClustersAreRefusedWithTheWarning) {
  Driver d(FixturePath("mixed.img"));
  ExpectVolumes({{'C', 0, 67584, 4096, "AFTERBIG"}});
  // The text is compared letter by letter, with its spelling, as a user of the driver sees it.
  EXPECT_NE(Driver::messages.find(
                "Warning: NTFS partition on 80:0 has cluster size greater then 4Kb and currently not supported\n"),
            std::string::npos)
      << Driver::messages;
  Driver bare(FixturePath("c8192.img"));
  EXPECT_TRUE(Volumes().empty());
}

TEST(Partitions, UnusableSectorsPerClusterAreRefused) {
  // The byte at 0x0D of the boot sector gives the sectors per cluster. 3 is no power of two and 0
  // is no size at all; values the driver cannot use are reported with the same warning as large
  // clusters.
  for (uint8_t spc : {uint8_t(3), uint8_t(0), uint8_t(0xF4)}) {
    TempDisk disk(16 << 20);
    disk.CopyFrom(FixturePath("small.img"), 0);
    disk.Patch(0x0D, {spc});
    Driver d(disk.path());
    EXPECT_TRUE(Volumes().empty()) << int(spc);
    EXPECT_NE(Driver::messages.find("cluster size greater then 4Kb"), std::string::npos) << int(spc);
  }
}

TEST(Partitions, ExtendedChainsThatLoopEnd) {
  struct Case { const char* what; std::vector<std::pair<uint64_t, std::vector<TempDisk::Entry>>> tables; };
  // Each table is a sector number with its entries as type, start and size. A link inside the
  // chain counts from the start of the extended partition, here sector 1: start 0 leads back to
  // sector 1 and start 1 leads to sector 2. No sector holds a file system, so the test passes once
  // the scan returns with an empty list.
  const Case cases[] = {
      {"an EBR naming itself", {{0, {{0x05, 1, 100}}}, {1, {{0x00, 0, 0}, {0x05, 0, 100}}}}},
      {"two EBRs naming each other", {{0, {{0x0F, 1, 100}}}, {1, {{0x00, 0, 0}, {0x05, 1, 50}}}, {2, {{0x00, 0, 0}, {0x05, 0, 50}}}}},
      {"a table whose first entry is again the disk's start", {{0, {{0x07, 0, 100}, {0x05, 0, 100}}}}},
  };
  for (const Case& c : cases) {
    TempDisk disk(1 << 20);
    for (auto& [lba, entries] : c.tables) disk.Table(lba, 512, entries);
    Driver d(disk.path());
    EXPECT_TRUE(Volumes().empty()) << c.what;
  }
}

// A chain that returns to a table it entered before ends there: the
// volumes found on the way stay, each once, and so does the primary one.
TEST(Partitions, LoopingChainKeepsWhatWasFound) {
  TempDisk disk(40 << 20);
  // The primary volume lies at 2048 and the extended partition at 36864.
  disk.Table(0, 512, {{0x07, 2048, 32768}, {0x05, 36864, 36864}});
  // The logical volume's start counts from this table: 36864 + 2048 = 38912. The link with start 0
  // names this very table again, which closes the loop.
  disk.Table(36864, 512, {{0x07, 2048, 32768}, {0x05, 0, 36864}});
  disk.CopyFrom(FixturePath("small.img"), 2048 * 512ull);
  disk.CopyFrom(FixturePath("small.img"), (36864 + 2048) * 512ull);
  Driver d(disk.path());
  std::vector<Found> got = Volumes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 2048u);
  EXPECT_EQ(got[1].start, 36864u + 2048u);
  EXPECT_EQ(got[1].letter, 'D');
}

struct Probe {
  // A nonzero answer means there is no such disk, so the scan has to go on past 0x80 to find 0x81.
  static int Only81(uint8_t drive, uint16_t* sectorSize) {
    if (drive != 0x81) return 1;
    *sectorSize = 512;
    return 0;
  }
  // The probe succeeds here, so only the check of the sector size can turn the disks away.
  static int Odd(uint8_t drive, uint16_t* sectorSize) {
    *sectorSize = drive == 0x80 ? 520 : 8192;
    return 0;
  }
};

TEST(Partitions, DisksFailingTheBiosChecksAreSkipped) {
  // Built without Driver, because the probe must be replaced between resetting the state and
  // scanning.
  kdhost::ResetImageDisks();
  std::string error;
  ASSERT_TRUE(kdhost::AttachImage(FixturePath("c1024.img"), kdhost::DiskKind::kBios, 0, &error));
  ASSERT_TRUE(kdhost::AttachImage(FixturePath("c2048.img"), kdhost::DiskKind::kBios, 0, &error));
  kd::ResetDriverState();
  kd::gPlatform.probeBiosDisk = Probe::Only81;
  // Two images are attached but one is found; its cluster size of 2048 shows that it is the
  // second.
  EXPECT_EQ(kd::ScanBiosDisks(), 1);
  EXPECT_EQ(kd::VolumeList->clusterSize, 2048);
  kd::ResetDriverState();
  kd::gPlatform.probeBiosDisk = Probe::Odd;
  EXPECT_EQ(kd::ScanBiosDisks(), 0);
}

// Gives the scan a drive table of the test's own, so that which entries get written can be checked
// byte by byte.
class Letters : public testing::Test {
 protected:
  // Bit i of the mask marks drive A + i as physical. A block device count of 3 stands for A: to
  // C:, and a last drive of 26 allows letters up to Z:.
  void Start(uint8_t blockDevices, uint8_t lastDrive, uint16_t physicalMask) {
    kdhost::ResetImageDisks();
    std::string error;
    ASSERT_TRUE(kdhost::AttachImage(FixturePath("mbr.img"), kdhost::DiskKind::kBios, 0, &error));
    kd::ResetDriverState();
    // Filling with 0xCC makes a stray write visible; the loop below then sets nothing but the
    // flags of each entry.
    cds.assign(kd::kDriveCount * kd::cds::kEntryBytes, 0xCC);
    for (uint32_t i = 0; i < kd::kDriveCount; ++i)
      kd::Put16(Entry(i) + kd::cds::kFlags, (physicalMask >> i) & 1 ? kd::cds::kPhysical : 0);
    kd::UseNearCdsArray(cds.data(), blockDevices, lastDrive);
    // The scan runs as an argument, so the volumes are in the list before letters are given out.
    placed = kd::AssignDriveLetters(0, kd::ScanBiosDisks(), kd::kStopBeforeZ);
  }
  uint8_t* Entry(uint32_t i) { return cds.data() + i * kd::cds::kEntryBytes; }
  std::string Letters_() {
    std::string s;
    // A volume that got no letter stays in the list with a zero, shown as "-".
    for (kd::VolumeRecord* v = kd::VolumeList; v && v->next; v = v->next) s += v->driveLetter ? char(v->driveLetter) : '-';
    return s;
  }
  std::vector<uint8_t> cds;
  uint16_t placed = 0;
};

TEST_F(Letters, FreeEntriesAfterTheBlockDevices) {
  Start(3, 26, 0b111);
  EXPECT_EQ(Letters_(), "DEF");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Entry(3))), "D:\\");
  EXPECT_EQ(kd::Le16(Entry(3) + kd::cds::kFlags), kd::cds::kRedirected);
  EXPECT_TRUE(kd::IsOwnDrive('D'));
  EXPECT_FALSE(kd::IsOwnDrive('C'));
  // With two block devices the search starts at C:, which is free. Bit 3 blocks D:, so the next
  // volumes move on to E: and F:.
  Start(2, 26, 0b1011);  // D: is a physical drive
  EXPECT_EQ(Letters_(), "CEF");
}

TEST_F(Letters, EntriesBeyondLastDriveAreNeverWritten) {
  // Four entries with two taken leave C: and D: for three volumes. The third goes without, and the
  // entries behind D: must keep their fill.
  Start(2, 4, 0b11);
  EXPECT_EQ(placed, 2);
  EXPECT_EQ(Letters_(), "CD-");
  for (uint32_t i = 4; i < kd::kDriveCount; ++i) EXPECT_EQ(Entry(i)[0], 0xCC) << i;
  EXPECT_EQ(kd::DriveTable[4], 0);
}

TEST_F(Letters, BiosVolumesNeverGetZ) {
  // 24 devices leave only Y: and Z:, and Z: is held back, so two of the three volumes stay without
  // a letter.
  Start(24, 26, 0);
  EXPECT_EQ(Letters_(), "Y--");
  EXPECT_EQ(Entry(25)[0], 0xCC);
}

TEST(Partitions, UsbDevicesAreReadBlockByBlock) {
  // The same image and expectations as for a BIOS disk: the way the sectors are read must not
  // change what is found.
  Driver d(FixturePath("mbr.img"), kdhost::DiskKind::kUsb);
  ExpectVolumes({{'C', 0, 2048, 4096, "PRIMARY"}, {'D', 1, 53248, 2048, "LOGICAL"}, {'E', 2, 120832, 1024, "LAST"}});
  for (kd::VolumeRecord* v = kd::VolumeList; v && v->next; v = v->next) {
    EXPECT_EQ(v->usb, 1);
    EXPECT_EQ(v->usbAddress, 1);
    EXPECT_EQ(v->biosDrive, 0);
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(d.Type("E:\\README.TXT", &bytes));
  // The oracle tool needs a file that begins with the volume, so the partition is copied out
  // first; the test has to delete the copy itself.
  std::string oracle = kdtest::ExtractPartition(FixturePath("mbr.img"), 120832, 512);
  EXPECT_TRUE(bytes == kdtest::NtfsCat(oracle, "/README.TXT"));
  std::remove(oracle.c_str());
}

}  // namespace
