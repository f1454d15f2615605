#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <thread>

#include "ImageFixture.h"
#include "stream/CDBurner.h"
#include "stream/ReadAhead.h"

namespace kel {
namespace {

using namespace test;

class ImageBuildTest : public ::testing::Test {
 protected:
  ImageBuildTest() { engine.ClearAll(); }
  fs::path Source(const std::string& name, const std::string& bytes) {
    WriteFile(dir / name, bytes);
    return dir / name;
  }
  // Builds the prepared compilation one file in flight, with the most in flight and with 5, and
  // expects the same whole image each time; `first` gets the image of one file in flight.
  void ExpectTheSameImageAtEveryReadAhead(std::string& first) {
    std::vector<std::string> images;
    for (int32_t width : {kMinReadAhead, kMaxReadAhead, 5}) {
      engine.Compilation().ReadAheadFiles = width;
      BuildResult r = BuildImage(engine, dir / "out.iso");
      ASSERT_FALSE(r.failed) << width;
      images.push_back(ReadFile(dir / "out.iso"));
    }
    ASSERT_EQ(images[0].size(), size_t(engine.ImageSize()) * 2048);
    EXPECT_TRUE(testutil::SameBytes(images[0], images[1])) << "one file in flight against " << kMaxReadAhead;
    EXPECT_TRUE(testutil::SameBytes(images[0], images[2])) << "one file in flight against 5";
    first = std::move(images[0]);
  }
  TempDir dir;
  ROVERoderaZav engine{nullptr};
};

TEST_F(ImageBuildTest, ImageHoldsEveryFileAndReportsSuccessOnTheWriterThread) {
  std::string a = Pattern(300000, 1);
  engine.InsertFileW(u"\\", Wide(Source("a.bin", a)));
  engine.Prepare();
  BuildResult r = BuildImage(engine, dir / "out.iso");
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.reported);
  EXPECT_FALSE(r.failed);
  EXPECT_NE(r.sender, &engine);  // without owner the writer thread object is the Sender
  EXPECT_EQ(engine.ErrorNumber(), 0u);
  std::string image = ReadFile(dir / "out.iso");
  ASSERT_EQ(image.size(), size_t(engine.ImageSize()) * 2048);
  EXPECT_EQ(engine.BlocksWritten(), engine.ImageSize());
  EXPECT_EQ(image.substr(size_t(engine.Compilation().FirstDataSector) * 2048, a.size()), a);
  EXPECT_EQ(engine.ComponentStatus(), stIdle);
}

TEST(ImageBuildOwner, WithAnOwnerTheEventComesThroughTheMessageWindow) {
  TempDir dir;
  TComponent owner(nullptr);
  auto* engine = new ROVERoderaZav(&owner);
  engine->ClearAll();
  AddMemoryFile(*engine, u"\\", u"m.txt", 5000);
  engine->Prepare();
  TObject* sender = nullptr;
  std::thread::id thread;
  bool failed = true;
  engine->SetOnWriteDone([&](TObject* s, uint8_t, bool f) {
    sender = s;
    failed = f;
    thread = std::this_thread::get_id();
  });
  ASSERT_TRUE(engine->BuildISOImageW(Wide(dir / "o.iso")));
  for (int i = 0; i < 600 && !sender; ++i) platform::WaitAndPumpMessages(100);
  EXPECT_EQ(sender, engine);
  EXPECT_FALSE(failed);
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST_F(ImageBuildTest, MissingFolderGivesError3OnceAndNoEvent) {
  engine.Prepare();
  fs::path image = dir / "no/such/folder/x.iso";
  BuildResult r = BuildImage(engine, image);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.reported);
  EXPECT_EQ(engine.ErrorNumber(), 3u);
  EXPECT_EQ(engine.ErrorNumber(), 0u);
  r = BuildImage(engine, image);
  EXPECT_EQ(engine.ErrorString(), "Error creating file \\" + image.string() + "\\");
}

TEST_F(ImageBuildTest, ChangedOrUnpreparedCompilationIsRefusedBeforeAnythingExists) {
  engine.InsertFileW(u"\\", Wide(Source("a.txt", "a")));
  engine.Prepare();
  engine.InsertFileW(u"\\", Wide(Source("b.txt", "b")));
  BuildResult r = BuildImage(engine, dir / "out.iso");
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.reported);
  EXPECT_FALSE(fs::exists(dir / "out.iso"));
  EXPECT_EQ(engine.ErrorString(), "Data not prepared ");
}

// Sources that fail during the run: the run reports failure with the source's name and the
// system's reason, whether the producer reads them itself or its readers read them ahead (a head
// or a range of a larger source), the first failing source in stream order is the one reported,
// and the image file of an earlier run stays as it was, with nothing beside it.
TEST_F(ImageBuildTest, SourcesThatFailDuringTheRunFailIt) {
  enum class Fault { Vanishes, Shrinks, ShrinksBeyondItsHead, BecomesAFolder };
  const std::string earlier = Pattern(4096, 9);
  WriteFile(dir / "out.iso", earlier);
  const std::map<Fault, std::string> reasons = {
      {Fault::Vanishes, "No such file or directory"},
      {Fault::Shrinks, "the file ended after 1000 of the 200000 bytes it had when it was added"},
      {Fault::ShrinksBeyondItsHead, "the file ended after 150001 of the 200000 bytes it had when it was added"},
      {Fault::BecomesAFolder, "Is a directory"},
  };
  for (int32_t width : {kMinReadAhead, kMaxReadAhead})
  for (Fault fault : {Fault::Vanishes, Fault::Shrinks, Fault::ShrinksBeyondItsHead, Fault::BecomesAFolder}) {
    SCOPED_TRACE(width);
    engine.ClearAll();
    engine.Compilation().ReadAheadFiles = width;
    engine.InsertFileW(u"\\", Wide(Source("first.bin", Pattern(100000, 1))));
    fs::path victim = Source("victim.bin", Pattern(200000, 2));
    engine.InsertFileW(u"\\", Wide(victim));
    // A later source that fails too, perhaps sooner: it is not the one reported.
    fs::path later = Source("later.bin", Pattern(3 << 20, 3));
    engine.InsertFileW(u"\\", Wide(later));
    engine.Prepare();
    fs::remove(victim);
    fs::remove(later);
    if (fault == Fault::Shrinks) WriteFile(victim, Pattern(1000, 2));
    if (fault == Fault::ShrinksBeyondItsHead) WriteFile(victim, Pattern(150001, 2));
    if (fault == Fault::BecomesAFolder) fs::create_directory(victim);
    BuildResult r = BuildImage(engine, dir / "out.iso");
    EXPECT_TRUE(r.reported) << int(fault);
    EXPECT_TRUE(r.failed) << int(fault);
    EXPECT_EQ(engine.ErrorString(), "Error opening file \\" + victim.string() + "\\") << int(fault);
#ifndef _WIN32
    EXPECT_EQ(engine.ErrorReason(), reasons.at(fault)) << int(fault);
#endif
    EXPECT_EQ(ReadFile(dir / "out.iso"), earlier) << int(fault);
    fs::remove_all(victim);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().filename() != "first.bin";
    EXPECT_EQ(files, 1u) << "only the earlier image beside the source, " << int(fault);
  }
}

// Reading ahead changes no byte of the image: one file in flight or the most, small files and
// large, a memory file among them, with the UDF bridge, through a ring that fills.
TEST_F(ImageBuildTest, ReadAheadOfOneFileOrOfTheMostGivesTheSameImage) {
  const size_t sizes[] = {0, 1, 2047, 2048, 2049, 4096, 65535, 65536, 65537, 200001, (1u << 20) + 3};
  for (int d = 0; d < 7; ++d) engine.CreateDirW(u"\\", u"d" + Wide(std::to_string(d)));
  for (int i = 0; i < 400; ++i) {
    size_t size = i % 3 == 0 ? sizes[size_t(i / 3) % std::size(sizes)] : size_t(i * 37 % 5000);
    std::u16string folder = u"\\d" + Wide(std::to_string(i % 7));
    engine.InsertFileW(folder, Wide(Source("s/f" + std::to_string(i), Pattern(size, unsigned(i)))));
    if (i == 200) AddMemoryFile(engine, u"\\", u"memory.bin", 300000);
  }
  engine.SetUDFBridge(true);
  engine.SetCacheSize(2);
  engine.Prepare();
  std::string image;
  ExpectTheSameImageAtEveryReadAhead(image);
}

// The places where the readers' ranges meet the producer's own chunks: sources spanning packets,
// one ending exactly on a packet edge, one larger than the ring, empty ones between them. Each
// layout gives the same image read one file at a time or with the readers.
TEST_F(ImageBuildTest, EveryLayoutOfSourcesGivesTheSameImageWhateverTheReadAhead) {
  struct Layout {
    const char* name;
    std::vector<size_t> sizes;
    bool endOnPacketEdge;  // the first source is sized to end on a packet edge
  };
  const Layout layouts[] = {
      {"spanning packets", {65537, 3 * 65536 + 2047, 131071, 70000}, false},
      {"ending on a packet edge", {2 * 65536, 65536, 1}, true},
      {"larger than the ring", {(5u << 20) + 7, 100}, false},
      {"empty ones between", {0, 3 * 65536, 0, 0, 65536 + 1, 0}, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    auto compile = [&](size_t firstSize) {
      engine.ClearAll();
      engine.SetCacheSize(2);
      for (size_t i = 0; i < layout.sizes.size(); ++i) {
        size_t size = i == 0 ? firstSize : layout.sizes[i];
        engine.InsertFileW(u"\\", Wide(Source("f" + std::to_string(i), Pattern(size, unsigned(i + 1)))));
      }
      engine.Prepare();
    };
    auto first = [&]() -> const TFileEntry& {
      for (int32_t i = 0; i < engine.Compilation().FileCounter; ++i) {
        const TFileEntry& e = *engine.Compilation().Files[size_t(i)];
        if (e.Path && std::u16string_view(e.Path).ends_with(u"f0")) return e;
      }
      throw std::runtime_error("no f0");
    };
    auto start = [&] { return engine.Compilation().FirstDataSector + first().Address; };
    compile(layout.sizes[0]);
    if (layout.endOnPacketEdge) {
      // Sizes of files do not move the data: the first source starts where it did.
      uint32_t was = start();
      compile(layout.sizes[0] + (kPacketBlocks - was % kPacketBlocks) * size_t(kBlockSize));
      ASSERT_EQ(start(), was);
      ASSERT_EQ((start() + first().FileSize / kBlockSize) % kPacketBlocks, 0u);
    }
    std::string image;
    ASSERT_NO_FATAL_FAILURE(ExpectTheSameImageAtEveryReadAhead(image));
    std::string bytes = Pattern(size_t(first().FileSize), 1);
    EXPECT_EQ(image.substr(size_t(start()) * 2048, bytes.size()), bytes);
  }
}

#ifndef _WIN32
// Sources on the disk, not in memory, are fetched ahead of the readers: the image is the one their
// data gives from memory.
TEST_F(ImageBuildTest, SourcesOnTheDiskGiveTheImageTheyGiveFromMemory) {
  std::vector<fs::path> sources;
  for (size_t size : {(9u << 20) + 7, 65537u, 3u << 20})
    sources.push_back(Source("s" + std::to_string(sources.size()), Pattern(size, unsigned(sources.size() + 1))));
  for (const fs::path& p : sources) engine.InsertFileW(u"\\", Wide(p));
  engine.Prepare();
  ASSERT_FALSE(BuildImage(engine, dir / "memory.iso").failed);
  for (const fs::path& p : sources)
    if (!testutil::DropFromMemory(p)) GTEST_SKIP() << "the temporary folder's file system keeps files in memory";
  ASSERT_FALSE(BuildImage(engine, dir / "disk.iso").failed);
  std::string image = ReadFile(dir / "disk.iso");
  ASSERT_EQ(image.size(), size_t(engine.ImageSize()) * 2048);
  EXPECT_TRUE(testutil::SameBytes(image, ReadFile(dir / "memory.iso")));
}

// An abort while the readers fill a large source into the ring stops the run soon after.
TEST_F(ImageBuildTest, AbortWhileReadersFillALargeSourceEndsTheRun) {
  fs::path big = dir / "sparse.bin";
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, 4ull << 30);
  engine.InsertFileW(u"\\", Wide(big));
  engine.SetCacheSize(2);
  engine.Prepare();
  std::atomic<bool> stop = false;
  std::thread aborter([&] {
    while (!stop && engine.BlocksWritten() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    engine.AbortOperation();
  });
  BuildResult r = BuildImage(engine, "/dev/null");
  stop = true;
  aborter.join();
  EXPECT_TRUE(r.reported);
  EXPECT_TRUE(r.failed);
  EXPECT_LT(engine.BlocksWritten(), engine.ImageSize());
  EXPECT_EQ(engine.ErrorString(), "Aborted by user");
}
#endif

TEST_F(ImageBuildTest, AFullOutputFailsTheRun) {
  AddMemoryFile(engine, u"\\", u"m.bin", 1 << 20);
  engine.Prepare();
  BuildResult r = BuildImage(engine, "/dev/full");
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(engine.ErrorStringW(), u"Error creating file \\'/dev/full\\'");
}

TEST_F(ImageBuildTest, AbortDuringTheRunEndsItWithFailureAndError4) {
  engine.SetCacheSize(2);
  bool asked = false;
  engine.InsertMemoryFileW(u"\\", FindData(u"big.bin", 64 << 20),
                           [&](TObject*, pFileEntry, uint32_t position, void* buffer, uint32_t& size) {
                             if (position < (16u << 20) || asked) return;
                             asked = true;
                             engine.AbortOperation();
                           });
  engine.Prepare();
  BuildResult r = BuildImage(engine, dir / "out.iso");
  EXPECT_TRUE(r.reported);
  EXPECT_TRUE(r.failed);
  EXPECT_LT(engine.BlocksWritten(), engine.ImageSize());
  EXPECT_EQ(engine.ErrorString(), "Aborted by user");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no partial image";
}

TEST_F(ImageBuildTest, AbortBeforeTheWriterStartsReportsFailureAndReturnsFalse) {
  // The producer may still be in the data callback when the test body ends: the callback keeps
  // its events alive.
  auto release = std::make_shared<platform::Event>(true), inside = std::make_shared<platform::Event>(true);
  engine.InsertMemoryFileW(u"\\", FindData(u"slow.bin", 4096),
                           [release, inside](TObject*, pFileEntry, uint32_t, void*, uint32_t&) {
                             inside->Set();
                             release->Wait(60000);
                           });
  engine.Prepare();
  std::thread aborter([&] {
    inside->Wait(60000);
    engine.AbortOperation();
    release->Set();
  });
  BuildResult r = BuildImage(engine, dir / "out.iso");
  aborter.join();
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.reported);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.sender, &engine);
  EXPECT_EQ(engine.ErrorNumber(), 4u);
}

TEST_F(ImageBuildTest, DestroyingTheComponentStopsItsRun) {
  auto* e = new ROVERoderaZav(nullptr);
  e->ClearAll();
  e->SetCacheSize(2);
  AddMemoryFile(*e, u"\\", u"big.bin", 256 << 20);
  e->Prepare();
  std::atomic<int> reports = 0;
  std::atomic<bool> failed = false;
  e->SetOnWriteDone([&](TObject*, uint8_t, bool f) {
    ++reports;
    failed = f;
  });
  ASSERT_TRUE(e->BuildISOImageW(Wide(dir / "out.iso")));
  delete e;  // the run ends first, with its one report
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(failed);
}

TEST(ErrorTexts, EveryNumberHasItsTexts) {
  TCDFiles cd;
  struct Case {
    uint32_t number;
    const char16_t* fileName;
    const char* ansi;
    const char16_t* wide;
  } cases[] = {
      {0, u"", "Unknown/No Error!", u"Unknown/No Error!"},
      {1, u"", "Data not prepared ", u"Data not prepared"},
      {2, u"/a/b.txt", "Error opening file \\/a/b.txt\\", u"Error opening file \\'/a/b.txt\\'"},
      {2, u"", "Error opening file", u"Error opening file \\'\\'"},
      {3, u"/x.iso", "Error creating file \\/x.iso\\", u"Error creating file \\'/x.iso\\'"},
      {3, u"", "Error creating file", u"Error creating file"},
      {4, u"", "Aborted by user", u"Aborted by user"},
      {0x3A00, u"", "Hardware Error 14848", u"Hardware Error \\'14848"},
  };
  for (const Case& c : cases) {
    cd.FileName = c.fileName;
    EXPECT_EQ(ErrorString(cd, c.number), c.ansi);
    EXPECT_EQ(ErrorStringW(cd, c.number), c.wide);
  }
}

}  // namespace
}  // namespace kel
