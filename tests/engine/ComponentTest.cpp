/*
 * Tests the engine component from outside: its settings, its queries by number, the delivery of
 * completion events, and ownership between components. Setters are checked twice, through their
 * getters and through the record that Compilation() returns. Ownership decides how an event
 * travels: with an owner, a notification raised on a worker waits until the creating thread pumps
 * its messages, and without one the worker calls the handler itself. For that reason the event
 * tests start a real thread and compare thread ids.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "completion/Completion.h"
#include "component/Component.h"
#include "TestUtil.h"

using namespace kel;
using testutil::A;
using testutil::TempDir;
using testutil::W;

TEST(ComponentSettings, InitialValuesDifferFromStoredDefaultsWhereSaid) {
  ROVERoderaZav engine(nullptr);
  EXPECT_EQ(engine.CacheSize(), 32u);
  EXPECT_FALSE(engine.UDFBridge());
  EXPECT_TRUE(engine.BurnProof());
  EXPECT_FALSE(engine.TestWrite());
  EXPECT_FALSE(engine.FinalizeDisc());
  EXPECT_FALSE(engine.ReplaceFile());
  EXPECT_TRUE(engine.JolietFileSystem());
  EXPECT_FALSE(engine.ISO9660v1999FS());
  EXPECT_EQ(engine.ComponentStatus(), stIdle);
  EXPECT_FALSE(engine.Version().empty());
  EXPECT_EQ(engine.BootImage(), "");
}

TEST(ComponentSettings, CacheSizeHasAFloorOfTwoMegabytes) {
  ROVERoderaZav engine(nullptr);
  // Each row holds the value passed, the megabytes read back and the bytes stored. 0 and 1 are
  // raised to 2, which is 2 * 1048576 = 2097152 bytes, while 64 passes unchanged.
  struct Case {
    uint32_t set, get, bytes;
  } cases[] = {{0, 2, 2097152}, {1, 2, 2097152}, {2, 2, 2097152}, {64, 64, 64u << 20}};
  for (const Case& c : cases) {
    engine.SetCacheSize(c.set);
    EXPECT_EQ(engine.CacheSize(), c.get);
    EXPECT_EQ(engine.Compilation().CacheSize, c.bytes);
  }
}

TEST(ComponentSettings, VolumeLabelHasTwoViewsAndRoomFor31Characters) {
  ROVERoderaZav engine(nullptr);
  engine.SetVolumeID("A RATHER LONG VOLUME LABEL TEXT");
  engine.SetVolumeID("SHORT");
  EXPECT_EQ(engine.VolumeID(), "SHORT");
  EXPECT_EQ(A(engine.VolumeIDW()), "SHORT");
  // Seven bytes are compared because a plain string copy would end at byte 5 and leave the E of
  // RATHER at byte 6.
  EXPECT_EQ(std::memcmp(engine.Compilation().VolumeLabel, "SHORT\0\0", 7), 0);  // no trace of the longer one

  // The 8-bit form is in the system's code page: UTF-8 on POSIX, 1252 where Wine runs the Windows
  // build in an English locale.
#ifdef _WIN32
  const std::string e = "\xE9";
#else
  const std::string e = "\xC3\xA9";
#endif
  engine.SetVolumeIDW(u"Fotos \u00e9t\u00e9 2009");
  EXPECT_EQ(engine.VolumeID(), "Fotos " + e + "t" + e + " 2009");

  engine.SetVolumeID(std::string(40, 'L'));
  EXPECT_EQ(engine.VolumeID(), std::string(31, 'L'));
  EXPECT_EQ(engine.VolumeIDW().size(), 31u);

  // The 8-bit form keeps as many whole letters as fit 31 bytes: of sixteen letters of two bytes
  // (UTF-8) fifteen, of one byte (a Windows code page) all.
  engine.SetVolumeIDW(std::u16string(16, u'\u00e9'));
  // Sixteen letters are below the limit of 31, so the wide view keeps them all even where the
  // 8-bit view drops one: 16 * 2 = 32 bytes is one too many.
  EXPECT_EQ(engine.VolumeIDW().size(), 16u);
  std::string letters;
  for (size_t i = 0; i < (e.size() == 1 ? 16u : 15u); ++i) letters += e;
  EXPECT_EQ(engine.VolumeID(), letters);

  engine.SetVolumeID("");
  EXPECT_EQ(engine.VolumeID(), "");
  EXPECT_EQ(engine.VolumeIDW(), u"");
}

TEST(ComponentSettings, BootImageTakesOnlyTheFourImageSizes) {
  TempDir tmp;
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  auto sized = [&](const std::string& name, size_t size) { return tmp.File(name, std::string(size, '\x55')).string(); };
  std::string floppy = sized("floppy.img", 1474560);
  for (int size : kBootImageSizes) {
    std::string path = sized("boot" + std::to_string(size), size_t(size));
    engine.SetBootImage(path);
    EXPECT_EQ(engine.BootImage(), path);
    EXPECT_EQ(engine.Compilation().BootImageSize, size);
  }
  engine.SetBootImage(floppy);
  // One byte more than the floppy image: the size has to match exactly, and a refused call leaves
  // the earlier image in place.
  engine.SetBootImage(sized("odd.img", 1474561));
  EXPECT_EQ(engine.BootImage(), floppy);
  // Neither an empty path nor a missing file clears the image; ClearAll resets both path and size.
  engine.SetBootImage("");
  EXPECT_EQ(engine.BootImage(), floppy);
  engine.SetBootImage((tmp.path() / "missing.img").string());
  EXPECT_EQ(engine.BootImage(), floppy);
  engine.ClearAll();
  EXPECT_EQ(engine.BootImage(), "");
  EXPECT_EQ(engine.Compilation().BootImageSize, 0);
}

TEST(ComponentQueries, InvalidNumbersGiveEmptyResults) {
  TempDir tmp;
  auto file = tmp.File("f.txt", "12345");
  ROVERoderaZav engine(nullptr);
  engine.ClearAll();
  engine.CreateDirW(u"\\", u"dir");
  engine.InsertFileW(u"\\dir", W(file));
  // Entries are numbered from 0, so the count itself is the first number out of range. Here entry
  // 0 is the folder and entry 1 the file.
  int n = int(engine.FilesCount());
  EXPECT_EQ(engine.FileName(n), u"");
  EXPECT_EQ(engine.FileAddress(-1), -1);
  EXPECT_EQ(engine.FileSize(n), -1);
  EXPECT_EQ(engine.SourcePath(n), u"");
  EXPECT_EQ(engine.ShortFileName(-1), "");
  EXPECT_FALSE(engine.IsDirectory(n));
  // Folders also have numbers of their own: dir is folder 1 here, though it is entry 0 among the
  // files.
  EXPECT_EQ(engine.DirName(int(engine.DirsCount())), u"");
  EXPECT_EQ(A(engine.DirName(1)), "dir");
  EXPECT_TRUE(engine.IsDirectory(0));
  EXPECT_EQ(engine.FileSize(1), 5);
  EXPECT_EQ(engine.ShortFileName(1), "f.txt");
  EXPECT_EQ(engine.DestinationPath(1), u"");
  EXPECT_EQ(engine.FindFile("\\dir", "F.TXT"), 1);
  EXPECT_EQ(engine.FindFile("\\missing", "f.txt"), -1);
  // Addresses are block numbers; the byte offset is computed in 64 bits.
  engine.Compilation().Files[1]->Address = 3000000;
  // The product is 6144000000, above the 32-bit limit of 4294967296; computed in 32 bits it would
  // wrap to 1849032704.
  EXPECT_EQ(engine.FileAddress(1), int64_t(3000000) * 2048);
}

namespace {

// Only the address of a Worker matters: the tests compare it with the sender that a handler
// receives.
class Worker : public TObject {};

}  // namespace

TEST(CompletionChannel, WithAnOwnerHandlersRunOnTheCreatingThread) {
  TComponent owner(nullptr);
  auto* engine = new ROVERoderaZav(&owner);  // destroyed with its owner
  std::vector<std::string> got;
  std::thread::id here = std::this_thread::get_id();
  // The notifications below pass &worker as sender, yet on this path the handler must see the
  // component, and on the creating thread.
  auto onThread = [&](TObject* sender) {
    EXPECT_EQ(sender, engine);
    EXPECT_EQ(std::this_thread::get_id(), here);
  };
  engine->SetOnWriteDone([&](TObject* s, uint8_t id, bool failed) {
    onThread(s);
    got.push_back("write " + std::to_string(id) + (failed ? " failed" : " ok"));
  });
  engine->SetOnVerifyDone([&](TObject* s, uint8_t, int32_t fileId, bool failed) {
    onThread(s);
    got.push_back("verify " + std::to_string(fileId) + (failed ? " failed" : " ok"));
  });
  engine->SetOnGenerateSmartReferencesDone([&](TObject* s, bool failed, int32_t saved) {
    onThread(s);
    got.push_back("smartref " + std::to_string(saved) + (failed ? " failed" : " ok"));
  });
  TCDFiles& cd = engine->Compilation();
  cd.cbWriteDone = engine->OnWriteDone();
  cd.cbVerifyDone = engine->OnVerifyDone();
  cd.cbGenSmRefEvent = engine->OnGenerateSmartReferencesDone();
  Worker worker;
  std::thread t([&] {
    NotifyVerifyDone(cd, &worker, 3, 7, true);
    NotifyVerifyDone(cd, &worker, 3, -1, false);
    NotifySmartRefDone(cd, &worker, 0, 20480);
    NotifyWriteDone(cd, &worker, true);
  });
  t.join();
  // The worker has ended and still no handler has run: the four notifications wait as messages and
  // are delivered in the order they were sent.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(platform::WaitAndPumpMessages(1000), 4);
  EXPECT_EQ(got, (std::vector<std::string>{"verify 7 failed", "verify -1 ok", "smartref 20480 ok", "write 0 failed"}));
  EXPECT_EQ(owner.ComponentCount(), 1u);

  // A handler removed before the message is delivered is not called.
  t = std::thread([&] { NotifyWriteDone(cd, &worker, false); });
  t.join();
  // The message is already queued when the handler goes, so delivery has to respect the handler's
  // state at pump time, and got keeps its four entries.
  engine->SetOnWriteDone(nullptr);
  platform::PumpMessages();
  EXPECT_EQ(got.size(), 4u);
}

TEST(CompletionChannel, WithoutAnOwnerTheWorkerCallsTheHandler) {
  ROVERoderaZav engine(nullptr);
  Worker worker;
  std::thread::id called;
  TObject* sender = nullptr;
  bool failed = false;
  TCDFiles& cd = engine.Compilation();
  // With no owner there is no window to send to, so the notifier calls the handler on its own
  // thread and passes on the original sender.
  EXPECT_EQ(cd.hWNDFE, nullptr);
  cd.cbWriteDone = [&](TObject* s, uint8_t, bool f) {
    called = std::this_thread::get_id();
    sender = s;
    failed = f;
  };
  std::thread::id workerId;
  std::thread t([&] {
    workerId = std::this_thread::get_id();
    NotifyWriteDone(cd, &worker, true);
  });
  t.join();
  EXPECT_EQ(called, workerId);
  EXPECT_EQ(sender, &worker);
  EXPECT_TRUE(failed);

  TEraseDoneEvent erase = [&](TObject* s, uint8_t, bool f) { sender = s, failed = f; };
  // A null window again means a direct call. failed is still true from the write above, so finding
  // it false proves that the handler ran.
  NotifyEraseDone(nullptr, erase, &worker, false);
  EXPECT_FALSE(failed);
}

TEST(ComponentBase, OwnersDestroyWhatTheyOwn) {
  bool destroyed = false;
  struct Probe : TComponent {
    Probe(TComponent* o, bool& flag) : TComponent(o), flag_(flag) {}
    ~Probe() override { flag_ = true; }
    bool& flag_;
  };
  {
    TComponent owner(nullptr);
    auto* child = new Probe(&owner, destroyed);
    delete new Probe(&owner, destroyed);  // a child deleted early leaves its owner
    // The probe deleted early has already set the flag; it is cleared so that the last check shows
    // only what the owner's destructor did.
    destroyed = false;
    EXPECT_EQ(owner.ComponentCount(), 1u);
    EXPECT_EQ(child->Owner(), &owner);
  }
  EXPECT_TRUE(destroyed);
}
