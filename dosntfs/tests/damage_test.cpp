// Damaged volumes: every structure the core reads, broken on purpose. The
// core must answer with an error or fewer entries, never crash, loop, or
// pass damage off as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "core/attributes.h"
#include "core/file_data.h"
#include "core/index.h"
#include "core/open_files.h"
#include "core/runlist.h"
#include "support.h"

namespace {

using kdtest::Driver;
using kdtest::FixturePath;
using kdtest::TempDisk;

const char kImage[] = "small.img";
constexpr uint64_t kImageBytes = 16 << 20;
constexpr uint64_t kRootRecord = 5;

// Where things lie on the undamaged image, found through the core itself.
struct Map {
  explicit Map(const std::string& image) : d(image) { v = kd::FindVolumeByLetter('C'); }
  uint64_t Reference(const std::string& path) {
    if (path == "\\") return kRootRecord;
    kdhost::Sft sft;
    if (d.session.Open("C:" + path, &sft) == 0) {
      uint64_t r = kd::FindOpenFile(sft[kd::sft::kHandle])->reference;
      d.session.Close(&sft);
      return r;
    }
    auto found = d.List("C:" + path);
    EXPECT_FALSE(found.empty()) << path;
    kd::FindResult result;
    std::string parent = path.substr(0, path.rfind('\\'));
    EXPECT_EQ(d.session.ChangeDirectory("C:" + (parent.empty() ? "\\" : parent)), 0);
    EXPECT_EQ(kd::FindInDirectory('C', path.substr(path.rfind('\\') + 1).c_str(), 0, &result), 0);
    return result.reference;
  }
  // Byte offset of a record, and of one of its attributes' headers.
  uint64_t Record(uint64_t ref) {
    EXPECT_EQ(kd::LoadMftRecord(ref, v), 0);
    return kd::MftBuffer->tag.cluster * v->clusterSize + v->mftContext->slot;
  }
  uint64_t Attribute(uint64_t ref, uint32_t type, const char* name = nullptr) {
    uint64_t at = Record(ref);
    const kd::AttributeNode* a = kd::FindAttribute(type, name, 0, v);
    EXPECT_NE(a, nullptr);
    return a ? at + a->offset : 0;
  }
  // Byte offset of a VCN of a non-resident attribute.
  uint64_t Cluster(uint64_t ref, uint32_t type, const char* name, uint64_t vcn) {
    Record(ref);
    const kd::AttributeNode* a = kd::FindAttributeAt(type, name, vcn, v);
    EXPECT_NE(a, nullptr);
    return a ? kd::MapVcn(a, vcn).cluster * v->clusterSize : 0;
  }
  Driver d;
  kd::VolumeRecord* v;
};

struct Case {
  const char* what;
  std::function<void(Map&, TempDisk&)> damage;
  std::function<void(Driver&)> check;
};

void ExpectOpenFails(Driver& d, const char* path) {
  kdhost::Sft sft;
  EXPECT_NE(d.session.Open(path, &sft), 0) << path;
}

void ExpectReadFails(Driver& d, const char* path) {
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(d.Type(path, &bytes)) << path << " read " << bytes.size() << " bytes";
}

std::vector<uint8_t> Le(uint64_t v, int bytes) {
  std::vector<uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}

// A damaged index may cost entries, never invent them nor list one twice:
// every entry listed is one of the directory's real ones (by the tool, on
// the undamaged image) with its real size; `whole` asks for all of them.
void ExpectRealEntries(Driver& d, bool whole, const std::string& dir = "\\BIGDIR") {
  std::string toolPath = dir;
  std::replace(toolPath.begin(), toolPath.end(), '\\', '/');
  std::map<std::string, uint64_t> real;
  for (const kdtest::OracleEntry& e : kdtest::NtfsLsDos(FixturePath(kImage), toolPath)) real[e.name] = e.size;
  ASSERT_GT(real.size(), 10u);  // the directory spans index records
  std::set<std::string> seen;
  for (const kdhost::FoundEntry& e : d.List("C:" + dir + "\\????????.???")) {
    auto r = real.find(e.name);
    EXPECT_TRUE(r != real.end() && r->second == e.size) << e.name << " of " << e.size << " bytes";
    EXPECT_TRUE(seen.insert(e.name).second) << e.name << " listed twice";
  }
  if (whole) EXPECT_EQ(seen.size(), real.size());
  else EXPECT_LT(seen.size(), real.size());
}

// The value of a directory's resident $I30 bitmap.
uint64_t ResidentBitmap(Map& m, TempDisk& t, const std::string& dir, uint32_t* bytes) {
  uint64_t a = m.Attribute(m.Reference(dir), kd::kBitmap, "$I30");
  std::vector<uint8_t> h = t.ReadBack(a, 0x18);
  *bytes = kd::Le32(h.data() + 0x10);
  return a + kd::Le16(h.data() + 0x14);
}

// The entries of an index node from `first` to its end: offset, flags and
// child VCN (of entries that have a child).
struct NodeEntry {
  uint64_t at;
  uint16_t flags;
  uint64_t child;
};
std::vector<NodeEntry> NodeEntries(TempDisk& t, uint64_t header) {
  std::vector<uint8_t> h = t.ReadBack(header, 8);
  std::vector<NodeEntry> out;
  for (uint64_t at = header + kd::Le32(h.data()), end = header + kd::Le32(h.data() + 4); at < end;) {
    std::vector<uint8_t> e = t.ReadBack(at, 0x10);
    uint16_t length = kd::Le16(e.data() + 8), flags = kd::Le16(e.data() + 0x0C);
    uint64_t child = flags & kd::kEntryHasChild ? kd::Le64(t.ReadBack(at + length - 8, 8).data()) : kd::kNone;
    out.push_back({at, flags, child});
    if ((flags & kd::kEntryIsLast) || length == 0) break;
    at += length;
  }
  return out;
}

// Points the first child link of the first index record below the root
// back at that record itself.
void LinkRecordToItself(Map& m, TempDisk& t, const std::string& dir) {
  uint64_t ref = m.Reference(dir);
  uint64_t root = m.Attribute(ref, kd::kIndexRoot, "$I30");
  uint64_t value = root + kd::Le16(t.ReadBack(root + 0x14, 2).data());
  uint64_t vcn = NodeEntries(t, value + 0x10).front().child;
  ASSERT_NE(vcn, kd::kNone) << dir << " has no index record";
  uint64_t record = m.Cluster(ref, kd::kIndexAllocation, "$I30", vcn);
  for (const NodeEntry& e : NodeEntries(t, record + 0x18))
    if (e.child != kd::kNone) {
      uint64_t link = e.at + kd::Le16(t.ReadBack(e.at + 8, 2).data()) - 8;
      // Clear of the fix-up word that ends each 512-byte stride.
      ASSERT_LE((link - record) % 512 + 8, 510u);
      t.Patch(link, Le(vcn, 8));
      return;
    }
  FAIL() << "the record below the root of " << dir << " has no children";
}

// Inverts the last word of a record's first 512-byte stride, where the
// update sequence number belongs: the record now reads as torn.
void TearStride(TempDisk& t, uint64_t record) {
  std::vector<uint8_t> word = t.ReadBack(record + 510, 2);
  t.Patch(record + 510, {uint8_t(~word[0]), uint8_t(~word[1])});
}

// The offset of the attribute list's entry for the first extent of $DATA.
uint64_t FirstDataExtentEntry(Map& m, TempDisk& t, uint64_t ref) {
  uint64_t a = m.Attribute(ref, kd::kAttributeList);
  std::vector<uint8_t> h = t.ReadBack(a, 0x48);
  uint64_t list = h[8] ? m.Cluster(ref, kd::kAttributeList, nullptr, 0) : a + kd::Le16(h.data() + 0x14);
  std::vector<uint8_t> bytes = t.ReadBack(list, m.v->clusterSize);
  for (uint32_t at = 0; at + 0x20 <= bytes.size() && kd::Le16(&bytes[at + 4]);
       at += kd::Le16(&bytes[at + 4]))
    if (kd::Le32(&bytes[at]) == kd::kData && kd::Le64(&bytes[at + 8]) == 0) return list + at;
  ADD_FAILURE() << "no entry of the first $DATA extent";
  return 0;
}

const Case kCases[] = {
    {"$MFT signature", [](Map& m, TempDisk& t) { t.Patch(m.Record(0), {'B', 'A', 'A', 'D'}); },
     [](Driver& d) {
       EXPECT_EQ(kd::FindVolumeByLetter('C'), nullptr);
       EXPECT_NE(Driver::messages.find("Partition C:\\ not installed"), std::string::npos);
     }},
    {"MFT start beyond the disk", [](Map&, TempDisk& t) { t.Patch(0x30, Le(1ull << 40, 8)); },
     [](Driver&) { EXPECT_EQ(kd::FindVolumeByLetter('C'), nullptr); }},
    {"record signature", [](Map& m, TempDisk& t) { t.Patch(m.Record(m.Reference("\\README.TXT")), {'X'}); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\README.TXT"); }},
    {"record not in use", [](Map& m, TempDisk& t) { t.Patch(m.Record(m.Reference("\\README.TXT")) + 0x16, {0, 0}); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\README.TXT"); }},
    {"update sequence count 0", [](Map& m, TempDisk& t) { t.Patch(m.Record(m.Reference("\\ODD.BIN")) + 6, {0, 0}); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\ODD.BIN"); }},
    {"attribute length 0",
     [](Map& m, TempDisk& t) { t.Patch(m.Attribute(m.Reference("\\ODD.BIN"), kd::kData) + 4, Le(0, 4)); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\ODD.BIN"); }},
    {"attribute running past the record",
     [](Map& m, TempDisk& t) { t.Patch(m.Attribute(m.Reference("\\ODD.BIN"), kd::kData) + 4, Le(0x10000, 4)); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\ODD.BIN"); }},
    {"resident value past its attribute",
     [](Map& m, TempDisk& t) { t.Patch(m.Attribute(m.Reference("\\README.TXT"), kd::kData) + 0x10, Le(5000, 4)); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\README.TXT"); }},
    {"run list with a 9-byte length field",
     [](Map& m, TempDisk& t) {
       uint64_t a = m.Attribute(m.Reference("\\ODD.BIN"), kd::kData);
       t.Patch(a + kd::Le16(t.ReadBack(a + 0x20, 2).data()), {0x19});
     },
     [](Driver& d) { ExpectReadFails(d, "C:\\ODD.BIN"); }},
    {"run list cut short by the attribute's end",
     [](Map& m, TempDisk& t) {
       uint64_t a = m.Attribute(m.Reference("\\ODD.BIN"), kd::kData);
       t.Patch(a + kd::Le16(t.ReadBack(a + 0x20, 2).data()), {0x88});
     },
     [](Driver& d) { ExpectReadFails(d, "C:\\ODD.BIN"); }},
    {"attribute list entry of length 0",
     [](Map& m, TempDisk& t) {
       uint64_t ref = m.Reference("\\FRAG.BIN");
       uint64_t a = m.Attribute(ref, kd::kAttributeList);
       std::vector<uint8_t> h = t.ReadBack(a, 0x48);
       uint64_t list = h[8] ? m.Cluster(ref, kd::kAttributeList, nullptr, 0) : a + kd::Le16(h.data() + 0x14);
       t.Patch(list + 4, {0, 0});
     },
     [](Driver& d) { ExpectReadFails(d, "C:\\FRAG.BIN"); }},
    {"index entry of length 0",
     [](Map& m, TempDisk& t) {
       uint64_t rec = m.Cluster(m.Reference("\\BIGDIR"), kd::kIndexAllocation, "$I30", 0);
       uint32_t first = 0x18 + kd::Le32(t.ReadBack(rec + 0x18, 4).data());
       t.Patch(rec + first + 8, {0, 0});
     },
     [](Driver& d) { ExpectRealEntries(d, false); }},
    {"index entry running past its node",
     [](Map& m, TempDisk& t) {
       uint64_t rec = m.Cluster(m.Reference("\\BIGDIR"), kd::kIndexAllocation, "$I30", 0);
       uint32_t first = 0x18 + kd::Le32(t.ReadBack(rec + 0x18, 4).data());
       t.Patch(rec + first + 8, {0xF8, 0x7F});
     },
     [](Driver& d) { ExpectRealEntries(d, false); }},
    {"index allocation made resident",
     [](Map& m, TempDisk& t) { t.Patch(m.Attribute(m.Reference("\\BIGDIR"), kd::kIndexAllocation, "$I30") + 8, {0}); },
     [](Driver& d) { ExpectRealEntries(d, false); }},
    {"index record signature",
     [](Map& m, TempDisk& t) { t.Patch(m.Cluster(m.Reference("\\BIGDIR"), kd::kIndexAllocation, "$I30", 0), {'J'}); },
     [](Driver& d) { ExpectRealEntries(d, false); }},
    {"clusters per index record 0",
     [](Map& m, TempDisk& t) {
       uint64_t a = m.Attribute(m.Reference("\\BIGDIR"), kd::kIndexRoot, "$I30");
       t.Patch(a + kd::Le16(t.ReadBack(a + 0x14, 2).data()) + 0x0C, {0});
     },
     [](Driver& d) {
       kdhost::FoundEntry e;
       EXPECT_EQ(d.session.FindFirst("C:\\BIGDIR\\????????.???", 0x16, &e), 18);
     }},
    {"bitmap claiming far more records than exist",
     [](Map& m, TempDisk& t) {
       uint32_t bytes = 0;
       uint64_t bitmap = ResidentBitmap(m, t, "\\BIGDIR", &bytes);
       t.Patch(bitmap, std::vector<uint8_t>(bytes, 0xFF));
     },
     [](Driver& d) { ExpectRealEntries(d, true); }},
    // THIN's deletions left freed index records holding deleted names and
    // copies of names that moved; a bitmap marking them in use must not
    // bring either back.
    {"bitmap marking freed index records in use",
     [](Map& m, TempDisk& t) {
       uint32_t bytes = 0;
       uint64_t bitmap = ResidentBitmap(m, t, "\\THIN", &bytes);
       t.Patch(bitmap, std::vector<uint8_t>(bytes, 0xFF));
     },
     [](Driver& d) { ExpectRealEntries(d, true, "\\THIN"); }},
    {"index record linking to itself", [](Map& m, TempDisk& t) { LinkRecordToItself(m, t, "\\THIN"); },
     [](Driver& d) { ExpectRealEntries(d, false, "\\THIN"); }},
    {"torn MFT record", [](Map& m, TempDisk& t) { TearStride(t, m.Record(m.Reference("\\ODD.BIN"))); },
     [](Driver& d) { ExpectOpenFails(d, "C:\\ODD.BIN"); }},
    {"torn index record",
     [](Map& m, TempDisk& t) { TearStride(t, m.Cluster(m.Reference("\\BIGDIR"), kd::kIndexAllocation, "$I30", 0)); },
     [](Driver& d) { ExpectRealEntries(d, false); }},
    {"attribute list without the entry of the first extent",
     [](Map& m, TempDisk& t) { t.Patch(FirstDataExtentEntry(m, t, m.Reference("\\FRAG.BIN")), Le(0x70, 4)); },
     [](Driver& d) { ExpectReadFails(d, "C:\\FRAG.BIN"); }},
    {"compressed chunk copying from before its start",
     [](Map& m, TempDisk& t) {
       uint64_t c = m.Cluster(m.Reference("\\COMP\\COMP.BIN"), kd::kData, nullptr, 0);
       t.Patch(c + 2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
     },
     [](Driver& d) { ExpectReadFails(d, "C:\\COMP\\COMP.BIN"); }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Damage : public testing::TestWithParam<Case> {};

TEST_P(Damage, FailsInOrder) {
  TempDisk disk(kImageBytes);
  disk.CopyFrom(FixturePath(kImage), 0);
  {
    Map map(disk.path());
    ASSERT_NE(map.v, nullptr);
    GetParam().damage(map, disk);
  }
  Driver damaged(disk.path());
  GetParam().check(damaged);
  // Whatever failed, nothing is left held.
  if (kd::VolumeRecord* v = kd::FindVolumeByLetter('C')) {
    EXPECT_EQ(v->busy, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Structures, Damage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.what;
                           for (char& c : n) c = std::isalnum(uint8_t(c)) ? c : '_';
                           return n;
                         });

// An index record the tree links but the bitmap marks free is not entered:
// its entries are skipped, the others listed in their order.
TEST(DamageBitmap, ClearBitsSkipTheirRecords) {
  TempDisk disk(kImageBytes);
  disk.CopyFrom(FixturePath(kImage), 0);
  std::vector<kdhost::FoundEntry> before;
  uint64_t bitmap = 0;
  {
    Map map(disk.path());
    before = map.d.List("C:\\BIGDIR\\????????.???");
    uint64_t a = map.Attribute(map.Reference("\\BIGDIR"), kd::kBitmap, "$I30");
    bitmap = a + kd::Le16(disk.ReadBack(a + 0x14, 2).data());
  }
  uint8_t bits = disk.ReadBack(bitmap, 1)[0];
  ASSERT_EQ(bits & 0x03, 0x03) << "BIGDIR needs at least two index records";
  disk.Patch(bitmap, {uint8_t(bits & ~0x02)});
  Driver d(disk.path());
  auto after = d.List("C:\\BIGDIR\\????????.???");
  ASSERT_LT(after.size(), before.size());
  ASSERT_GT(after.size(), 0u);
  size_t j = 0;
  for (size_t i = 0; i < before.size() && j < after.size(); ++i)
    if (before[i].name == after[j].name) ++j;
  EXPECT_EQ(j, after.size()) << "what is left keeps its order";
}

}  // namespace

namespace {

// Runs at cluster 0 are data: $Boot's first sector is the boot sector.
TEST(UnusualVolumes, BootFileStartsWithTheBootSector) {
  Driver d(FixturePath(kImage));
  std::vector<uint8_t> boot;
  ASSERT_TRUE(d.Type("C:\\$BOOT", &boot));
  ASSERT_GE(boot.size(), 512u);
  std::vector<uint8_t> sector = kdtest::NtfsCat(FixturePath(kImage), "/$Boot");
  sector.resize(512);
  EXPECT_TRUE(std::vector<uint8_t>(boot.begin(), boot.begin() + 512) == sector);
  EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ");
}

// A file whose attribute list is longer than a chunk reads whole.
TEST(UnusualVolumes, AttributeListsOverFourKilobytesAreReadWhole) {
  const std::string image = FixturePath("longlist.img");
  Map m(image);
  ASSERT_NE(m.v, nullptr);
  uint64_t ref = m.Reference("\\MANY.BIN");
  ASSERT_EQ(kd::LoadMftRecord(ref, m.v), 0);
  const kd::AttributeNode* list = kd::FindAttribute(kd::kAttributeList, nullptr, 0, m.v);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(kd::IsNonResident(list));
  ASSERT_GT(kd::ValueSize(list), 4096u);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(m.d.Type("C:\\MANY.BIN", &bytes));
  EXPECT_TRUE(bytes == kdtest::NtfsCat(image, "/MANY.BIN"));
}

// SPREAD's index allocation runs in so many pieces that its $INDEX_ROOT,
// part of its allocation and its bitmap moved to extension records; the
// bitmap is non-resident.
TEST(UnusualVolumes, DirectoryWhoseIndexLiesInExtensionRecordsListsWhole) {
  const std::string image = FixturePath("longlist.img");
  Map m(image);
  ASSERT_NE(m.v, nullptr);
  uint64_t ref = m.Reference("\\SPREAD");
  ASSERT_EQ(kd::LoadMftRecord(ref, m.v), 0);
  ASSERT_NE(kd::FindAttribute(kd::kAttributeList, nullptr, 0, m.v), nullptr);
  ASSERT_NE(kd::FindAttribute(kd::kIndexRoot, "$I30", 0, m.v), nullptr);
  EXPECT_NE(kd::LoadedRecordNumber(), ref) << "the root is in the base record";
  ASSERT_EQ(kd::LoadMftRecord(ref, m.v), 0);
  const kd::AttributeNode* bitmap = kd::FindAttribute(kd::kBitmap, "$I30", 0, m.v);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_TRUE(kd::IsNonResident(bitmap));
  std::vector<std::string> want;
  for (const kdtest::OracleEntry& e : kdtest::NtfsLsDos(image, "/SPREAD")) want.push_back(e.name);
  std::sort(want.begin(), want.end());
  ASSERT_GT(want.size(), 50u);
  std::vector<std::string> got;
  for (const kdhost::FoundEntry& e : m.d.List("C:\\SPREAD\\????????.???")) got.push_back(e.name);
  EXPECT_EQ(got, want);
}

}  // namespace
