// The data-integrity sweep: random trees (names, depths, a crowded folder, the sizes around a
// block's edge) from fixed seeds, made into images by kelburn-cli mkiso with every combination of
// Joliet, ISO 9660:1999, the UDF bridge and a boot image, and read back by xorriso, 7z, isoinfo
// and the project's own import. Every reader must give every file's bytes; those that show long
// names must show the source's. KELBURN_SWEEP_SEEDS=N sweeps N seeds instead of the fixed three.
//
// Files of 4 GiB - 1, 4 GiB and 4 GiB + 1 bytes (sparse) join the first seed's tree of one
// combination, as much as a CI run can afford (it costs over a minute of reading 12 GiB per
// reader); KELBURN_SWEEP_HUGE=all gives them to every seed of every combination,
// KELBURN_SWEEP_HUGE=0 to none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "check/Hash.h"
#include "ImageFixture.h"
#include "ReaderSupport.h"
#include "iso/ISO9660.h"
#include "udf/UDFFiles.h"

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

// Files from this size on are the huge ones, checked by HugeCheck rather than read whole.
constexpr int64_t kHugeFrom = 1LL << 30;

Contents ContentsOf(const fs::path& root) {
  Contents c;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && int64_t(e.file_size()) < kHugeFrom)
      c[fs::relative(e.path(), root).string()] = Digest(ReadFile(e.path()));
  return c;
}

// ---- Files at the 4 GiB edge -------------------------------------------------------------------

// Zeros but for marks of random non-zero bytes across every edge where a reader or the writer may
// slip: the start, the first block's end, the blocks around the end of the first ISO 9660 record
// (a record holds kMaxExtentBytes at most), 4 GiB itself, the end of each UDF allocation
// descriptor's extent, and the end. A read from a wrong extent, a cut or a lost tail all show.
struct Mark {
  int64_t at;
  std::string bytes;
};
struct HugeFile {
  std::string name;  // an ISO 9660 name as it is, so that every tree shows it unchanged
  int64_t size;
  std::vector<Mark> marks;  // in order, apart
};

constexpr const char* kHugeFolder = "HUGE";
constexpr int64_t k4GiB = 4LL << 30;

std::vector<Mark> MarksFor(int64_t size, std::mt19937& random) {
  const int64_t iso = int64_t(kMaxExtentBytes), udf = int64_t(kUdfMaxExtentBytes), half = 8;
  std::vector<int64_t> edges{0, 2048, iso - 2048, iso, iso + 2048, k4GiB, size};
  for (int64_t e = udf; e < size; e += udf) edges.push_back(e);
  std::sort(edges.begin(), edges.end());
  std::vector<Mark> marks;
  for (int64_t e : edges) {
    int64_t from = std::max<int64_t>(0, e - half), to = std::min(size, e + half);
    if (from >= to) continue;
    if (!marks.empty() && marks.back().at + int64_t(marks.back().bytes.size()) >= from) {
      from = marks.back().at + int64_t(marks.back().bytes.size());
    } else {
      marks.push_back({from, ""});
    }
    for (int64_t i = from; i < to; ++i) marks.back().bytes += char(1 + random() % 255);
  }
  return marks;
}

std::vector<HugeFile> MakeHugeFiles(const fs::path& folder, std::mt19937& random) {
  std::vector<HugeFile> files{{"4GIBM1.BIN", k4GiB - 1, {}}, {"4GIB.BIN", k4GiB, {}}, {"4GIBP1.BIN", k4GiB + 1, {}}};
  fs::create_directories(folder);
  for (HugeFile& f : files) {
    f.marks = MarksFor(f.size, random);
    fs::path path = folder / f.name;
    WriteFile(path, "");
    fs::resize_file(path, uintmax_t(f.size));
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const Mark& m : f.marks) out.seekp(m.at).write(m.bytes.data(), std::streamsize(m.bytes.size()));
    EXPECT_TRUE(out.flush()) << path;
  }
  return files;
}

// Compares what a reader gives of a huge file, from byte `from` on, with its marks and zeros. Every
// byte is compared, not windows and a checksum: the zeros go at memory speed against a zero
// block, and a sparse copy's holes by seeing that no mark lies in them, so the time is the
// readers' own. (Their limits: 7z leaves no holes in a copy, so its bytes come through a pipe;
// isoinfo knows no multi-extent files and gives only the part of the last record.)
class HugeCheck {
 public:
  HugeCheck(const HugeFile& file, int64_t from) : file_(file), at_(from) {}

  bool Data(const char* data, size_t n) {
    static const char zeros[1 << 16] = {};
    for (size_t done = 0; done < n && error_.empty();) {
      const Mark* m = NextMark(at_);
      if (m && m->at <= at_) {
        size_t part = std::min(n - done, size_t(m->at + int64_t(m->bytes.size()) - at_));
        Compare(data + done, m->bytes.data() + (at_ - m->at), part);
        done += part;
      } else {
        int64_t zerosTo = m ? m->at : file_.size;
        if (zerosTo <= at_) {
          error_ = "more than " + std::to_string(file_.size) + " bytes";
          break;
        }
        size_t part = std::min({n - done, sizeof zeros, size_t(zerosTo - at_)});
        Compare(data + done, zeros, part);
        done += part;
      }
    }
    return error_.empty();
  }

  bool Hole(int64_t to) {
    const Mark* m = NextMark(at_);
    if (m && m->at < to) error_ = "a hole at byte " + std::to_string(std::max(at_, m->at)) + " where data belongs";
    at_ = to;
    return error_.empty();
  }

  // Empty when every byte matched and the file ended at its size.
  std::string Finish() {
    if (error_.empty() && at_ != file_.size)
      error_ = std::to_string(at_) + " bytes, not " + std::to_string(file_.size);
    return error_;
  }

 private:
  // The first mark that ends after `at`, null when none does.
  const Mark* NextMark(int64_t at) const {
    auto it = std::upper_bound(file_.marks.begin(), file_.marks.end(), at, [](int64_t a, const Mark& m) {
      return a < m.at + int64_t(m.bytes.size());
    });
    return it == file_.marks.end() ? nullptr : &*it;
  }

  void Compare(const char* got, const char* want, size_t n) {
    if (std::memcmp(got, want, n) != 0) {
      size_t i = 0;
      while (got[i] == want[i]) ++i;
      char text[96];
      std::snprintf(text, sizeof text, "byte %lld is 0x%02x, not 0x%02x", static_cast<long long>(at_ + int64_t(i)),
                    unsigned(uint8_t(got[i])), unsigned(uint8_t(want[i])));
      error_ = text;
    }
    at_ += int64_t(n);
  }

  const HugeFile& file_;
  int64_t at_;
  std::string error_;
};

// A reader's copy on disk, walked by its data and holes (a copy without holes is all data).
std::string CheckHugeCopy(const fs::path& path, const HugeFile& file) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "not given";
  HugeCheck check(file, 0);
  const off_t end = lseek(fd, 0, SEEK_END);
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (off_t at = 0; ok && at < end;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) data = end;  // only a hole is left
    off_t hole = data < end ? lseek(fd, data, SEEK_HOLE) : end;
    ok = check.Hole(data);
    for (at = data; ok && at < hole;) {
      ssize_t n = pread(fd, buffer.data(), size_t(std::min<off_t>(hole - at, off_t(buffer.size()))), at);
      ok = n > 0 && check.Data(buffer.data(), size_t(n));
      at += std::max<ssize_t>(n, 0);
    }
  }
  close(fd);
  std::string error = check.Finish();
  return error.empty() && !ok ? "a read failed" : error;
}

// A reader's bytes on its standard output, from byte `from` of the file on.
std::string CheckHugeStream(const std::string& command, const HugeFile& file, int64_t from = 0) {
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  HugeCheck check(file, from);
  std::vector<char> buffer(1 << 20);
  for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), p)) > 0 && check.Data(buffer.data(), n);) {
  }
  std::string error = check.Finish();
  int status = pclose(p);
  return !error.empty() || status == 0 ? error : "ends with status " + std::to_string(status);
}

// Where a reader's copy put a huge file: the name in any case, without a version suffix.
fs::path FindCopy(const fs::path& root, const std::string& name) {
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n.size() > 2 && n.compare(n.size() - 2, 2, ";1") == 0) n.resize(n.size() - 2);
    std::transform(n.begin(), n.end(), n.begin(), ::toupper);
    if (n == name) return e.path();
  }
  return {};
}

std::multiset<std::string> Digests(const Contents& c) {
  std::multiset<std::string> out;
  for (auto& [path, digest] : c) out.insert(digest);
  return out;
}

// A random tree under `root`: folders up to five deep, one folder of 120 files, names of 1 to 40
// characters (unique within a folder whatever their case), and sizes around the block's edge;
// with `huge` also the folder of files at the 4 GiB edge, which it returns.
std::vector<HugeFile> MakeTree(const fs::path& root, unsigned seed, bool huge) {
  std::mt19937 random(seed);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-.";
  const int64_t sizes[] = {0, 1, 2047, 2048, 2049, 4095, 4096, 65536, 65537};
  std::map<fs::path, std::set<std::string>> taken;
  taken[root].insert("huge");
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
  return huge ? MakeHugeFiles(root / kHugeFolder, random) : std::vector<HugeFile>{};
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

// Whether the tree of `seed` holds the files at the 4 GiB edge. Without KELBURN_SWEEP_HUGE the
// first seed of one combination does, the one with every tree (ISO 9660, Joliet, 1999 and UDF),
// so that all the writer's records and descriptors of such files are read once.
bool WithHugeFiles(const Options& o, unsigned seed) {
  std::string choice = std::getenv("KELBURN_SWEEP_HUGE") ? std::getenv("KELBURN_SWEEP_HUGE") : "";
  if (choice == "0") return false;
  if (choice == "all") return true;
  return o.joliet && o.iso1999 && o.udf && !o.boot && seed == 1;
}

// The room the huge files need at once: kelburn-cli extract writes their zeros (12 GiB); their
// sources, the image and the other readers' copies keep holes.
constexpr uintmax_t kHugeRoom = (13ull << 30);

class IntegritySweep : public ::testing::TestWithParam<Options> {
 protected:
  TempDir dir;
};

TEST_P(IntegritySweep, EveryReaderGivesBackEveryFile) {
  const Options& o = GetParam();
  const std::vector<unsigned> seeds = Seeds();
  if (std::any_of(seeds.begin(), seeds.end(), [&](unsigned s) { return WithHugeFiles(o, s); })) {
    uintmax_t room = fs::space(dir.path()).available;
    if (room < kHugeRoom)
      GTEST_SKIP() << "the files of 4 GiB need " << (kHugeRoom >> 30) << " GiB free in " << dir.path() << ", "
                   << (room >> 20) << " MiB are (KELBURN_SWEEP_HUGE=0 sweeps without them)";
  }
  fs::path boot = dir.path() / "boot.img";
  WriteFile(boot, Pattern(1474560, 9));
  for (unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::path source = dir.path() / ("tree" + std::to_string(seed)), image = dir.path() / "sweep.iso";
    const std::vector<HugeFile> huge = MakeTree(source / "Sweep", seed, WithHugeFiles(o, seed));
    std::string options = std::string(o.joliet ? "" : "--no-joliet ") + (o.iso1999 ? "--iso1999 " : "") +
                          (o.udf ? "--udf " : "") + (o.boot ? "--boot " + Quote(boot.string()) + " " : "");
    Output made = Shell(std::string(KELBURN_CLI) + " mkiso " + options + "-o " + Quote(image.string()) + " " +
                        Quote((source / "Sweep").string()));
    ASSERT_EQ(made.status, 0) << made.text;
    Contents expected = ContentsOf(source);

    struct Reader {
      std::string name;
      std::string command;  // extracts into OUT
      bool showsLongNames;
      std::string type;  // of 7z
    };
    std::vector<Reader> readers = {
        {"xorriso", "xorriso -osirrox on:sparse=1m -indev " + Quote(image.string()) + " -extract / OUT", false, ""},
        {"7z -tiso", "", o.joliet, "iso"},
        {"kelburn-cli extract", std::string(KELBURN_CLI) + " extract -i " + Quote(image.string()) + " OUT",
         o.joliet || o.iso1999, ""},
    };
    if (o.udf) readers.push_back({"7z -tudf", "", true, "udf"});
    for (Reader& r : readers) {
      // 7z cannot leave holes: its copies of the huge files come through its standard output.
      if (!r.type.empty()) {
        r.command = "7z x -y -t" + r.type + " -oOUT " + Quote(image.string());
        Listing listed = huge.empty() ? Listing{} : List7z(image.string(), r.type);
        for (const HugeFile& f : huge) {
          auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& l) {
            return fs::path(l.first).filename() == f.name;
          });
          if (it == listed.end()) {
            ADD_FAILURE() << r.name << " does not list " << f.name;
            continue;
          }
          std::string path = Quote(it->first.substr(1));
          r.command += " -x!" + path;
          EXPECT_EQ(CheckHugeStream("7z x -t" + r.type + " -so " + Quote(image.string()) + " " + path, f), "")
              << r.name << " gives other bytes of " << f.name;
        }
      }
      fs::path out = dir.path() / "out";
      std::string command = r.command;
      command.replace(command.find("OUT"), 3, Quote(out.string()));
      Output o2 = Shell(command);
      ASSERT_EQ(o2.status, 0) << r.name << ":\n" << o2.text;
      for (const HugeFile& f : huge) {
        if (r.type.empty()) {
          fs::path copy = FindCopy(out, f.name);
          EXPECT_EQ(copy.empty() ? "not given" : CheckHugeCopy(copy, f), "") << r.name << " gives other bytes of " << f.name;
          if (!copy.empty()) fs::remove(copy);
        }
      }
      Contents got = ContentsOf(out);
      fs::remove_all(out);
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
    // isoinfo -x gives only the last record's part of a multi-extent file (it knows no
    // multi-extent files): that part's bytes it must give. It reads the 1999 tree when there is
    // one (and no -J).
    for (const HugeFile& f : huge) {
      std::string path =
          "/" + std::string(o.joliet || o.iso1999 ? "Sweep" : "SWEEP") + "/" + kHugeFolder + "/" + f.name;
      int64_t last = (f.size - 1) / int64_t(kMaxExtentBytes) * int64_t(kMaxExtentBytes);
      EXPECT_EQ(CheckHugeStream("isoinfo " + std::string(o.joliet ? "-J " : "") + "-i " + Quote(image.string()) +
                                    " -x " + Quote(path),
                                f, last),
                "")
          << "isoinfo -x of " << f.name;
    }
    fs::remove(image);
    fs::remove_all(source);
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
