// The redirector handlers driven with SDA, SFT and find-block memory as DOS
// fills it.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "core/file_data.h"
#include "core/heap.h"
#include "core/open_files.h"
#include "core/platform.h"
#include "core/pools.h"
#include "core/results.h"
#include "support.h"

namespace {

using kdhost::FoundEntry;
using kdhost::Sft;
using kdtest::Driver;
using kdtest::FixturePath;

// Mounts the 4096-byte-cluster image anew for each test, so open files, the busy flag and find
// state never carry over.
class Redirector : public testing::Test {
 protected:
  void SetUp() override { d = std::make_unique<Driver>(FixturePath("c4096.img")); }
  FoundEntry Find(const std::string& name) {
    for (auto& e : d->List("C:\\????????.???"))
      if (e.name == name) return e;
    // ADD_FAILURE records the miss without ending the test; the empty entry lets the caller go on
    // to its own checks.
    ADD_FAILURE() << name << " not listed";
    return {};
  }
  kd::VolumeRecord* Volume() { return kd::FindVolumeByLetter('C'); }
  std::unique_ptr<Driver> d;
};

// The modification times ntfs_fixture.c gives these files.
TEST_F(Redirector, DirListsShortNamesReadOnlyAndDosTimes) {
  struct Case { const char* name; int64_t unixTime; uint8_t attributes; };
  const Case cases[] = {
      {"README.TXT", 1600000000, 0x21}, {"LONGFI~1.TXT", 1234567890, 0x21}, {"ODD.BIN", 1111111111, 0x21},
      {"HIDDEN.SYS", 1600000000, 0x27},
  };
  for (const Case& c : cases) {
    FoundEntry e = Find(c.name);
    time_t t = time_t(c.unixTime);
    struct tm g;
    gmtime_r(&t, &g);
    char want[64];
    // DOS keeps seconds in steps of two, so the expected text rounds down: 1111111111 is 01:58:31
    // and must be listed as 01:58:30.
    std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d", g.tm_year + 1900, g.tm_mon + 1, g.tm_mday,
                  g.tm_hour, g.tm_min, g.tm_sec / 2 * 2);
    EXPECT_EQ(kdhost::FormatDosDateTime(e.date, e.time), want) << c.name;
    EXPECT_EQ(e.attributes, c.attributes) << c.name;
  }
  // 0x31 is directory 0x10, archive 0x20 and read-only 0x01 together.
  EXPECT_EQ(Find("SUB").attributes, 0x31);
  // This time and the next lie outside what DOS can store and come back as its first and last
  // moment.
  EXPECT_EQ(kdhost::FormatDosDateTime(Find("OLD.TXT").date, Find("OLD.TXT").time), "1980-01-01 00:00:00");
  EXPECT_EQ(kdhost::FormatDosDateTime(Find("FUTURE.TXT").date, Find("FUTURE.TXT").time), "2107-12-31 23:59:58");
  std::set<std::string> names;
  for (auto& e : d->List("C:\\????????.???")) names.insert(e.name);
  EXPECT_EQ(names.count("."), 0u);
  EXPECT_EQ(names.count("POSIX ON.BIN"), 0u);
  // "*" must select the same files as the "?" form that DOS itself passes on.
  EXPECT_EQ(d->List("C:\\*.TXT").size(), d->List("C:\\????????.TXT").size());
  EXPECT_GE(d->List("C:\\*.TXT").size(), 4u);
}

TEST_F(Redirector, LabelSearchAndLargeSizes) {
  // Attribute 0x08 asks for the volume label, which comes back as the first entry.
  auto label = d->List("C:\\????????.???", 0x08);
  ASSERT_FALSE(label.empty());
  EXPECT_EQ(label[0].name, "CLUSTER4");  // no "." in the label: its first 8 characters
  EXPECT_EQ(label[0].attributes, 0x09);
  // DOS has 32 bits for a size, so a larger one is reported as the greatest value. The search, the
  // open file and the attribute request must agree on it.
  EXPECT_EQ(Find("HUGE.BIN").size, 0xFFFFFFFFu);
  Sft sft;
  ASSERT_EQ(d->session.Open("C:\\HUGE.BIN", &sft), 0);
  EXPECT_EQ(kd::Le32(sft.data() + kd::sft::kSize), 0xFFFFFFFFu);
  kd::RedirectorRegs regs{};
  ASSERT_EQ(d->session.GetAttributes("C:\\HUGE.BIN", &regs), 0);
  EXPECT_EQ(regs.bx, 0xFFFF);
  EXPECT_EQ(regs.di, 0xFFFF);
  // Beyond 4 GB only the core reaches: the 100 bytes written at 4 GB + 10
  // are SPARSE.BIN's first 100, around them the hole reads as zeros.
  std::vector<uint8_t> sparse;
  ASSERT_TRUE(d->Type("C:\\SPARSE.BIN", &sparse));
  kd::OpenFileEntry* e = kd::FindOpenFile(sft[kd::sft::kHandle]);
  // Reading starts 5 bytes before the data at 4 GB + 10, so the 110 bytes are 5 zeros, 100 bytes
  // of data and 5 zeros again.
  uint64_t position = (4ull << 30) + 5;
  uint8_t got[110];
  uint32_t delivered = 0;
  // This bypasses the handlers, which otherwise take and release the volume around a read, so the
  // test has to do both.
  ASSERT_EQ(kd::AcquireVolume(Volume()), kd::kOk);
  ASSERT_EQ(kd::ReadFileData(e->reference, &position, 110, 5ull << 30, got, Volume(), &delivered), kd::kOk);
  kd::ReleaseVolume(Volume());
  EXPECT_EQ(delivered, 110u);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 5), std::vector<uint8_t>(5, 0));
  EXPECT_TRUE(std::equal(got + 5, got + 105, sparse.begin()));
  EXPECT_EQ(std::vector<uint8_t>(got + 105, got + 110), std::vector<uint8_t>(5, 0));
}

TEST_F(Redirector, OpenRefusesDirectoriesAndMissingFiles) {
  Sft sft;
  // A directory is answered like a missing file, and so is a missing directory on the way.
  EXPECT_EQ(d->session.Open("C:\\SUB", &sft), kd::kFileNotFound);
  EXPECT_EQ(d->session.Open("C:\\NOSUCH.TXT", &sft), kd::kFileNotFound);
  EXPECT_EQ(d->session.Open("C:\\NODIR\\README.TXT", &sft), kd::kFileNotFound);
  EXPECT_EQ(d->session.Open("C:\\SUB\\INNER.BIN", &sft), 0);
  // 0x0020 is read access that denies writing to others. Bit 15 of the device word marks the file
  // as a remote one, which makes DOS send its requests to the redirector.
  EXPECT_EQ(kd::Le16(sft.data() + kd::sft::kOpenMode), 0x0020);
  EXPECT_EQ(kd::Le16(sft.data() + kd::sft::kDeviceInfo), 0x8000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sft.data() + kd::sft::kName), 11), "INNER   BIN");
  kd::RedirectorRegs regs{};
  // Empties the path in the SDA; without one the request cannot be matched to a drive and goes on
  // to the next handler.
  kd::Put16(d->session.sda.data() + kd::sda::kFirstName, 0);
  EXPECT_EQ(d->session.Call(kd::kExtendedOpen, sft.data(), nullptr, &regs), kd::kPassOn) << "no path: not ours";
  std::string path = "C:\\README.TXT";
  std::copy(path.begin(), path.end(), d->session.sda.begin() + kd::sda::kFirstName);
  EXPECT_EQ(d->session.Call(kd::kExtendedOpen, sft.data(), nullptr, &regs), 0);
  // 1 in CX tells DOS that an existing file was opened, not created or replaced.
  EXPECT_EQ(regs.cx, 1);
}

TEST_F(Redirector, DirectoryPathsLongerThan67CharactersEndTheSearch) {
  std::string dir = "C:";
  // Each level adds 9 characters: 2 + 8 * 9 = 74 is over the limit, and seven levels with 65 are
  // within it.
  for (int level = 1; level <= 8; ++level) dir += "\\LEVEL00" + std::to_string(level);
  ASSERT_GT(dir.size(), 67u);
  FoundEntry e;
  EXPECT_EQ(d->session.FindFirst(dir + "\\????????.???", 0x16, &e), kd::kNoMoreFiles);
  std::string shorter = dir.substr(0, dir.rfind('\\'));
  ASSERT_LE(shorter.size(), 67u);
  EXPECT_EQ(d->session.FindFirst(shorter + "\\????????.???", 0x16, &e), 0);
  EXPECT_EQ(e.name, "LEVEL008");
  std::vector<uint8_t> bytes;
  // The limit belongs to searches alone: a file in the same deep directory still opens and reads.
  EXPECT_TRUE(d->Type(dir + "\\DEEP.TXT", &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "deep file\n");
}

TEST_F(Redirector, TwoOpensShareOneEntryUntilTheLastClose) {
  Sft a, b;
  ASSERT_EQ(d->session.Open("C:\\ODD.BIN", &a), 0);
  ASSERT_EQ(d->session.Open("C:\\ODD.BIN", &b), 0);
  // Both SFTs carry the same handle, and the list below holds a single entry, so the second open
  // has joined the first.
  EXPECT_EQ(a[kd::sft::kHandle], b[kd::sft::kHandle]);
  ASSERT_NE(kd::OpenFileList, nullptr);
  EXPECT_EQ(kd::OpenFileList->next, nullptr);
  std::vector<uint8_t> buffer(100);
  uint16_t got = 0;
  ASSERT_EQ(d->session.Close(&a), 0);
  EXPECT_EQ(kd::Le16(a.data() + kd::sft::kReferenceCount), 0) << "close let DOS drop its reference";
  EXPECT_EQ(d->session.Read(&b, 100, buffer.data(), &got), 0) << "the other open still reads";
  EXPECT_EQ(got, 100);
  // A handle duplicated in DOS keeps its SFT, and so the entry.
  kd::Put16(b.data() + kd::sft::kReferenceCount, 2);
  // The count falls from 2 to 1 and the entry stays. Only the next close takes it to 0 and removes
  // it.
  ASSERT_EQ(d->session.Close(&b), 0);
  EXPECT_NE(kd::OpenFileList, nullptr);
  ASSERT_EQ(d->session.Close(&b), 0);
  EXPECT_EQ(kd::OpenFileList, nullptr);
  // The handle no longer names an entry, so the driver does not claim the request.
  EXPECT_EQ(d->session.Read(&b, 100, buffer.data(), &got), kd::kPassOn);
  EXPECT_EQ(d->session.Close(&b), kd::kPassOn);
}

TEST_F(Redirector, ReadingPastTheEndReturnsFewerBytesThenNone) {
  FoundEntry e = Find("ODD.BIN");
  Sft sft;
  ASSERT_EQ(d->session.Open("C:\\ODD.BIN", &sft), 0);
  // With 10 bytes left, a request for 1000 succeeds with 10 and moves the position to the end. The
  // next one succeeds with 0, which is how DOS sees the end of a file.
  kd::Put32(sft.data() + kd::sft::kPosition, e.size - 10);
  std::vector<uint8_t> buffer(1000);
  uint16_t got = 0;
  ASSERT_EQ(d->session.Read(&sft, 1000, buffer.data(), &got), 0);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(kd::Le32(sft.data() + kd::sft::kPosition), e.size);
  ASSERT_EQ(d->session.Read(&sft, 1000, buffer.data(), &got), 0);
  EXPECT_EQ(got, 0);
}

TEST_F(Redirector, SeekFromEndOnlyForTheDriversFiles) {
  FoundEntry e = Find("ODD.BIN");
  Sft sft;
  ASSERT_EQ(d->session.Open("C:\\ODD.BIN", &sft), 0);
  uint32_t position = 0;
  ASSERT_EQ(d->session.SeekFromEnd(&sft, 7, &position), 0);
  EXPECT_EQ(position, e.size - 7);
  EXPECT_EQ(kd::Le32(sft.data() + kd::sft::kPosition), e.size - 7);
  // A copy differing in one field shows that both are checked: first the drive letter, then a
  // handle for which no entry exists.
  Sft other = sft;
  kd::Put16(other.data() + kd::sft::kDriveLetter, 'A');
  EXPECT_EQ(d->session.SeekFromEnd(&other, 7, &position), kd::kPassOn);
  other = sft;
  other[kd::sft::kHandle] = 99;
  EXPECT_EQ(d->session.SeekFromEnd(&other, 7, &position), kd::kPassOn);
}

// Stands in for the sector read; any nonzero answer counts as a disk error.
int FailingRead(uint8_t, uint64_t, uint16_t, void*) { return 1; }

TEST_F(Redirector, AFailedDiskReadIsAnErrorAndKeepsThePosition) {
  Sft sft;
  ASSERT_EQ(d->session.Open("C:\\ODD.BIN", &sft), 0);
  kd::Put32(sft.data() + kd::sft::kPosition, 5000);
  // The real function must be put back before the last read, which proves that the file stays
  // usable after the error.
  auto saved = kd::gPlatform.readBiosSectors;
  kd::gPlatform.readBiosSectors = FailingRead;
  std::vector<uint8_t> buffer(1000);
  // Starts at 7 so that the 0 below can only come from the failed read.
  uint16_t got = 7;
  EXPECT_EQ(d->session.Read(&sft, 1000, buffer.data(), &got), kd::kDosReadFault);
  kd::gPlatform.readBiosSectors = saved;
  EXPECT_EQ(got, 0);
  EXPECT_EQ(kd::Le32(sft.data() + kd::sft::kPosition), 5000u);
  EXPECT_EQ(Volume()->busy, 0) << "the volume is released after the failure";
  EXPECT_EQ(d->session.Read(&sft, 1000, buffer.data(), &got), 0);
  EXPECT_EQ(got, 1000);
}

TEST_F(Redirector, ABusyVolumeFailsInsteadOfSpinning) {
  // Acts as a request still in progress. Nothing else would clear the flag, so the test does it
  // before the last open.
  Volume()->busy = 1;
  FoundEntry e;
  EXPECT_EQ(d->session.FindFirst("C:\\????????.???", 0x16, &e), kd::kVolumeBusy);
  Sft sft;
  EXPECT_EQ(d->session.Open("C:\\README.TXT", &sft), kd::kVolumeBusy);
  Volume()->busy = 0;
  EXPECT_EQ(d->session.Open("C:\\README.TXT", &sft), 0);
  // Refused requests and the successful open alike must have given the shared buffer back.
  EXPECT_EQ(kd::MftBuffer->inUse, 0);
}

TEST_F(Redirector, AnExhaustedHeapFailsTheOpenInOrder) {
  // Blocks of 16 bytes fill even small gaps, so the open finds no room for its entry.
  std::vector<void*> taken;
  while (void* p = kd::HeapAlloc(16)) taken.push_back(p);
  Sft sft;
  EXPECT_EQ(d->session.Open("C:\\README.TXT", &sft), kd::kDosInsufficientMemory);
  // The failure must release the volume too, or the open after the heap is freed would be refused
  // as busy.
  EXPECT_EQ(Volume()->busy, 0);
  for (void* p : taken) kd::HeapFree(p);
  EXPECT_EQ(d->session.Open("C:\\README.TXT", &sft), 0);
}

TEST_F(Redirector, OtherDrivesAndOtherRequestsAreHandedOn) {
  FoundEntry e;
  Sft sft;
  kd::RedirectorRegs regs{};
  EXPECT_EQ(d->session.FindFirst("A:\\????????.???", 0x16, &e), kd::kPassOn);
  EXPECT_EQ(d->session.Open("D:\\README.TXT", &sft), kd::kPassOn);
  EXPECT_EQ(d->session.GetAttributes("A:\\X", &regs), kd::kPassOn);
  EXPECT_EQ(d->session.ChangeDirectory("B:\\"), kd::kPassOn);
  EXPECT_EQ(d->session.DiskSpace('A', &regs), kd::kPassOn);
  // The requests to write, set attributes, rename, delete, and make or remove a directory are not
  // handled but passed on, which keeps the volume read-only.
  for (uint8_t write : {0x09, 0x0E, 0x11, 0x13, 0x03, 0x01})
    EXPECT_EQ(d->session.Call(write, sft.data(), nullptr, &regs), kd::kPassOn) << int(write);
  ASSERT_EQ(d->session.DiskSpace('C', &regs), 0);
  // A fixed answer: media byte F8 and 32 sectors per cluster in AX, clusters in BX, bytes per
  // sector in CX, free clusters in DX. 65535 * 32 * 1024 is just under 2 GB, with nothing free.
  EXPECT_EQ(regs.ax, 0xF820);
  EXPECT_EQ(regs.bx, 0xFFFF);
  EXPECT_EQ(regs.cx, 0x0400);
  EXPECT_EQ(regs.dx, 0);
}

TEST_F(Redirector, AttributesAndDirectoryChanges) {
  kd::RedirectorRegs regs{};
  ASSERT_EQ(d->session.GetAttributes("C:\\SUB\\INNER.BIN", &regs), 0);
  // The directory search serves as the reference: both ways to the same file must give the same
  // size, time and date.
  FoundEntry inner = d->List("C:\\SUB\\INNER.BIN")[0];
  EXPECT_EQ(regs.ax, 0x21);
  // The size is split with its high half in BX and its low half in DI.
  EXPECT_EQ((uint32_t(regs.bx) << 16) | regs.di, inner.size);
  EXPECT_EQ(regs.cx, inner.time);
  EXPECT_EQ(regs.dx, inner.date);
  EXPECT_EQ(d->session.GetAttributes("C:\\SUB\\NOSUCH", &regs), kd::kFileNotFound);
  EXPECT_EQ(d->session.ChangeDirectory("C:\\SUB"), 0);
  // A file is no place to change to, and unlike the requests above the answer is path not found.
  EXPECT_EQ(d->session.ChangeDirectory("C:\\README.TXT"), kd::kPathNotFound);
  EXPECT_EQ(d->session.ChangeDirectory("C:\\NOSUCH"), kd::kPathNotFound);
  EXPECT_EQ(d->session.ChangeDirectory("C:\\LEVEL001\\LEVEL002"), 0);
  EXPECT_EQ(std::string(kd::CurrentPath), "C:\\LEVEL001\\LEVEL002");
}

TEST_F(Redirector, FindNextResumesItsOwnDirectory) {
  auto whole = d->List("C:\\BIGDIR\\????????.???");
  // So many entries make the search resume again and again at places deep inside the directory.
  ASSERT_GT(whole.size(), 1000u);
  FoundEntry e;
  ASSERT_EQ(d->session.FindFirst("C:\\BIGDIR\\????????.???", 0x16, &e), 0);
  std::vector<std::string> names{e.name};
  // What DOS keeps between two calls is this block, so it is saved here and put back after the
  // foreign request. Resuming from it alone must give each name once and in the old order.
  std::vector<uint8_t> findBlock(d->session.dta.begin(), d->session.dta.begin() + kd::find::kBytes);
  // Another program's request moves the volume to another directory.
  kd::RedirectorRegs regs{};
  ASSERT_EQ(d->session.GetAttributes("C:\\SUB\\INNER.BIN", &regs), 0);
  std::copy(findBlock.begin(), findBlock.end(), d->session.dta.begin());
  while (d->session.FindNext(&e) == 0) names.push_back(e.name);
  ASSERT_EQ(names.size(), whole.size());
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], whole[i].name) << i;
}

}  // namespace
