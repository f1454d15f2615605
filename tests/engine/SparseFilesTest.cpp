// Sparse files through kelburn-cli: their holes are not read when an image is made of them, the
// image is the one their dense copies make, and extracted they keep their holes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CliSupport.h"
#include "ImageFixture.h"
#include "stream/ReadAhead.h"

#ifndef _WIN32
#include <sys/stat.h>

namespace kel::test {
namespace {

// 2023-04-05 06:07:08 UTC: with it the ctimes of the trees (the time of the test) are recorded as
// it, and a tree and its copy record the same times.
constexpr const char* kEpoch = "1680674828";

struct Piece {
  int64_t at;
  std::string bytes;
};

// A file of `size` bytes that holds `pieces`; the rest is holes.
void MakeSparse(const fs::path& path, int64_t size, const std::vector<Piece>& pieces) {
  WriteFile(path, "");
  fs::resize_file(path, uint64_t(size));
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const Piece& p : pieces) {
    f.seekp(p.at);
    f.write(p.bytes.data(), std::streamsize(p.bytes.size()));
  }
}

// Bytes the file system gives the file room for.
int64_t Allocated(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
}

class SparseFiles : public ::testing::Test {
 protected:
  Output MakeIso(const std::string& args) {
    Output o = Shell(std::string("TZ=UTC SOURCE_DATE_EPOCH=") + kEpoch + " " + KELBURN_CLI + " mkiso " + args);
    EXPECT_EQ(o.status, 0) << args << ":\n" << o.text;
    return o;
  }
  TempDir dir;
};

// Only the data of a sparse source is read, when its duplicates are looked for and compared and
// when it is streamed: what the system holds of it afterwards is its data (and what it reads
// ahead of it), not its holes.
TEST_F(SparseFiles, TheHolesOfASourceAreNotRead) {
  const int64_t size = 256 << 20;
  const std::vector<Piece> pieces = {{0, "start"}, {(100 << 20) + 3, "middle"}, {size - 3, "end"}};
  const fs::path sources[] = {dir / "t/big.bin", dir / "t/same.bin"};
  for (const fs::path& source : sources) {
    MakeSparse(source, size, pieces);
    ASSERT_LT(testutil::ResidentBytes(source), 1 << 20) << "the data just written, no more";
  }
  Output made = MakeIso("--dedup -o " + Quote((dir / "big.iso").string()) + " " + Quote((dir / "t").string()));
  EXPECT_NE(made.text.find("2 files of 268435456 bytes:\n"), std::string::npos) << made.text;
  for (const fs::path& source : sources) EXPECT_LT(testutil::ResidentBytes(source), 16 << 20) << source;
}

// Sources with holes at every place relative to blocks and packets make the image their dense
// copies make, with every layout; extracted, each is its source again and keeps its holes, and the
// image's holes are not read.
TEST_F(SparseFiles, ASparseSourceMakesTheImageOfItsDenseCopyAndIsExtractedSparse) {
  const fs::path sparse = dir / "sparse/t", dense = dir / "dense/t";
  struct File {
    const char* name;
    int64_t size;
    std::vector<Piece> pieces;
  } files[] = {
      {"edges.bin", (64 << 20) + 123,
       {{0, Pattern(10, 1)}, {(2 << 20) - 3, Pattern(7, 2)}, {(40 << 20) + 1000, Pattern(70000, 3)},
        {(64 << 20) + 100, Pattern(23, 4)}}},
      {"holes only.bin", (3 << 20) + 1, {}},
      {"hole at the end.bin", 9 << 20, {{4096, Pattern(5000, 5)}}},
  };
  for (const File& f : files) MakeSparse(sparse / f.name, f.size, f.pieces);
  WriteFile(sparse / "sub/small.txt", "small\n");
  fs::create_directories(dense.parent_path());
  ASSERT_EQ(Shell("cp -r --sparse=never " + Quote(sparse.string()) + " " + Quote(dense.parent_path().string()) +
                  " && find " + Quote((dir / "sparse").string()) + " " + Quote((dir / "dense").string()) +
                  " -exec touch -d @1600000000 {} +")
                .status,
            0);
  for (const File& f : files) ASSERT_LT(Allocated(sparse / f.name), Allocated(dense / f.name) / 8) << f.name;

  for (const std::string options : {"", "--udf --rock --iso1999"}) {
    std::string fromSparse = (dir / "sparse.iso").string(), fromDense = (dir / "dense.iso").string();
    MakeIso(options + " -o " + Quote(fromSparse) + " " + Quote(sparse.string()));
    // Extracting reads the image's data, not its holes.
    fs::path out = dir / "out";
    fs::remove_all(out);
    CliRun extracted = Cli("extract -i " + Quote(fromSparse) + " " + Quote(out.string()));
    ASSERT_EQ(extracted.status, 0) << extracted.out;
    EXPECT_LT(testutil::ResidentBytes(fromSparse), 16 << 20) << options;
    for (const File& f : files) {
      fs::path back = out / "t" / f.name;
      Output equal = Shell("cmp " + Quote(back.string()) + " " + Quote((sparse / f.name).string()));
      EXPECT_EQ(equal.status, 0) << options << " " << f.name << ":\n" << equal.text;
      EXPECT_LT(Allocated(back), 1 << 20) << options << " " << f.name;
    }
    EXPECT_EQ(ReadFile(out / "t/sub/small.txt"), "small\n");

    MakeIso(options + " -o " + Quote(fromDense) + " " + Quote(dense.string()));
    Output same = Shell("cmp " + Quote(fromSparse) + " " + Quote(fromDense));
    EXPECT_EQ(same.status, 0) << options << ":\n" << same.text;
  }
}

// A source cut short into its holes after it was added fails the run as any source that ends
// early: the holes it had give no zeros beyond its end.
TEST_F(SparseFiles, ASourceCutShortInAHoleFailsTheRun) {
  const int64_t size = 8 << 20;
  for (int32_t width : {kMinReadAhead, kMaxReadAhead}) {
    SCOPED_TRACE(width);
    fs::path source = dir / "cut.bin";
    MakeSparse(source, size, {{0, "start"}});
    ROVERoderaZav engine(nullptr);
    engine.ClearAll();
    engine.Compilation().ReadAheadFiles = width;
    engine.InsertFileW(u"\\", Wide(source));
    engine.Prepare();
    fs::resize_file(source, 5 << 20);
    BuildResult r = BuildImage(engine, dir / "cut.iso");
    EXPECT_TRUE(r.reported);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(engine.ErrorReason(), "the file ended after 5242880 of the 8388608 bytes it had when it was added");
    EXPECT_FALSE(fs::exists(dir / "cut.iso"));
  }
}

}  // namespace
}  // namespace kel::test
#endif
