// What readers see of the records of an image: the dates of descriptors, roots, "." and "..", the
// orders of path tables and directories for the identifiers recorded, the characters of Joliet
// names and the shortening of long names; checked by independent readers and by a parser of the
// image's own, and isovfy finds nothing wrong with any of these images.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "ImageFixture.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

// 2023-04-05 06:07:08 UTC.
constexpr const char* kEpoch = "1680674828";

Output MakeIso(const std::string& environment, const std::string& args) {
  Output o = Shell(environment + " " + std::string(KELBURN_CLI) + " mkiso " + args);
  EXPECT_EQ(o.status, 0) << args << ":\n" << o.text;
  return o;
}

std::string Lines(const std::string& text, const std::string& containing) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(containing) != std::string::npos) out += line + "\n";
  return out;
}

// The dates isoinfo -l shows for "." and ".." of every directory, by its path in lower case.
std::map<std::string, std::pair<std::string, std::string>> DotDates(const std::string& listing) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  std::regex header(R"(^Directory listing of (.*)$)"), line(R"((\w{3} [ \d]\d \d{4}) \[.*\]\s+(\.\.?) ?$)");
  std::string dir;
  std::istringstream in(listing);
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_match(s, m, header)) {
      dir = m[1];
      std::transform(dir.begin(), dir.end(), dir.begin(), ::tolower);
    } else if (std::regex_search(s, m, line)) {
      (m[2] == "." ? out[dir].first : out[dir].second) = m[1];
    }
  }
  return out;
}

// ---- The image's own parser ----------------------------------------------------------------------

struct Descriptor {
  uint32_t block;
  const ecma119::VolumeDescriptor* v;
  bool joliet;
};

struct Image {
  explicit Image(const std::string& path) : bytes(ReadFile(path)) {
    for (uint32_t b = 16; (b + 1) * 2048 <= bytes.size(); ++b) {
      auto* v = reinterpret_cast<const ecma119::VolumeDescriptor*>(bytes.data() + size_t(b) * 2048);
      if (v->type == ecma119::kTypeTerminator) break;
      if (v->type == ecma119::kTypePrimary || v->type == ecma119::kTypeSupplementary)
        descriptors.push_back({b, v, v->type == ecma119::kTypeSupplementary && v->escapeSequences[0] == 0x25});
    }
  }
  const uint8_t* Block(uint32_t b) const { return reinterpret_cast<const uint8_t*>(bytes.data()) + size_t(b) * 2048; }
  std::string bytes;
  std::vector<Descriptor> descriptors;
};

struct PathRecord {
  uint32_t extent;
  uint16_t parent;
  std::string identifier;
};

template <template <class> class Endian>
std::vector<PathRecord> ReadPathTable(const Image& image, uint32_t block, uint32_t size) {
  std::vector<PathRecord> out;
  const uint8_t* p = image.Block(block);
  for (uint32_t off = 0; off < size;) {
    auto& r = *reinterpret_cast<const ecma119::PathTableRecord<Endian>*>(p + off);
    out.push_back(
        {r.extent.Get(), r.parent.Get(), std::string(reinterpret_cast<const char*>(p + off + 8), r.identifierLength)});
    off += 8 + r.identifierLength + r.identifierLength % 2;
  }
  return out;
}

// The units of an identifier: bytes, or big-endian UCS-2 in a Joliet tree.
std::vector<unsigned> Units(const std::string& id, bool joliet) {
  std::vector<unsigned> u;
  if (!joliet)
    for (unsigned char c : id) u.push_back(c);
  else
    for (size_t i = 0; i + 1 < id.size(); i += 2) u.push_back(unsigned((uint8_t(id[i]) << 8) | uint8_t(id[i + 1])));
  return u;
}

// ECMA-119 compares identifiers as if the shorter were padded, with (20) bytes; Joliet pads with
// (00). Directory records compare the file name (before the first ".") first, then the rest.
int Compare(std::vector<unsigned> a, std::vector<unsigned> b, unsigned pad) {
  a.resize(std::max(a.size(), b.size()), pad);
  b.resize(a.size(), pad);
  return a < b ? -1 : a > b ? 1 : 0;
}

bool InOrder(const std::string& first, const std::string& second, bool joliet, bool split) {
  std::vector<unsigned> a = Units(first, joliet), b = Units(second, joliet);
  unsigned pad = joliet ? 0x00 : 0x20;
  if (!split) return Compare(a, b, pad) < 0;
  auto dot = [](const std::vector<unsigned>& v) { return size_t(std::find(v.begin(), v.end(), '.') - v.begin()); };
  size_t da = dot(a), db = dot(b);
  int byName = Compare({a.begin(), a.begin() + long(da)}, {b.begin(), b.begin() + long(db)}, pad);
  if (byName != 0) return byName < 0;
  return Compare({a.begin() + long(da), a.end()}, {b.begin() + long(db), b.end()}, pad) < 0;
}

std::string Shown(const std::string& id, bool joliet) {
  std::string out;
  for (unsigned u : Units(id, joliet)) out += u < 0x80 ? char(u) : '?';
  return out;
}

// Every path table of every descriptor and every directory they lead to is in the standard's order;
// gives the identifiers of each directory's records by directory path, for the cases to compare.
void CheckOrders(const Image& image, const std::string& what,
                 std::map<std::string, std::vector<std::string>>& listing) {
  for (const Descriptor& d : image.descriptors) {
    std::string tree = what + (d.joliet ? " Joliet" : d.v->version == 2 ? " 1999" : " primary");
    uint32_t size = d.v->pathTableSize.Get();
    std::vector<PathRecord> l = ReadPathTable<ecma119::LE>(image, d.v->typeLPathTable.Get(), size);
    std::vector<PathRecord> m = ReadPathTable<ecma119::BE>(image, d.v->typeMPathTable.Get(), size);
    ASSERT_EQ(l.size(), m.size()) << tree;
    std::vector<int> level(l.size() + 1, 0);
    std::vector<std::string> path(l.size() + 1, "");
    for (size_t i = 0; i < l.size(); ++i) {
      EXPECT_EQ(l[i].extent, m[i].extent) << tree;
      EXPECT_EQ(l[i].parent, m[i].parent) << tree;
      EXPECT_EQ(l[i].identifier, m[i].identifier) << tree;
      if (i == 0) {
        EXPECT_EQ(l[0].extent, d.v->rootRecord.extent.Get()) << tree;
        continue;
      }
      ASSERT_GE(l[i].parent, 1);
      ASSERT_LE(l[i].parent, i) << tree << ": a parent after its child";
      level[i + 1] = level[l[i].parent] + 1;
      path[i + 1] = path[l[i].parent] + "/" + Shown(l[i].identifier, d.joliet);
      const PathRecord& before = l[i - 1];
      EXPECT_GE(level[i + 1], level[i]) << tree << ": levels out of order at " << path[i + 1];
      if (i > 1) {
        EXPECT_GE(l[i].parent, before.parent) << tree << ": parents out of order at " << path[i + 1];
      }
      if (i > 1 && before.parent == l[i].parent) {
        EXPECT_TRUE(InOrder(before.identifier, l[i].identifier, d.joliet, false))
            << tree << " path table: " << Shown(before.identifier, d.joliet) << " before " << path[i + 1];
      }
    }
    // Each directory: its records in order, and each subdirectory where the path table says.
    for (size_t i = 0; i < l.size(); ++i) {
      std::vector<Record> records = ReadDirectory(image.Block(0), l[i].extent, 1);
      ASSERT_GE(records.size(), 2u) << tree;
      records = ReadDirectory(image.Block(0), l[i].extent, (records[0].length + 2047) / 2048);
      std::vector<std::string>& names = listing[tree + " " + (i == 0 ? "/" : path[i + 1])];
      for (size_t r = 2; r < records.size(); ++r) {
        names.push_back(Shown(records[r].identifier, d.joliet));
        if (r > 2) {
          EXPECT_TRUE(InOrder(records[r - 1].identifier, records[r].identifier, d.joliet, true))
              << tree << " directory " << path[i + 1] << ": " << Shown(records[r - 1].identifier, d.joliet)
              << " before " << names.back();
        }
        if (!(records[r].flags & ecma119::kFlagDirectory)) continue;
        bool listed = false;
        for (const PathRecord& p : l) listed |= p.extent == records[r].extent && p.parent == i + 1;
        EXPECT_TRUE(listed) << tree << ": " << names.back() << " is not in the path table under its parent";
      }
    }
  }
}

// ---- Dates ----------------------------------------------------------------------------------------

class IsoRecords : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path src = dir / "src";
  std::string Build(const std::string& environment, const std::string& options, const std::string& name) {
    std::string image = (dir / name).string();
    MakeIso(environment, options + " -o " + Quote(image) + " " + Quote(src.string()));
    ExpectIsovfyClean(image);
    return image;
  }
};

// The root, "." and ".." carry real dates: the build time for the root, each folder's own time
// for its ".", its parent's for its ".."; every descriptor has digit dates with the zone offset.
TEST_F(IsoRecords, DescriptorsRootsAndDotRecordsCarryRealDates) {
  WriteFile(src / "sub/deeper/leaf.txt", "leaf\n");
  ASSERT_EQ(Shell("touch -d '2019-02-03 04:05:06 UTC' " + Quote((src / "sub/deeper").string()) +
                  " && touch -d '2018-01-02 03:04:05 UTC' " + Quote((src / "sub").string()))
                .status,
            0);
  struct Zone {
    const char* tz;
    const char* digits;  // the build time as the descriptors record it
    int8_t offset;
  } zones[] = {{"UTC", "2023040506070800", 0}, {"XYZ-2", "2023040508070800", 8}};
  for (const Zone& z : zones) {
    std::string environment = std::string("TZ=") + z.tz + " SOURCE_DATE_EPOCH=" + kEpoch;
    for (const std::string options : {"", "--iso1999 --udf"}) {
      std::string image = Build(environment, options, "dates.iso");
      std::string what = std::string(z.tz) + " " + options;
      Image parsed(image);
      ASSERT_EQ(parsed.descriptors.size(), options.empty() ? 2u : 3u) << what;
      for (const Descriptor& d : parsed.descriptors) {
        EXPECT_EQ(std::string(d.v->creation.digits, 16), z.digits) << what;
        EXPECT_EQ(std::string(d.v->modification.digits, 16), z.digits) << what;
        EXPECT_EQ(d.v->creation.offset, z.offset) << what;
        EXPECT_EQ(std::string(d.v->expiration.digits, 16), std::string(16, '0')) << what;
        EXPECT_EQ(d.v->expiration.offset, 0) << what;
        EXPECT_EQ(std::string(d.v->effective.digits, 16), std::string(16, '0')) << what;
        const auto& root = d.v->rootRecord.date;
        EXPECT_EQ(root.years, 123) << what;
        EXPECT_EQ(root.hour, z.offset ? 8 : 6) << what;
        EXPECT_EQ(root.offset, z.offset) << what;
      }
      // isoinfo reads the descriptor and the records of every tree.
      Output info = Shell("TZ=UTC isoinfo -d -debug -i " + Quote(image) + " | grep -a Date");
      EXPECT_NE(info.text.find(std::string("Creation Date:     2023 04 05 0") + (z.offset ? "8" : "6") + ":07:08.00"),
                std::string::npos)
          << info.text;
      EXPECT_NE(info.text.find("Expiration Date:   0000 00 00 00:00:00.00"), std::string::npos) << info.text;
      for (const char* tree : {"", "-J "}) {
        if (!options.empty() && *tree) continue;
        Output l = Shell("isoinfo " + std::string(tree) + "-l -i " + Quote(image));
        ExpectClean(l, "isoinfo");
        std::map<std::string, std::pair<std::string, std::string>> dots = DotDates(l.text);
        using Dates = std::pair<std::string, std::string>;
        EXPECT_EQ(dots["/"], Dates("Apr  5 2023", "Apr  5 2023")) << what;
        // The folder made for the source at the root has the time of the run.
        EXPECT_EQ(dots["/src/"].second, "Apr  5 2023") << what;
        EXPECT_EQ(dots["/src/sub/"], Dates("Jan  2 2018", dots["/src/"].first)) << what;
        EXPECT_EQ(dots["/src/sub/deeper/"], Dates("Feb  3 2019", "Jan  2 2018")) << what << "\n" << l.text;
      }
      Output x = Shell("TZ=UTC xorriso -indev " + Quote(image) + " -lsdl / /src/sub/deeper 2>/dev/null");
      EXPECT_NE(Lines(x.text, "'/'").find("Apr  5  2023"), std::string::npos) << x.text;
      EXPECT_NE(Lines(x.text, "'/src/sub/deeper'").find("Feb  3  2019"), std::string::npos) << x.text;
    }
  }
}

// With SOURCE_DATE_EPOCH set, no time the image records is later than it: two builds of one tree,
// between which every time of the tree moved (all of them later than the epoch, access times
// included), give the same bytes with every tree and structure of the image, and the folder named
// on the command line and the files carry the epoch.
TEST_F(IsoRecords, WithSourceDateEpochNoTimeIsLaterAndBuildsOfATreeAreTheSame) {
  WriteFile(src / "sub/leaf.txt", "leaf\n");
  WriteFile(src / "top.txt", "top\n");
  const std::string boot = (dir / "boot.img").string();
  WriteFile(boot, std::string(2048, 'b'));
  const std::string environment = std::string("TZ=UTC SOURCE_DATE_EPOCH=") + kEpoch;
  auto setTimes = [&](const std::string& modify, const std::string& access) {
    std::string tree = Quote(src.string());
    return Shell("find " + tree + " -exec touch -m -d @" + modify + " {} + && find " + tree + " -exec touch -a -d @" +
                 access + " {} +")
        .status;
  };
  for (const std::string& options : {std::string(), "--rock --udf --iso1999 --boot " + Quote(boot)}) {
    ASSERT_EQ(setTimes("1700000000", "1710000000"), 0);
    std::string first = Build(environment, options, "first.iso");
    ASSERT_EQ(setTimes("1690000000", "1720000000"), 0);
    std::string second = Build(environment, options, "second.iso");
    Output same = Shell("cmp " + Quote(first) + " " + Quote(second));
    EXPECT_EQ(same.status, 0) << options << ":\n" << same.text;
    Output x = Shell("TZ=UTC xorriso -indev " + Quote(first) + " -lsdl /src /src/sub /src/top.txt 2>/dev/null");
    for (const char* path : {"'/src'", "'/src/sub'", "'/src/top.txt'"})
      EXPECT_NE(Lines(x.text, path).find("Apr  5  2023"), std::string::npos) << options << path << "\n" << x.text;
  }
}

// The times 7z shows of each entry of the UDF tree, in UTC: "modified accessed changed" by path.
std::map<std::string, std::string> UdfTimes(const std::string& image) {
  Output o = Shell("TZ=UTC 7z l -slt -tudf " + Quote(image));
  ExpectClean(o, "7z l -tudf");
  std::map<std::string, std::string> out;
  std::istringstream in(o.text.substr(o.text.find("----------")));
  std::string path;
  for (std::string s; std::getline(in, s);) {
    if (s.rfind("Path = ", 0) == 0) path = s.substr(7);
    for (const char* field : {"Modified = ", "Accessed = ", "Metadata Changed = "})
      if (s.rfind(field, 0) == 0) out[path] += (out[path].empty() ? "" : " ") + s.substr(std::strlen(field), 19);
  }
  return out;
}

// Each UDF file entry carries the times of its own file or folder, as its ISO 9660 record does:
// the modification time (recorded in the zone of the run with its offset), and with Rock Ridge
// the access time the source has.
TEST_F(IsoRecords, UdfFileEntriesCarryTheirOwnTimes) {
  WriteFile(src / "sub/file.txt", "file\n");
  struct Case {
    const char* options;
    const char* file;  // modified, accessed, changed
  } cases[] = {{"--udf", "2001-02-03 04:05:06 2001-02-03 04:05:06 2001-02-03 04:05:06"},
               {"--udf --rock", "2001-02-03 04:05:06 2002-03-04 05:06:07"}};
  for (const Case& c : cases) {
    // Reading the file for the image moves its access time: it is set again for each image.
    ASSERT_EQ(Shell("touch -m -d '2001-02-03 04:05:06 UTC' " + Quote((src / "sub/file.txt").string()) +
                    " && touch -a -d '2002-03-04 05:06:07 UTC' " + Quote((src / "sub/file.txt").string()) +
                    " && touch -d '2003-04-05 06:07:08 UTC' " + Quote((src / "sub").string()))
                  .status,
              0);
    std::map<std::string, std::string> times =
        UdfTimes(Build(std::string("TZ=XYZ-2 SOURCE_DATE_EPOCH=") + kEpoch, c.options, "times.iso"));
    EXPECT_EQ(times["src/sub/file.txt"].substr(0, std::strlen(c.file)), c.file) << c.options;
    EXPECT_EQ(times["src/sub"].substr(0, 19), "2003-04-05 06:07:08") << c.options;
  }
}

// ---- Orders -----------------------------------------------------------------------------------------

// Names whose orders differ between the long names, the recorded identifiers and the locales.
void MakeOrderTree(const fs::path& src) {
  for (const char* folder : {"ZEBRA", "A_B", "BANANA", "_UNDER", "a b", "apple", "Apple2", "\xC3\x84rger", "eta",
                             "\xC3\xA9t\xC3\xA9", "B.folder", "B-folder"})
    fs::create_directories(src / "top" / fs::u8path(folder) / "inner");
  for (const char* file : {"ab.txt", "ab-c.txt", "AB", "a.b.c", "Z.txt", "z2.TXT", "_x.txt", "\xC3\xA4.txt",
                           "long name with spaces.data", "1.txt", "10.txt", "9.txt"})
    WriteFile(src / "top" / fs::u8path(file), file);
  for (const char* deep : {"top/BANANA/inner/zz", "top/BANANA/inner/aa", "top/A_B/inner/m", "top/eta/inner/k"})
    fs::create_directories(src / deep);
}

TEST_F(IsoRecords, TablesAndDirectoriesFollowTheStandardsOrderInEveryLocale) {
  MakeOrderTree(src);
  std::vector<std::string> locales = {"C"};
  Output installed = Shell("locale -a");
  for (const char* candidate : {"en_US.utf8", "de_DE.utf8", "sv_SE.utf8", "C.utf8"})
    if (installed.text.find(candidate) != std::string::npos && locales.size() < 3) locales.push_back(candidate);
  ASSERT_GE(locales.size(), 2u) << "no locale but C installed";
  for (const std::string options : {"", "--iso1999"}) {
    std::map<std::string, std::vector<std::string>> first;
    for (const std::string& locale : locales) {
      std::string image = Build("LC_ALL=" + locale, options, "order.iso");
      std::map<std::string, std::vector<std::string>> listing;
      CheckOrders(Image(image), locale + " " + options, listing);
      for (auto& [tree, names] : listing) {
        std::string key = tree.substr(tree.find(' ') + 1);
        if (first.count(key))
          EXPECT_EQ(names, first[key]) << key << " differs in " << locale;
        else
          first[key] = names;
      }
    }
    if (options.empty()) {
      // The identifiers of one folder as each tree orders them.
      EXPECT_EQ(first[" primary /SRC/TOP/BANANA/INNER"], (std::vector<std::string>{"AA", "ZZ"}));
      std::vector<std::string> joliet = first[" Joliet /src/top"];
      ASSERT_EQ(joliet.size(), 24u);
      auto at = [&](const std::string& n) { return std::find(joliet.begin(), joliet.end(), n) - joliet.begin(); };
      EXPECT_LT(at("A_B"), at("Apple2"));       // '_' (5F) before 'p' (70)
      EXPECT_LT(at("ab.txt"), at("ab-c.txt"));  // the name "ab" before "ab-c", padded with (00)
      EXPECT_LT(at("B.folder"), at("B-folder"));
      EXPECT_LT(at("_UNDER"), at("a b"));
      EXPECT_LT(at("10.txt"), at("9.txt"));
      // Past every ASCII name, by code: U+00C4, U+00E4, U+00E9.
      EXPECT_EQ(std::vector<std::string>(joliet.begin() + 21, joliet.end()),
                (std::vector<std::string>{"?rger", "?.txt", "?t?"}));
    }
  }
}

// ---- Joliet characters and shortened names ----------------------------------------------------------

TEST_F(IsoRecords, JolietNamesHoldNoCharacterJolietForbids) {
  const std::map<std::string, std::string> recorded = {
      {"semi;colon;1.txt", "semi_colon_1.txt"},
      {"what?.txt", "what_.txt"},
      {"star*.txt", "star_.txt"},
      {"colon:x.txt", "colon_x.txt"},
      {"back\\slash.txt", "back_slash.txt"},
      {"tab\tname.txt", "tab_name.txt"},
      {"a_b.txt", "a_b.txt"},
  };
  for (auto& [name, _] : recorded) WriteFile(src / "j" / name, "content of " + name + "\n");
  WriteFile(src / "j/a;b.txt", "semicolon\n");  // becomes a_b.txt too: kept apart
  std::string image = (dir / "joliet.iso").string();
  MakeIso("", "-o " + Quote(image) + " " + Quote((src / "j").string()));
  ExpectIsovfyClean(image);

  Listing expected;
  expected["/j"] = -1;
  for (auto& [name, shown] : recorded) expected["/j/" + shown] = int64_t(("content of " + name + "\n").size());
  expected["/j/a_b~1.txt"] = 10;
  ExpectListing(List7z(image), expected, "7z");
  ExpectListing(ListXorriso(image), expected, "xorriso");
  Output fls = Shell("fls -r -p " + Quote(image));
  EXPECT_EQ(fls.status, 0) << fls.text;
  Listing byFls;
  std::istringstream in(fls.text);
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find("$OrphanFiles") != std::string::npos) continue;
    byFls["/" + line.substr(tab + 1)] = 0;
  }
  Listing names;
  for (auto& [path, size] : expected) names[path] = 0;
  EXPECT_EQ(byFls, names) << fls.text;
  // ls shows the names as the Joliet tree records them.
  Output ls = Shell(std::string(KELBURN_CLI) + " ls " + Quote((src / "j").string()));
  EXPECT_NE(ls.text.find("\\j\\semi;colon;1.txt\t"), std::string::npos) << ls.text;
  EXPECT_NE(ls.text.find("\tsemi_colon_1.txt\n"), std::string::npos) << ls.text;
  EXPECT_NE(ls.text.find("\ta_b~1.txt\n"), std::string::npos) << ls.text;
}

// Names too long for a Joliet record or a UDF identifier are shortened by one rule: cut keeping
// the extension, "~N" only to keep two apart.
TEST_F(IsoRecords, JolietAndUdfShortenLongNamesAlike) {
  const std::string stem(140, 'L');
  WriteFile(src / "n" / (stem + "one.txt"), "one\n");
  WriteFile(src / "n" / (stem + "two.txt"), "two\n");
  std::string image = (dir / "long.iso").string();
  MakeIso("", "--udf -o " + Quote(image) + " " + Quote((src / "n").string()));
  ExpectIsovfyClean(image);
  struct Tree {
    const char* what;
    Listing listed;
    size_t room;  // units before the extension
  } trees[] = {{"Joliet", ListXorriso(image), 106}, {"UDF", List7z(image, "udf"), 123}};
  for (const Tree& t : trees) {
    Listing expected{
        {"/n", -1}, {"/n/" + stem.substr(0, t.room) + ".txt", 4}, {"/n/" + stem.substr(0, t.room - 2) + "~1.txt", 4}};
    ExpectListing(t.listed, expected, t.what);
  }
}

}  // namespace
}  // namespace kel::test
