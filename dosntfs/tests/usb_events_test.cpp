// USB attach and detach reports, carried out at the next safe point.
#include <gtest/gtest.h>

#include "core/drive_letters.h"
#include "core/pools.h"
#include "core/results.h"
#include "core/usb_events.h"
#include "core/volume_list.h"
#include "support.h"

namespace {

using kdtest::Driver;
using kdtest::FixturePath;

// Starts the core with one BIOS volume as C: and leaves a USB image attached to the host but not
// yet reported, so each test decides when the driver hears of it.
class UsbEvents : public testing::Test {
 protected:
  void SetUp() override {
    // A BIOS disk at installation; the USB device is attached later.
    kdhost::ResetImageDisks();
    std::string error;
    ASSERT_TRUE(kdhost::AttachImage(FixturePath("c1024.img"), kdhost::DiskKind::kBios, 0, &error));
    // Start comes between the two attachments. With the USB image attached earlier, it would
    // already be there at installation and the attach event would have nothing to add.
    session.Start();
    ASSERT_TRUE(kdhost::AttachImage(FixturePath("c2048.img"), kdhost::DiskKind::kUsb, 0, &error));
  }
  // Any redirector call is a safe point; disk space is the cheapest.
  void Poke() {
    kd::RedirectorRegs regs{};
    session.DiskSpace('C', &regs);
  }
  kdhost::HostSession session;
};

TEST_F(UsbEvents, AttachIsScannedAtTheNextRequestNotInTheCallback) {
  kd::UsbEvent(1, kd::kUsbAttached);
  EXPECT_EQ(kd::VolumeCount, 1) << "the callback itself scans nothing";
  EXPECT_FALSE(kd::IsOwnDrive('D'));
  Poke();
  EXPECT_EQ(kd::VolumeCount, 2);
  EXPECT_EQ(kd::UsbDeviceCount, 1);
  EXPECT_TRUE(kd::IsOwnDrive('D'));
  kdhost::FoundEntry e;
  EXPECT_EQ(session.FindFirst("D:\\README.TXT", 0x16, &e), 0);
}

TEST_F(UsbEvents, DetachedVolumesGoOffline) {
  kd::UsbEvent(1, kd::kUsbAttached);
  Poke();
  kdhost::Sft sft;
  ASSERT_EQ(session.Open("D:\\ODD.BIN", &sft), 0);
  kd::UsbEvent(1, kd::kUsbDetached);
  // The unknown code is sent before the safe point, so it is pending together with the detach and
  // must not disturb its result.
  kd::UsbEvent(1, 7);  // not an event the driver knows
  Poke();
  EXPECT_EQ(kd::UsbDeviceCount, 0);
  kdhost::FoundEntry e;
  // The letter D: stays known after the detach: searches, directory changes and reads answer
  // kVolumeBusy.
  EXPECT_EQ(session.FindFirst("D:\\????????.???", 0x16, &e), kd::kVolumeBusy);
  EXPECT_EQ(session.ChangeDirectory("D:\\SUB"), kd::kVolumeBusy);
  std::vector<uint8_t> buffer(100);
  uint16_t got = 0;
  EXPECT_EQ(session.Read(&sft, 100, buffer.data(), &got), kd::kVolumeBusy);
  EXPECT_EQ(session.Close(&sft), 0) << "a file of a vanished device can still be closed";
  EXPECT_EQ(session.FindFirst("C:\\README.TXT", 0x16, &e), 0) << "other volumes keep working";
  // A second detach for a device already gone.
  kd::UsbEvent(1, kd::kUsbDetached);
  Poke();
  EXPECT_EQ(kd::UsbDeviceCount, 0) << "the count does not go below zero";
}

// The shared buffers are sized at start for 1024-byte clusters. The scan that brings in a
// 4096-byte volume has to enlarge them, and afterwards both volumes must still read correctly
// through them.
TEST(UsbPools, ALaterVolumeWithLargerClustersEnlargesThePools) {
  kdhost::ResetImageDisks();
  std::string error;
  ASSERT_TRUE(kdhost::AttachImage(FixturePath("c1024.img"), kdhost::DiskKind::kBios, 0, &error));
  kdhost::HostSession session;
  session.Start();
  ASSERT_EQ(kd::ClusterBuffer->size, 1024u);
  ASSERT_TRUE(kdhost::AttachImage(FixturePath("c4096.img"), kdhost::DiskKind::kUsb, 0, &error));
  kd::UsbEvent(1, kd::kUsbAttached);
  kd::RedirectorRegs regs{};
  session.DiskSpace('C', &regs);
  EXPECT_EQ(kd::ClusterBuffer->size, 4096u);
  EXPECT_EQ(kd::MftBuffer->size, 4096u);
  // Compressed files are read on both volumes, so the old volume with its smaller clusters is
  // checked against the enlarged buffers too.
  for (char letter : {'C', 'D'}) {
    kdhost::Sft sft;
    ASSERT_EQ(session.Open(std::string(1, letter) + ":\\COMP\\COMP.BIN", &sft), 0) << letter;
    // 0xF000 bytes fit the 16-bit read count. The loop ends at a zero count or an error, and an
    // early error shows up below as missing bytes.
    std::vector<uint8_t> got(0xF000), whole;
    uint16_t n = 0;
    while (session.Read(&sft, uint16_t(got.size()), got.data(), &n) == 0 && n) whole.insert(whole.end(), got.begin(), got.begin() + n);
    session.Close(&sft);
    EXPECT_TRUE(whole == kdtest::NtfsCat(FixturePath(letter == 'C' ? "c1024.img" : "c4096.img"), "/COMP/COMP.BIN")) << letter;
  }
}

TEST_F(UsbEvents, ReportsBeyondTheFreeSlotsAreDropped) {
  // Nothing drains the reports between these calls, so of the 20 only kUsbEventSlots are left for
  // Poke. Each kept report still counts as a device, although device 9 yields no volume.
  for (int i = 0; i < 20; ++i) kd::UsbEvent(9, kd::kUsbAttached);  // no such device
  Poke();
  EXPECT_EQ(kd::UsbDeviceCount, int(kd::kUsbEventSlots));
  EXPECT_EQ(kd::VolumeCount, 1);
}

}  // namespace
