// Commands allocate nothing: on the virtual recorder and on the SG_IO path, once a drive is
// selected, a command moves its request block on the stack and its data in the caller's buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "drive/SCSILib.h"
#include "drive/transports/SGIO.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Every form of the global operators is replaced, so that each allocation is counted and every
// release goes to the function matching its allocation (a sanitizer's own forms never meet ours).
namespace {

void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  if (g_counting) ++g_allocations;
  size = size ? size : 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
#ifdef _WIN32
  return _aligned_malloc(size, alignment);
#else
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}

void Release(void* p, std::size_t alignment) noexcept {
#ifdef _WIN32
  if (alignment > alignof(std::max_align_t)) return _aligned_free(p);
#endif
  std::free(p);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n, kPlain); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n, kPlain); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return AllocateOrThrow(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateOrThrow(n, std::size_t(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Allocate(n, std::size_t(a)); }

void operator delete(void* p) noexcept { Release(p, kPlain); }
void operator delete[](void* p) noexcept { Release(p, kPlain); }
void operator delete(void* p, std::size_t) noexcept { Release(p, kPlain); }
void operator delete[](void* p, std::size_t) noexcept { Release(p, kPlain); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, kPlain); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, kPlain); }
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, std::size_t(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, std::size_t(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { Release(p, std::size_t(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { Release(p, std::size_t(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { Release(p, std::size_t(a)); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { Release(p, std::size_t(a)); }

namespace kel::test {
namespace {

int* volatile counted = nullptr;
struct alignas(64) Wide64 {
  char bytes[64];
};
Wide64* volatile countedAligned = nullptr;

long AllocationsOf(const std::function<void()>& work) {
  g_allocations = 0;
  g_counting = true;
  work();
  g_counting = false;
  return g_allocations;
}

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
