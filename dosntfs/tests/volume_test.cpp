// Every fixture volume read through the handlers, against ntfsls/ntfscat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>

#include "core/attributes.h"
#include "core/mft.h"
#include "core/open_files.h"
#include "core/pools.h"
#include "core/runlist.h"
#include "support.h"

namespace {

using kdtest::Driver;

// One volume under test and where it lies in its image. startLba counts sectors of sectorSize
// bytes, so LBA 256 with 4096-byte sectors is byte 1048576, the same place as LBA 2048 with
// 512-byte sectors. Zero means that the image is itself the volume.
struct Volume {
  const char* image;
  char letter;
  uint64_t startLba;
  uint32_t sectorSize;
  bool full;     // made with the full recipe
  bool foreign;  // made by other tools than the fixture builder
};

const Volume kVolumes[] = {
    {"c512.img", 'C', 0, 512, true, false},        {"c1024.img", 'C', 0, 512, true, false},
    {"c2048.img", 'C', 0, 512, true, false},       {"c4096.img", 'C', 0, 512, true, false},
    {"mbr.img", 'C', 2048, 512, false, false},     {"mbr.img", 'D', 53248, 512, false, false},
    {"mbr.img", 'E', 120832, 512, false, false},   {"sector4k.img", 'C', 256, 4096, false, false},
    {"sample.img", 'C', 2048, 512, false, true},
};

// GoogleTest finds this overload by argument type and uses it in failure messages instead of
// dumping the bytes of the struct.
void PrintTo(const Volume& v, std::ostream* os) { *os << v.image << " " << v.letter << ":"; }

// Test names may hold only letters, digits and underscores, so mbr.img with D becomes mbr_img_D.
// The letter keeps the three mbr.img entries apart, since names must be unique.
std::string Name(const testing::TestParamInfo<Volume>& info) {
  std::string n = std::string(info.param.image) + "_" + info.param.letter;
  for (char& c : n) c = std::isalnum(uint8_t(c)) ? c : '_';
  return n;
}

class VolumeTest : public testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    disk = kdtest::FixturePath(GetParam().image);
    // The build makes every fixture (the foreign one from a package the setup installs): one
    // that is missing is a fault of the build, never a reason to pass over the volume.
    ASSERT_TRUE(std::filesystem::is_regular_file(disk))
        << disk << " was not made" << (GetParam().foreign ? " (it comes from the package forensics-samples-ntfs)" : "");
    oracle = GetParam().startLba ? kdtest::ExtractPartition(disk, GetParam().startLba, GetParam().sectorSize) : disk;
    driver = std::make_unique<Driver>(disk);
  }
  void TearDown() override {
    if (oracle != disk) std::remove(oracle.c_str());
  }
  std::string Dos(const std::string& ntfsPath) const {
    std::string p = std::string(1, GetParam().letter) + ":" + ntfsPath;
    std::replace(p.begin(), p.end(), '/', '\\');
    // DOS hands the redirector upper-case paths.
    for (char& c : p) c = char(std::toupper(uint8_t(c)));
    return p;
  }
  // Every directory (NTFS path) and file seen through find first/next.
  void Walk(const std::string& dir, std::vector<std::string>* files, int depth = 0) {
    auto listed = driver->List(Dos(dir) + "\\????????.???");
    // DOS cannot search directories whose path exceeds 67 characters.
    if (Dos(dir).size() > 67) {
      EXPECT_TRUE(listed.empty()) << dir;
      return;
    }
    auto expected = kdtest::NtfsLsDos(oracle, dir.empty() ? "/" : dir);
    std::map<std::string, uint64_t> want;
    for (auto& e : expected) want[e.name] = e.size;
    std::map<std::string, uint32_t> got;
    for (auto& e : listed) got[e.name] = e.size;
    EXPECT_EQ(got.size(), listed.size()) << dir << ": an entry was listed twice";
    // The index is walked in its key order, which for upper-case ASCII
    // names is their byte order.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }))
        << dir << " is not listed in key order";
    ASSERT_EQ(got.size(), want.size()) << dir;
    for (auto& [name, size] : want) {
      ASSERT_TRUE(got.count(name)) << dir << "/" << name;
      // System files' directory entries are not kept up to date by NTFS.
      if (name[0] != '$') {
        EXPECT_EQ(got[name], std::min<uint64_t>(size, 0xFFFFFFFFu)) << dir << "/" << name;
      }
    }
    for (auto& e : listed) {
      EXPECT_EQ(e.attributes & 0x01, 0x01) << e.name;
      std::string path = dir + "/" + e.name;
      if (e.attributes & 0x10) {
        // $Extend holds metadata only, which the tool does not list.
        if (depth < 12 && e.name != "$EXTEND") Walk(path, files, depth + 1);
      } else if (e.name[0] != '$' && e.size != 0xFFFFFFFFu) {
        // Files past 4 GB cannot be read whole through DOS's 32-bit positions.
        files->push_back(path);
      }
    }
  }
  std::string disk, oracle;
  std::unique_ptr<Driver> driver;
};

// The walk checks names, sizes and order and gathers the readable files; then each file is read
// whole through the driver and compared byte for byte with the tool's output.
TEST_P(VolumeTest, ListingsAndBytesMatchTheTools) {
  std::vector<std::string> files;
  Walk("", &files);
  if (GetParam().full) {
    // A lower bound on the files found, so that a walk that collects too little cannot pass by
    // having little to compare.
    EXPECT_GE(files.size(), 1400u);
  }
  for (const std::string& f : files) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(driver->Type(Dos(f), &got)) << f;
    EXPECT_TRUE(got == kdtest::NtfsCat(oracle, f)) << f;
  }
}

// One read at an odd place. The position is given in clusters plus bytes, so the same entry meets
// a cluster boundary whatever the cluster size: 1 cluster minus 3 bytes is 2045 with 2048-byte
// clusters and 4093 with 4096.
struct Slice {
  const char* file;
  int64_t offsetClusters;  // from the start, or from the end when negative
  int32_t offsetBytes;
  uint32_t length;
  bool madeByTheBuilder;   // a file of the fixture builder, not of every volume
};

// The system files every volume has, whoever made it (the sample image
// holds no other DOS-visible file), and the builder's files of every kind.
TEST_P(VolumeTest, OddOffsetsAndLengthsReadExactly) {
  // The COMP.BIN entries are placed around its 16-cluster compression units: cluster 16 minus 5
  // bytes starts in the first unit and ends in the second, and cluster 48 opens the fourth.
  // Entries at -1 cluster ask for more than is left and must come back short.
  const Slice slices[] = {
      {"/$UpCase", 0, 5, 10, false},          {"/$UpCase", 1, -3, 7, false},
      {"/$UpCase", 5, 1, 40000, false},       {"/$UpCase", -1, 100, 9999, false},
      {"/$AttrDef", 0, 2559, 4, false},       {"/$Boot", 0, 510, 2, false},
      {"/ODD.BIN", 0, 5, 10, true},           {"/ODD.BIN", 1, -3, 7, true},
      {"/ODD.BIN", 0, 0, 0, true},            {"/ODD.BIN", 2, 1, 40000, true},
      {"/ODD.BIN", -1, 100, 9999, true},      {"/ODD.BIN", 0, 123452, 100, true},
      {"/FRAG.BIN", 7, -1, 3000, true},       {"/FRAG.BIN", 150, 17, 20000, true},
      {"/SPARSE.BIN", 0, 4990, 30, true},     {"/SPARSE.BIN", 0, 3145700, 100, true},
      {"/COMP/COMP.BIN", 16, -5, 10, true},   {"/COMP/COMP.BIN", 17, 100, 9000, true},
      {"/COMP/COMP.BIN", 33, 3, 40000, true}, {"/COMP/COMP.BIN", 48, 7, 0xEFFF, true},
      {"/COMP/SMALL.TXT", 0, 2999, 5, true},
  };
  kd::VolumeRecord* v = kd::FindVolumeByLetter(uint8_t(GetParam().letter));
  ASSERT_NE(v, nullptr);
  uint32_t c = v->clusterSize;
  std::map<std::string, std::vector<uint8_t>> whole;
  for (const Slice& s : slices) {
    if (s.madeByTheBuilder && GetParam().foreign) continue;
    // The tool's copy is kept by file name, so it is fetched once for all the slices of a file.
    auto& bytes = whole[s.file];
    if (bytes.empty()) bytes = kdtest::NtfsCat(oracle, s.file);
    // A negative cluster count goes back from the end: for a file of 10000 bytes with 2048-byte
    // clusters, -1 gives 7952, and with 100 more bytes the read starts at 8052.
    int64_t base = s.offsetClusters >= 0 ? s.offsetClusters * c : int64_t(bytes.size()) + s.offsetClusters * c;
    // A file shorter than the distance back from its end would give a negative position, so the
    // start is held at 0.
    uint32_t offset = uint32_t(std::max<int64_t>(0, base + s.offsetBytes));
    kdhost::Sft sft;
    ASSERT_EQ(driver->session.Open(Dos(s.file), &sft), 0) << s.file;
    // The position lives in the SFT, so writing it there moves the next read without a seek call.
    kd::Put32(sft.data() + kd::sft::kPosition, offset);
    std::vector<uint8_t> got(0x10000);
    uint16_t n = 0;
    ASSERT_EQ(driver->session.Read(&sft, uint16_t(s.length), got.data(), &n), 0);
    // Reading at or past the end is no error: the call succeeds with a count of 0, or with the
    // bytes that are left.
    size_t want = offset >= bytes.size() ? 0 : std::min<size_t>(s.length, bytes.size() - offset);
    ASSERT_EQ(n, want) << s.file << " at " << offset;
    // The start is limited to the size so that the iterator stays within the vector when the
    // offset lies past the end.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + std::min<size_t>(offset, bytes.size())))
        << s.file << " at " << offset << " length " << s.length;
    // The driver must advance the position by the bytes delivered, not by the bytes asked for.
    EXPECT_EQ(kd::Le32(sft.data() + kd::sft::kPosition), offset + n);
    driver->session.Close(&sft);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VolumeTest, testing::ValuesIn(kVolumes), Name);

// The fixtures really contain what the tests above claim to cover.
class FullFixture : public testing::TestWithParam<const char*> {};

// Finds the unnamed data attribute of a file on C:. Opening the file is the way to its MFT
// reference, which is taken from the open-file entry before the close; the record is then loaded
// directly. Gives null when the open, the load or the lookup fails, and a failed open leaves *v
// and *ref unset. The callers here look at the node before they load another record.
const kd::AttributeNode* DataOf(const std::string& path, kd::VolumeRecord** v, Driver& d, uint64_t* ref) {
  kdhost::Sft sft;
  if (d.session.Open(path, &sft) != 0) return nullptr;
  *ref = kd::FindOpenFile(sft[kd::sft::kHandle])->reference;
  d.session.Close(&sft);
  *v = kd::FindVolumeByLetter('C');
  kd::AcquireVolume(*v);
  const kd::AttributeNode* a = kd::LoadMftRecord(*ref, *v) == 0 ? kd::FindAttribute(kd::kData, nullptr, 0, *v) : nullptr;
  kd::ReleaseVolume(*v);
  return a;
}

// Looks into the core's own structures to prove that the fixture holds the hard cases, since the
// comparison tests would also pass on an image without them.
TEST_P(FullFixture, HasTheStructuresUnderTest) {
  Driver d(kdtest::FixturePath(GetParam()));
  kd::VolumeRecord* v = nullptr;
  uint64_t ref = 0;
  // $MFT in more than one run.
  ASSERT_NE(DataOf("C:\\$MFT", &v, d, &ref), nullptr);
  // Record 0 of the MFT describes $MFT itself.
  ASSERT_EQ(kd::LoadMftRecord(0, v), 0);
  const kd::AttributeNode* mft = kd::FindAttribute(kd::kData, nullptr, 0, v);
  // The remainder at VCN 0 is the length of the first run in clusters. If that run holds fewer
  // bytes than the whole value, there must be further runs.
  EXPECT_LT(kd::MapVcn(mft, 0).remainder * v->clusterSize, kd::ValueSize(mft)) << "$MFT is not fragmented";
  // FRAG.BIN continues in extension records.
  ASSERT_NE(DataOf("C:\\FRAG.BIN", &v, d, &ref), nullptr);
  ASSERT_EQ(kd::LoadMftRecord(ref, v), 0);
  // An attribute list is present when the attributes of a file are spread over more than one
  // record.
  EXPECT_NE(kd::FindAttribute(kd::kAttributeList, nullptr, 0, v), nullptr);
  // COMP.BIN is compressed, SPARSE.BIN sparse with a hole.
  const kd::AttributeNode* comp = DataOf("C:\\COMP\\COMP.BIN", &v, d, &ref);
  ASSERT_NE(comp, nullptr);
  // The low byte of the flags holds the compression method, and 1 is the standard NTFS one.
  EXPECT_EQ(kd::AttributeFlags(comp) & 0xFF, 1);
  // Its units: compressed, wholly sparse, stored plainly, compressed.
  uint64_t compRef = ref;
  std::vector<uint32_t> allocated;
  // Counts the clusters really allocated in each unit of 16. A compressed unit has between 1 and
  // 15, because its saved clusters are a hole, a wholly sparse unit has none and a plainly stored
  // one has all 16.
  for (uint64_t unit = 0; unit < 4; ++unit) {
    uint32_t n = 0;
    for (uint64_t vcn = unit * 16; vcn < unit * 16 + 16; ++vcn) {
      // The base record is loaded again for each VCN, so every lookup starts from it whatever the
      // previous one left loaded.
      ASSERT_EQ(kd::LoadMftRecord(compRef, v), 0);
      const kd::AttributeNode* extent = kd::FindAttributeAt(kd::kData, nullptr, vcn, v);
      ASSERT_NE(extent, nullptr);
      kd::VcnMapping m = kd::MapVcn(extent, vcn);
      // A cluster counts when a run covers it and that run is not a hole.
      n += m.remainder && !m.sparse;
    }
    allocated.push_back(n);
  }
  EXPECT_GT(allocated[0], 0u);
  EXPECT_LT(allocated[0], 16u);
  EXPECT_EQ(allocated[1], 0u);
  EXPECT_EQ(allocated[2], 16u);
  EXPECT_GT(allocated[3], 0u);
  EXPECT_LT(allocated[3], 16u);
  const kd::AttributeNode* sparse = DataOf("C:\\SPARSE.BIN", &v, d, &ref);
  ASSERT_NE(sparse, nullptr);
  // Looks 1 MiB into the file, which is VCN 256 with 4096-byte clusters and VCN 2048 with 512-byte
  // ones.
  EXPECT_TRUE(kd::MapVcn(sparse, 1024 * 1024 / v->clusterSize).sparse);
}

// A walk of the index must skip records whose bitmap bit is clear. This shows that BIGDIR has such
// a record at the end of its allocation.
TEST_P(FullFixture, LargeDirectoryHasAnIndexRecordWithItsBitClear) {
  Driver d(kdtest::FixturePath(GetParam()));
  kd::FindResult dir;
  ASSERT_EQ(kd::FindInDirectory('C', "BIGDIR", 0, &dir), 0);
  kd::VolumeRecord* v = kd::FindVolumeByLetter('C');
  ASSERT_EQ(kd::LoadMftRecord(dir.reference, v), 0);
  const kd::AttributeNode* allocation = kd::FindAttribute(kd::kIndexAllocation, "$I30", 0, v);
  ASSERT_NE(allocation, nullptr);
  // The number of the last index record, counted from 0: an allocation of 81920 bytes with
  // 4096-byte records ends with record 19.
  uint64_t last = kd::ValueSize(allocation) / v->indexRecordBytes - 1;
  ASSERT_EQ(kd::LoadMftRecord(dir.reference, v), 0);
  const kd::AttributeNode* bitmap = kd::FindAttribute(kd::kBitmap, "$I30", 0, v);
  ASSERT_NE(bitmap, nullptr);
  // ResidentValue is used below, so the bitmap has to lie inside the record.
  ASSERT_FALSE(kd::IsNonResident(bitmap));
  EXPECT_GT(last, 10u);
  // One bit per record, lowest bit first: record 19 is bit 3 of byte 2.
  EXPECT_EQ(kd::ResidentValue(bitmap)[last / 8] & (1 << (last % 8)), 0) << "the stale record's bit is set";
  // Record 0 is in use, so the clear bit above does not come from an empty bitmap.
  EXPECT_NE(kd::ResidentValue(bitmap)[0] & 1, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FullFixture, testing::Values("c512.img", "c1024.img", "c2048.img", "c4096.img"));

}  // namespace
