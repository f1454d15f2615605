// A session appended behind an imported one, written into the same image file at the next free
// block (as a multi-session disc holds it): xorriso, loading the last session, and the import both
// see the union with the new versions, and the old data stays where the first session put it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "check/BlockSource.h"
#include "check/SessionImport.h"
#include "ImageFixture.h"
#include "ReaderSupport.h"
#include "stream/CDBurner.h"

namespace kel::test {
namespace {

// Writes the stream into an existing image file from block `start` on, laid out for that block.
class AppendTarget final : public TWriteTarget {
 public:
  AppendTarget(const fs::path& file, uint32_t start)
      : file_(platform::OpenFile(Wide(file), platform::FileMode::OpenAlways)), start_(start) {}
  void SetUp(TCDFiles& cd) override {
    cd.FirstWritableSector = start_;
    cd.VDImageSize = start_;
  }
  bool Write(const uint8_t* data, uint32_t size) override {
    bool ok = file_->Seek(int64_t(start_) * kBlockSize + position_) && file_->Write(data, size);
    position_ += size;
    return ok;
  }
  bool Close() override { return file_->Close(); }

 private:
  std::unique_ptr<platform::File> file_;
  uint32_t start_;
  int64_t position_ = 0;
};

std::string Xorriso(const std::string& args) {
  // Its messages go to stderr and stay out of the listing.
  Output o = Shell("{ xorriso -abort_on FAILURE " + args + " 2>/dev/null; }");
  EXPECT_EQ(o.status, 0) << args;
  return o.text;
}

TEST(AppendedSession, UnionWithNewVersionsAndOldDataInPlace) {
  TempDir dir;
  std::string oldText = Pattern(5000, 1), keepV1 = Pattern(3000, 2), keepV2 = Pattern(7000, 3), added = Pattern(70000, 4);
  WriteFile(dir / "v1/old.txt", oldText);
  WriteFile(dir / "v1/keep.txt", keepV1);
  WriteFile(dir / "v1/sub/deep.bin", oldText + keepV1);
  WriteFile(dir / "v2/keep.txt", keepV2);
  WriteFile(dir / "v2/new.bin", added);
  fs::path disc = dir / "disc.iso";

  ROVERoderaZav first(nullptr);
  first.ClearAll();
  first.InsertDirW(u"\\", Wide(dir / "v1"), u"*.*", true, false);
  first.Prepare();
  ASSERT_FALSE(BuildImage(first, disc).failed);
  uint32_t start = uint32_t(fs::file_size(disc) / kBlockSize);

  ROVERoderaZav second(nullptr);
  second.ClearAll();
  ASSERT_TRUE(second.MountISOImage(disc.string()));
  int64_t keepBefore = second.FileAddress(int32_t(second.FindFile("\\", "keep.txt")));
  second.SetReplaceFile(true);
  second.InsertDirW(u"\\", Wide(dir / "v2"), u"*.*", true, false);
  second.Prepare();
  platform::Event done(true);
  bool failed = true;
  TWriteDoneEvent onDone = [&](TObject*, uint8_t, bool f) {
    failed = f;
    done.Set();
  };
  second.SetOnWriteDone(onDone);
  ASSERT_TRUE(StartRecording(second.Compilation(), std::make_unique<AppendTarget>(disc, start), &second, onDone));
  ASSERT_TRUE(done.Wait(60000));
  EndRun(second.Compilation());
  ASSERT_FALSE(failed);

  // xorriso, loading the session that starts at `start`.
  fs::path out = dir / "xorriso";
  Xorriso("-indev " + disc.string() + " -load lba " + std::to_string(start) + " -osirrox on -extract / " + out.string());
  EXPECT_TRUE(ReadFile(out / "old.txt") == oldText);
  EXPECT_TRUE(ReadFile(out / "sub/deep.bin") == oldText + keepV1);
  EXPECT_TRUE(ReadFile(out / "keep.txt") == keepV2);
  EXPECT_TRUE(ReadFile(out / "new.bin") == added);

  // The import of the last session sees the same union; the old version is still at its address.
  TCDFiles cd;
  ClearAll(cd);
  auto file = platform::OpenFile(Wide(disc), platform::FileMode::ReadExisting);
  TImageFileSource source(*file);
  TSessionVolume volume;
  ASSERT_TRUE(FindSessionVolume(source, start + 16, 16, volume));
  TDiscTree tree;
  ReadTree(source, volume, tree);
  ImportTree(cd, tree, cd.RootDir);
  auto bytesOf = [&](std::u16string_view folder, std::u16string_view name) {
    int id = FindFile(cd, folder, name);
    if (id < 0) return std::string("<missing>");
    const TFileEntry& e = *cd.Files[size_t(id)];
    std::string bytes;
    ReadExtent(source, e.Address, e.FileSize, [&](const uint8_t* d, uint32_t n, uint32_t) {
      bytes.append(reinterpret_cast<const char*>(d), n);
      return true;
    });
    return bytes;
  };
  EXPECT_TRUE(bytesOf(u"\\", u"old.txt") == oldText);
  EXPECT_TRUE(bytesOf(u"\\sub", u"deep.bin") == oldText + keepV1);
  EXPECT_TRUE(bytesOf(u"\\", u"keep.txt") == keepV2);
  EXPECT_TRUE(bytesOf(u"\\", u"new.bin") == added);
  EXPECT_GE(cd.Files[size_t(FindFile(cd, u"\\", u"keep.txt"))]->Address, start);
  std::string v1(keepV1.size(), '\0');
  ASSERT_TRUE(file->Seek(keepBefore) && file->Read(v1.data(), int64_t(v1.size())) == int64_t(v1.size()));
  EXPECT_TRUE(v1 == keepV1);
}

}  // namespace
}  // namespace kel::test
