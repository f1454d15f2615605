// The data-integrity sweep: random trees (names, depths, a crowded folder, the sizes around a
// block's edge) from fixed seeds, made into images by kelburn-cli mkiso with every combination of
// Joliet, ISO 9660:1999, the UDF bridge and a boot image, and read back by xorriso, 7z, isoinfo
// and the project's own import. Every reader must give every file's bytes; those that show long
// names must show the source's. KELBURN_SWEEP_SEEDS=N sweeps N seeds instead of the fixed three.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "check/Hash.h"
#include "ImageFixture.h"
#include "ReaderSupport.h"

namespace kel::test {
namespace {

#ifndef _WIN32  // the readers are Linux programs (the Windows build leaves this file out)

// Relative path -> MD5 of its bytes (folders left out).
using Contents = std::map<std::string, std::string>;

std::string Digest(const std::string& bytes) {
  TMD5Stream md5;
  md5.Write(bytes.data(), int32_t(bytes.size()));
  return md5.DigestString();
}

Contents ContentsOf(const fs::path& root) {
  Contents c;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) c[fs::relative(e.path(), root).string()] = Digest(ReadFile(e.path()));
  return c;
}

std::multiset<std::string> Digests(const Contents& c) {
  std::multiset<std::string> out;
  for (auto& [path, digest] : c) out.insert(digest);
  return out;
}

// A random tree under `root`: folders up to five deep, one folder of 120 files, names of 1 to 40
// characters (unique within a folder whatever their case), and sizes around the block's edge.
void MakeTree(const fs::path& root, unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-.";
  const int64_t sizes[] = {0, 1, 2047, 2048, 2049, 4095, 4096, 65536, 65537};
  std::map<fs::path, std::set<std::string>> taken;
  auto name = [&](const fs::path& folder) {
    for (;;) {
      std::string n;
      for (size_t i = 0, length = 1 + pick(40); i < length; ++i) n += letters[pick(letters.size())];
      if (n.front() == ' ' || n.back() == ' ' || n.back() == '.' || n == "." || n == "..") continue;
      std::string folded = n;
      for (char& c : folded) c = char(std::tolower(uint8_t(c)));
      if (taken[folder].insert(folded).second) return n;
    }
  };
  auto file = [&](const fs::path& folder) {
    int64_t size = pick(3) ? sizes[pick(std::size(sizes))] : int64_t(pick(300000));
    std::string bytes(size_t(size), '\0');
    for (char& c : bytes) c = char(random());
    WriteFile(folder / name(folder), bytes);
  };
  std::vector<fs::path> folders{root};
  fs::create_directories(root);
  for (int i = 0; i < 12; ++i) {
    fs::path parent = folders[pick(folders.size())];
    if (std::distance(root.begin(), root.end()) + 5 <= std::distance(parent.begin(), parent.end())) continue;
    fs::path made = parent / name(parent);
    fs::create_directories(made);
    folders.push_back(made);
  }
  for (int i = 0; i < 40; ++i) file(folders[pick(folders.size())]);
  fs::path crowded = root / name(root);
  fs::create_directories(crowded);
  for (int i = 0; i < 120; ++i) file(crowded);
}

struct Options {
  bool joliet, iso1999, udf, boot;
};

std::string Describe(const Options& o) {
  std::string d = std::string(o.joliet ? "Joliet" : "NoJoliet") + (o.iso1999 ? "_1999" : "") + (o.udf ? "_UDF" : "") +
                  (o.boot ? "_Boot" : "");
  return d;
}

std::vector<unsigned> Seeds() {
  int n = 3;
  if (const char* env = std::getenv("KELBURN_SWEEP_SEEDS")) n = std::max(1, std::atoi(env));
  std::vector<unsigned> seeds;
  for (int i = 1; i <= n; ++i) seeds.push_back(unsigned(i));
  return seeds;
}

class IntegritySweep : public ::testing::TestWithParam<Options> {
 protected:
  TempDir dir;
};

TEST_P(IntegritySweep, EveryReaderGivesBackEveryFile) {
  const Options& o = GetParam();
  fs::path boot = dir.path() / "boot.img";
  WriteFile(boot, Pattern(1474560, 9));
  for (unsigned seed : Seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::path source = dir.path() / ("tree" + std::to_string(seed)), image = dir.path() / "sweep.iso";
    MakeTree(source / "Sweep", seed);
    std::string options = std::string(o.joliet ? "" : "--no-joliet ") + (o.iso1999 ? "--iso1999 " : "") +
                          (o.udf ? "--udf " : "") + (o.boot ? "--boot " + Quote(boot.string()) + " " : "");
    Output made = Shell(std::string(KELBURN_CLI) + " mkiso " + options + "-o " + Quote(image.string()) + " " +
                        Quote((source / "Sweep").string()));
    ASSERT_EQ(made.status, 0) << made.text;
    Contents expected = ContentsOf(source);

    struct Reader {
      const char* name;
      std::string command;  // extracts into OUT
      bool showsLongNames;
    };
    const Reader readers[] = {
        {"xorriso", "xorriso -osirrox on -indev " + Quote(image.string()) + " -extract / OUT", false},
        {"7z", "7z x -y -oOUT " + Quote(image.string()), o.joliet || o.udf},
        {"kelburn-cli extract", std::string(KELBURN_CLI) + " extract -i " + Quote(image.string()) + " OUT",
         o.joliet || o.iso1999},
    };
    for (const Reader& r : readers) {
      fs::path out = dir.path() / "out";
      fs::remove_all(out);
      std::string command = r.command;
      command.replace(command.find("OUT"), 3, Quote(out.string()));
      Output o2 = Shell(command);
      ASSERT_EQ(o2.status, 0) << r.name << ":\n" << o2.text;
      Contents got = ContentsOf(out);
      // 7z shows the boot image as a file of its own; it must be the one given.
      for (auto b = got.begin(); b != got.end();) {
        if (o.boot && b->first.rfind("[BOOT]/", 0) == 0) {
          EXPECT_EQ(b->second, Digest(ReadFile(boot))) << r.name;
          b = got.erase(b);
        } else {
          ++b;
        }
      }
      EXPECT_EQ(Digests(got), Digests(expected)) << r.name << " gives other bytes";
      if (r.showsLongNames) {
        EXPECT_EQ(got, expected) << r.name << " gives other names";
      }
    }
    // isoinfo's view: every file of the primary (or Joliet) tree with its size.
    std::multiset<int64_t> sizes, listed;
    for (auto& e : fs::recursive_directory_iterator(source))
      if (e.is_regular_file()) sizes.insert(int64_t(e.file_size()));
    for (auto& [path, size] : ListIsoinfo(image.string(), o.joliet))
      if (size >= 0) listed.insert(size);
    EXPECT_EQ(listed, sizes) << "isoinfo";
  }
}

std::vector<Options> AllCombinations() {
  std::vector<Options> all;
  for (int bits = 0; bits < 16; ++bits) all.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8)});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Options, IntegritySweep, ::testing::ValuesIn(AllCombinations()),
                         [](const auto& info) { return Describe(info.param); });

#endif

}  // namespace
}  // namespace kel::test
