// Commands allocate nothing: on the virtual recorder and on the SG_IO path, once a drive is
// selected, a command moves its request block on the stack and its data in the caller's buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "AllocationCount.h"
#include "drive/SCSILib.h"
#include "drive/transports/SGIO.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// A compiler may drop a new and delete pair whose pointer is not otherwise used. Storing the
// pointer in a volatile object keeps the allocation, and so the count of 1.
int* volatile counted = nullptr;
// An alignment of 64 is above that of std::max_align_t on common platforms, so new and delete of
// this type pick the std::align_val_t forms.
struct alignas(64) Wide64 {
  char bytes[64];
};
Wide64* volatile countedAligned = nullptr;

TEST(CommandAllocation, VirtualRecorderCommandsAllocateNothing) {
  // The counter counts every form.
  EXPECT_EQ(AllocationsOf([] { counted = new int(1); }), 1);
  delete counted;
  EXPECT_EQ(AllocationsOf([] { counted = new (std::nothrow) int[3]; }), 1);
  delete[] counted;
  EXPECT_EQ(AllocationsOf([] { countedAligned = new Wide64; }), 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(countedAligned) % 64, 0u);
  delete countedAligned;
  std::string why;
  auto recorder = TVirtualRecorder::Open(TVirtualKind::DVDPLUSR, TempDir("alloc") + "/disc.img", why);
  ASSERT_TRUE(recorder) << why;
  ListHost host;
  host.drives.push_back({"virtual:test", 5, recorder});
  auto d = std::make_unique<TSCSIDevice>();
  d->Host = &host;
  ASSERT_TRUE(EnumerateDevices(*d, false, "", ""));
  ASSERT_TRUE(SelectDevice(*d, 0));
  d->CloseFH = true;
  std::vector<uint8_t> buffer(65536, 7);
  ASSERT_TRUE(SetWriteParameters(*d, false, false, mtDVDPLUSR, true));
  ASSERT_TRUE(Write10(*d, 0, 32, buffer.data(), 65536));  // opens the track
  ASSERT_TRUE(Read10(*d, 0, 32, buffer.data()));          // asks the drive's speeds, once a selection
  long n = AllocationsOf([&] {
    for (uint32_t i = 1; i < 100; ++i) {
      Write10(*d, i * 32, 32, buffer.data(), 65536);
      Read10(*d, (i - 1) * 32, 32, buffer.data());
      TestUnitReady(*d);
      ReadTrackInformation(*d, 1);
    }
  });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(Read10(*d, 99 * 32, 32, buffer.data()));
}

#ifdef __linux__
TEST(CommandAllocation, SGIOCommandsAllocateNothingAndReportTheSystemError) {
  uint32_t error = 0;
  std::string why;
  auto transport = OpenSGIO("/dev/null", 0, error, why);
  ASSERT_TRUE(transport) << why;
  ListHost host;
  host.drives.push_back({"/dev/null", 5, transport});
  auto d = std::make_unique<TSCSIDevice>();
  d->Host = &host;
  ASSERT_TRUE(EnumerateDevices(*d, false, "", ""));
  EXPECT_FALSE(SelectDevice(*d, 0));  // /dev/null takes no SCSI commands
  d->HaID = d->Target = d->Lun = 0;
  d->Transport = transport;
  d->CloseFH = true;
  uint8_t block[2048];
  long n = AllocationsOf([&] {
    for (int i = 0; i < 50; ++i) {
      TestUnitReady(*d);
      Read10(*d, 0, 1, block);
    }
  });
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(TestUnitReady(*d));
  EXPECT_EQ(d->LastWinError, 25u);  // not a SCSI device: ENOTTY
  EXPECT_FALSE(OpenSGIO("/nonexistent/sr9", 0, error, why));
  EXPECT_EQ(error, 2u);
}
#endif

}  // namespace
}  // namespace kel::test
