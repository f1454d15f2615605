// Recording against the virtual recorder for every kind of medium: the command sequence, the
// recorded blocks against the image file of the same compilation, image readers on the disc, the
// retry rules, failures and aborts at every stage. The injectable clock makes the drive's waits
// pass at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "formats/ECMA119.h"
#include "mmc/MMC.h"
#include "ReaderSupport.h"
#include "stream/CDBurner.h"

namespace kel::test {
namespace {

// Runs whole recordings against a virtual recorder and checks the commands sent, the blocks that
// reached the backing file and the result reported. A test lays out the sample folder with
// Compile, then RunToReport starts the run, waits for its report and joins its threads before any
// result is read. In between, the drive's spy logs the commands; its answer hook can reply in
// place of the drive, and its rewrite hook can inspect or change a reply. The expected bytes come
// from the same compilation, streamed to a file or to memory for the block where the session
// starts. Tests that count commands empty the spy's log after Compile, so that only the recording
// is counted.
struct Outcome {
  bool started = false;
  int reports = 0;
  bool failed = true;
  uint32_t error = 0;
};

// Runs `start` to its write-done report (if it started), then waits for the run's threads.
Outcome RunToReport(ROVERoderaZav& e, const std::function<bool()>& start) {
  Outcome o;
  platform::Event done(true);
  // Atomic because the handler may run on a thread of the recording while this one waits. The
  // failed flag starts as true, so a run that never reports counts as failed.
  std::atomic<int> reports = 0;
  std::atomic<bool> failed = true;
  // The handler has to be in place before start() is called, because a run can report and still
  // return false, as an abort before the writer starts does.
  e.SetOnWriteDone([&](TObject*, uint8_t, bool f) {
    failed = f;
    ++reports;
    // Set last, so that the flag and the count are already stored when the waiting thread wakes.
    done.Set();
  });
  o.started = start();
  if (o.started) {
    EXPECT_TRUE(done.Wait(60000)) << "no write-done report";
  }
  // Joining comes before the handler is removed and the counters are read: a second, unwanted
  // report is then still counted, and no thread can call into the locals of this function after it
  // returns.
  JoinWorkers(e.Compilation());
  e.SetOnWriteDone(nullptr);
  o.reports = reports;
  o.failed = failed;
  o.error = e.ErrorNumber();
  return o;
}

// Reads a little-endian number from its highest byte down: the bytes 88 13 with size 2 give 0x13,
// then 0x1388, which is 5000. The size may be at most 4, and the string must reach to at + size.
uint32_t LE(const std::string& bytes, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
  return v;
}

// The first packet of a disc holding an ISO 9660 volume of `blocks` blocks: its primary descriptor,
// the terminator, and an empty root folder in block 18.
std::vector<uint8_t> OldVolume(uint32_t blocks) {
  std::vector<uint8_t> v(32 * 2048, 0);
  auto& primary = *reinterpret_cast<ecma119::VolumeDescriptor*>(&v[16 * 2048]);
  primary.type = ecma119::kTypePrimary;
  std::memcpy(primary.standardId, "CD001", 5);
  primary.version = 1;
  primary.volumeSpaceSize.Set(blocks);
  auto folder = [](uint8_t* at, uint8_t identifier) {
    auto& r = *reinterpret_cast<ecma119::DirectoryRecord*>(at);
    r.length = 34;
    r.extent.Set(18);
    r.dataLength.Set(2048);
    r.flags = ecma119::kFlagDirectory;
    r.volumeSequenceNumber.Set(1);
    r.identifierLength = 1;
    at[33] = identifier;
  };
  folder(&primary.rootRecord.length, 0);
  v[17 * 2048] = ecma119::kTypeTerminator;
  std::memcpy(&v[17 * 2048 + 1], "CD001", 5);
  folder(&v[18 * 2048], 0);
  folder(&v[18 * 2048 + 34], 1);
  return v;
}

// The result is cut to what was really read, so a missing or short file gives a shorter string and
// a comparison fails, instead of matching on the zeros the buffer was filled with.
std::string ReadBytes(const std::string& path, uint64_t offset, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(std::streamoff(offset));
  std::string s(size, '\0');
  in.read(s.data(), std::streamsize(size));
  s.resize(size_t(in.gcount()));
  return s;
}

// Collects the stream in memory, laid out for a session at `start`; `grown` when the volume
// descriptor counts the blocks before it (a volume grown on an overwritable medium).
class MemoryTarget final : public TWriteTarget {
 public:
  // The string is held by reference and must outlive the run. ImageAt can use a local one because
  // RunToReport joins the threads before it returns.
  MemoryTarget(uint32_t start, bool grown, std::string& out) : start_(start), grown_(grown), out_(out) {}
  void SetUp(TCDFiles& cd) override {
    cd.FirstWritableSector = start_;
    // With start 5000, a grown volume takes the 5000 blocks before it into its size; a session
    // that stands by itself adds nothing.
    cd.VDImageSize = grown_ ? start_ : 0;
  }
  bool Write(const uint8_t* data, uint32_t size) override {
    out_.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  bool Close() override { return true; }

 private:
  uint32_t start_;
  bool grown_;
  std::string& out_;
};

class Burning : public ::testing::Test {
 protected:
  Burning() {
    namespace fs = std::filesystem;
    sources = TempDir("burn-src");
    fs::create_directories(sources + "/Docs/2009");
    // An empty folder has no data blocks of its own, so it shows up on the disc only if its
    // directory entry was recorded.
    fs::create_directories(sources + "/Empty");
    std::ofstream(sources + "/Docs/2009/minutes.txt") << "Minutes of the meeting\n";
    std::string big(300000, '\0');
    // The pattern shifts by one every 4096 bytes: byte 0 is 0 and byte 4096 is 1. The 300000 bytes
    // make 74 such stretches, fewer than the 256 after which the values repeat, so no two are
    // alike and a packet out of place shows up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
    std::ofstream(sources + "/Docs/data.bin", std::ios::binary) << big;
  }

  // The sample folder at the root of the compilation, laid out.
  static void Compile(ROVERoderaZav& e, const std::string& folder, bool udf = false) {
    // Clearing first lets a test call this again on the same engine for a second session. The
    // ASSERTs leave only this helper when they fail; the calling test goes on.
    e.ClearAll();
    e.SetUDFBridge(udf);
    ASSERT_TRUE(e.CreateDirW(u"\\", u"Sample"));
    ASSERT_TRUE(e.InsertDirW(u"\\Sample", platform::AnsiToWide(folder), u"*.*", true, false));
    // Prepare has to come after the last change to the tree, because Burn refuses a compilation
    // changed since it was laid out.
    ASSERT_GT(e.Prepare(), 0u);
  }

  // What the compilation's image is for a session at `start`.
  static std::string ImageAt(ROVERoderaZav& e, uint32_t start, bool grown) {
    std::string image;
    TCDFiles& cd = e.Compilation();
    // The run is started directly and not through Burn or BuildISOImage, so both image file modes
    // are switched off here by hand.
    cd.SaveToISOImage = cd.BurnISOImage = false;
    Outcome o = RunToReport(e, [&] {
      // OnWriteDone() is called inside the lambda, when RunToReport has already installed its
      // handler; fetched earlier it would hand over the previous one. The target's SetUp
      // overwrites FirstWritableSector and VDImageSize, so tests must check those fields before
      // they ask for an image.
      return StartRecording(cd, std::make_unique<MemoryTarget>(start, grown, image), &e, e.OnWriteDone());
    });
    EXPECT_FALSE(o.failed);
    return image;
  }

  static std::string ImageFile(ROVERoderaZav& e, const std::string& path) {
    Outcome o = RunToReport(e, [&] { return e.BuildISOImage(path); });
    EXPECT_FALSE(o.failed);
    // The size is widened before the multiplication, as 2097152 blocks of 2048 bytes would already
    // overflow 32 bits.
    return ReadBytes(path, 0, uint64_t(e.ImageSize()) * 2048);
  }

  // Waits of the drive code advance this clock instead of passing in real time, so tests can
  // measure them as differences of its now value.
  ScopedTestClock clock;
  std::string sources;
};

// The CLOSE TRACK/SESSION commands a recording sends: Immed bit, close function, number.
using Closes = std::vector<std::array<uint8_t, 3>>;

// Keeps the order of sending, so comparing with a medium's list catches a missing, extra or
// swapped close. The number is the low byte of the track field, which is why 255 appears in the
// table.
Closes ClosesSent(const SpyTransport& spy) {
  Closes out;
  for (const SentCommand& c : spy.With(op::CLOSE_TRACK_SESSION)) out.push_back({c.cdb[1], c.cdb[2], c.cdb[5]});
  return out;
}

// A write as the drive got it: its first block and how many.
using Extent = std::pair<uint32_t, uint32_t>;

// The writes of a recording onto an overwritable medium: the data, then what makes the volume
// visible, once the cache was flushed: the descriptor set from block 16 and, over an earlier
// volume, the anchor at 256 of a UDF bridge. Where the set's first blocks replace an earlier set,
// the rest (and the anchor) follow after one more flush. `visible` receives those last writes; the
// data writes are returned.
std::vector<SentCommand> SplitDescriptorsLast(const SpyTransport& spy, std::vector<Extent>& visible) {
  std::vector<SentCommand> writes;
  std::vector<size_t> syncs;  // the writes before each SYNCHRONIZE CACHE
  for (const SentCommand& c : spy.sent) {
    if (c.cdb[0] == op::SYNCHRONIZE_CACHE) syncs.push_back(writes.size());
    if (c.cdb[0] == op::WRITE_10 && c.status == SS_COMP) writes.push_back(c);
  }
  size_t data = writes.size();
  auto lba = [](const SentCommand& c) { return GetBE32(c.cdb.data() + 2); };
  while (data > 1 && (lba(writes[data - 1]) == 256 || (lba(writes[data - 1]) >= 16 && lba(writes[data - 1]) < 32))) --data;
  visible.clear();
  for (size_t i = data; i < writes.size(); ++i) {
    visible.push_back({lba(writes[i]), GetBE16(writes[i].cdb.data() + 7)});
    if (i < data + 2) {
      EXPECT_NE(std::find(syncs.begin(), syncs.end(), i), syncs.end()) << "the cache is flushed before write " << i;
    }
  }
  writes.resize(data);
  return writes;
}

struct MediumCase {
  TVirtualKind kind;
  TMedium medium;
  Closes closes;
  // Both this and the next field are checked as exact counts, so a second SET STREAMING or an
  // extra format fails the test as surely as a missing one.
  bool streams;          // SET STREAMING is sent
  int formats;           // FORMAT UNIT commands
  bool startRewritten;   // the first packet goes through the rules of block 0
};

const MediumCase kMedia[] = {
    {TVirtualKind::CDR, mtCDR, {{1, 2, 0}}, false, 0, false},
    {TVirtualKind::CDRW, mtCDRW, {{1, 2, 0}}, false, 0, false},
    {TVirtualKind::DVDR, mtDVDR, {{0, 1, 1}, {0, 1, 2}, {0, 2, 3}}, true, 0, false},
    {TVirtualKind::DVDRW, mtDVDRWSR, {{0, 1, 1}, {1, 2, 0}}, true, 1, true},
    {TVirtualKind::DVDRWRO, mtDVDRWRO, {{0, 1, 1}, {1, 2, 0}}, true, 1, true},
    {TVirtualKind::DVDPLUSR, mtDVDPLUSR, {{0, 1, 1}, {0, 2, 255}}, true, 0, false},
    {TVirtualKind::DVDPLUSRDL, mtDVDPLUSRDL, {{0, 1, 1}, {0, 2, 0}}, true, 0, false},
    {TVirtualKind::DVDPLUSRW, mtDVDPLUSRW, {{0, 3, 255}}, true, 1, true},  // leaves the factory unformatted
    {TVirtualKind::DVDRAM, mtDVDRAM, {{0, 1, 0}, {1, 2, 0}}, false, 0, true},
    {TVirtualKind::BDR, mtBDRSR, {{0, 1, 1}, {0, 2, 0}}, true, 0, false},
    {TVirtualKind::BDRE, mtBDRE, {{0, 1, 0}, {1, 2, 0}}, true, 0, true},
};

class EveryMedium : public Burning, public ::testing::WithParamInterface<MediumCase> {};

TEST_P(EveryMedium, RecordsTheImageOfTheCompilationAndClosesAsTheMediumNeeds) {
  const MediumCase& c = GetParam();
  VirtualDrive v(c.kind);
  Compile(v.engine, sources);
  std::string expected = ImageFile(v.engine, TempDir("burn-img") + "/expected.iso");
  ASSERT_EQ(v.engine.DiscIs(), c.medium);
  v.spy->sent.clear();
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  ASSERT_TRUE(o.started);
  EXPECT_EQ(o.reports, 1);
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(v.engine.ComponentStatus(), stIdle);
  EXPECT_EQ(v.engine.BlocksWritten(), v.engine.ImageSize());
  EXPECT_EQ(v.engine.Compilation().FirstWritableSector, 0u);
  EXPECT_EQ(ReadBytes(v.backing, 0, expected.size()), expected);

  EXPECT_EQ(ClosesSent(*v.spy), c.closes);
  EXPECT_EQ(v.spy->With(op::SET_STREAMING).size(), c.streams ? 1u : 0u);
  EXPECT_EQ(v.spy->With(op::FORMAT_UNIT).size(), size_t(c.formats));
  size_t dvdMinusR = c.medium == mtDVDR ? 1 : 0;
  EXPECT_EQ(v.spy->With(op::SEND_DVD_STRUCTURE).size(), dvdMinusR);
  ASSERT_EQ(v.spy->With(op::RESERVE_TRACK).size(), dvdMinusR);
  if (dvdMinusR) {
    EXPECT_EQ(GetBE32(v.spy->With(op::RESERVE_TRACK)[0].cdb.data() + 5), v.engine.ImageSize());
  }
  // Every block once, in order, in whole packets; on an overwritable medium the descriptor set
  // (primary, Joliet, terminator) goes out last, and is zero until then.
  std::vector<Extent> visible;
  std::vector<SentCommand> writes = c.startRewritten ? SplitDescriptorsLast(*v.spy, visible) : v.spy->With(op::WRITE_10);
  EXPECT_EQ(visible, (c.startRewritten ? std::vector<Extent>{{16, 3}} : std::vector<Extent>{}));
  if (c.startRewritten && !writes.empty()) {
    std::string first(writes.front().dataOut.begin(), writes.front().dataOut.end());
    EXPECT_EQ(first.substr(0, 16 * 2048), expected.substr(0, 16 * 2048));
    EXPECT_EQ(first.substr(16 * 2048, 3 * 2048), std::string(3 * 2048, '\0'));
    EXPECT_EQ(first.substr(19 * 2048), expected.substr(19 * 2048, 13 * 2048));
  }
  uint32_t next = 0;
  for (const SentCommand& w : writes) {
    if (w.status != SS_COMP) continue;
    EXPECT_EQ(GetBE32(w.cdb.data() + 2), next);
    next += GetBE16(w.cdb.data() + 7);
  }
  EXPECT_EQ(next, v.engine.ImageSize());
  // The drive is handed back: unlocked, loaded, rezeroed, asked whether it is ready.
  ASSERT_GE(v.spy->sent.size(), 4u);
  std::vector<uint8_t> tail;
  for (size_t i = v.spy->sent.size() - 4; i < v.spy->sent.size(); ++i) tail.push_back(v.spy->sent[i].cdb[0]);
  EXPECT_EQ(tail, (std::vector<uint8_t>{op::PREVENT_ALLOW, op::START_STOP_UNIT, op::REZERO_UNIT, op::TEST_UNIT_READY}));
  EXPECT_TRUE(v.engine.DriveAccess().CloseFH);

  Listing listed = ListXorriso(v.backing);
  EXPECT_EQ(listed["/Sample/Docs/data.bin"], 300000);
  EXPECT_EQ(listed["/Sample/Docs/2009/minutes.txt"], 23);
  EXPECT_EQ(listed["/Sample/Empty"], -1);
  EXPECT_EQ(List7z(v.backing)["/Sample/Docs/data.bin"], 300000);
}

// Each row becomes a test named after its medium. Gtest needs the names to be unique, so two rows
// cannot share a medium.
INSTANTIATE_TEST_SUITE_P(Media, EveryMedium, ::testing::ValuesIn(kMedia),
                         [](const auto& info) { return std::string(MediumName(info.param.medium)); });

// A blank disc is closed open for another session unless it is finalised: a CD-R through the
// multi-session bits of the write parameters sent just before its session is closed, a BD-R, which
// has no such page, by the close function itself (2 closes the session, 6 the disc).
TEST_F(Burning, BlankDiscIsClosedOpenForAnotherSessionUnlessFinalized) {
  for (TVirtualKind kind : {TVirtualKind::CDR, TVirtualKind::BDR})
    for (bool finalize : {false, true}) {
      SCOPED_TRACE(std::string(VirtualKindName(kind)) + (finalize ? " finalised" : ""));
      VirtualDrive v(kind);
      Compile(v.engine, sources);
      v.engine.SetFinalizeDisc(finalize);
      v.spy->sent.clear();
      Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
      EXPECT_FALSE(o.failed);
      if (kind == TVirtualKind::CDR) {
        std::vector<SentCommand> pages = v.spy->With(op::MODE_SELECT_10);
        ASSERT_FALSE(pages.empty());
        const std::vector<uint8_t>& page = pages.back().dataOut;
        int at = (page[8] & 0x3F) == 0x05 ? 8 : 16;
        EXPECT_EQ(page[size_t(at) + 3] & 0xC0, finalize ? 0x00 : 0xC0);
        EXPECT_EQ(page[size_t(at) + 2] & 0x0F, 1) << "track at once";
      } else {
        EXPECT_EQ(ClosesSent(*v.spy), (Closes{{0, 1, 1}, {0, uint8_t(finalize ? 6 : 2), 0}}));
        EXPECT_EQ(ListXorriso(v.backing)["/Sample/Docs/data.bin"], 300000);
      }
      EXPECT_EQ(v.engine.SessionsOnDisc(), 1);
      EXPECT_EQ(v.engine.Writable(), !finalize);
    }
}

// A drive that refuses GET CONFIGURATION records a DVD+R as the DVD+R its structure shows; a
// medium whose kind it does not show, or a drive that only reads, is refused before anything is
// written, with what the drive would not tell or do.
TEST_F(Burning, AMediumIsRecordedOnlyAsTheKindItWasShownToBe) {
  VirtualDrive plusR(TVirtualKind::DVDPLUSR);
  plusR.recorder->Faults().noGetConfiguration = true;
  Compile(plusR.engine, sources);
  plusR.spy->sent.clear();
  Outcome o = RunToReport(plusR.engine, [&] { return plusR.engine.Burn(); });
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(ClosesSent(*plusR.spy), (Closes{{0, 1, 1}, {0, 2, 255}}));
  EXPECT_EQ(ListXorriso(plusR.backing)["/Sample/Docs/data.bin"], 300000);

  struct Case {
    const char* name;
    TVirtualKind kind;
    std::function<void(VirtualDrive&)> arrange;
    const char* says;
  };
  const Case cases[] = {
      {"structure unreadable", TVirtualKind::DVDPLUSR,
       [](VirtualDrive& v) {
         v.recorder->Faults().noGetConfiguration = true;
         v.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& r) {
           if (srb.CDBByte[0] != op::READ_DISC_STRUCTURE) return false;
           AnswerSense(srb, r, 3, 0x11, 0);
           return true;
         };
       },
       "the drive did not tell which medium it holds: it refused GET CONFIGURATION, and neither an ATIP nor a DVD "
       "or BD structure showed the kind; nothing was written"},
      {"recording mode untold", TVirtualKind::DVDRW,
       [](VirtualDrive& v) { v.recorder->Faults().noGetConfiguration = true; },
       "the drive did not tell whether the DVD-RW records sequentially or in restricted overwrite; nothing was "
       "written"},
      {"unknown profile", TVirtualKind::DVDPLUSR,
       [](VirtualDrive& v) {
         v.spy->rewrite = [](TSRB_ExecSCSICmd& srb, TTransferResult&) {
           if (srb.CDBByte[0] == op::GET_CONFIGURATION) PutBE16(srb.SRB_BufPointer + 6, 0x0015);
         };
       },
       "the drive reports a medium of profile 0015h, which is not recorded here; nothing was written"},
      {"read-only drive", TVirtualKind::CDR,
       [](VirtualDrive& v) {
         v.recorder->Faults().readOnly = true;
         ASSERT_TRUE(v.engine.SelectDevice(0));
       },
       "the drive cannot record: it only reads media; nothing was written"},
  };
  for (const Case& c : cases) {
    VirtualDrive v(c.kind);
    Compile(v.engine, sources);
    c.arrange(v);
    Outcome refused = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_FALSE(refused.started) << c.name;
    EXPECT_EQ(refused.reports, 0) << c.name;
    EXPECT_EQ(refused.error, kErrorDescribed) << c.name;
    EXPECT_EQ(platform::WideToAnsi(v.engine.Compilation().ErrorText), c.says) << c.name;
    EXPECT_TRUE(v.spy->With(op::WRITE_10).empty()) << c.name;
  }
}

TEST_F(Burning, SecondCDRSessionStartsBehindTheFirstAndHoldsItsImage) {
  VirtualDrive v(TVirtualKind::CDR);
  Compile(v.engine, sources);
  ASSERT_FALSE(RunToReport(v.engine, [&] { return v.engine.Burn(); }).failed);
  Compile(v.engine, sources);
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_FALSE(o.failed);
  uint32_t start = v.engine.Compilation().FirstWritableSector;
  // The start lies past the size of the image and not right at it, because closing the first
  // session takes up blocks too.
  EXPECT_GT(start, v.engine.ImageSize());
  EXPECT_EQ(v.engine.SessionsOnDisc(), 2);
  // The addresses inside an image are absolute, so the reference is made for this very start; the
  // first session's image would differ although the files are the same.
  std::string expected = ImageAt(v.engine, start, false);
  EXPECT_EQ(ReadBytes(v.backing, uint64_t(start) * 2048, expected.size()), expected);
}

// A sequential DVD-RW that holds a session is not formatted (the quick format would lose it): the
// new session goes behind it. A blank one to be finalised stays sequential, so that it can close.
TEST_F(Burning, SequentialDVDRWKeepsItsSessionsAndClosesWhenFinalised) {
  VirtualDrive v(TVirtualKind::DVDRW);
  TSCSIDevice& d = v.device();
  Compile(v.engine, sources);
  std::string first = ImageAt(v.engine, 0, false);
  // The first session is written with single commands because Burn would format a blank DVD-RW,
  // and the medium would no longer be sequential.
  ASSERT_TRUE(SetWriteParameters(d, false, false, mtDVDRWSR, true));
  // The whole image goes out in one command, whose block count has 16 bits, so the sample must
  // stay below 65536 blocks.
  ASSERT_TRUE(Write10(d, 0, uint16_t(first.size() / 2048), first.data(), uint32_t(first.size())));
  ASSERT_TRUE(CloseTrackSession(d, false, 1, 1));
  ASSERT_TRUE(CloseTrackSession(d, false, 2, 0));
  ASSERT_EQ(v.engine.DiscIs(), mtDVDRWSR);
  Compile(v.engine, sources);
  v.spy->sent.clear();
  ASSERT_FALSE(RunToReport(v.engine, [&] { return v.engine.Burn(); }).failed);
  EXPECT_TRUE(v.spy->With(op::FORMAT_UNIT).empty());
  uint32_t start = v.engine.Compilation().FirstWritableSector;
  EXPECT_GT(start, first.size() / 2048);
  EXPECT_EQ(v.engine.SessionsOnDisc(), 2);
  EXPECT_EQ(ReadBytes(v.backing, 0, first.size()), first);
  std::string second = ImageAt(v.engine, start, false);
  EXPECT_EQ(ReadBytes(v.backing, uint64_t(start) * 2048, second.size()), second);

  VirtualDrive blank(TVirtualKind::DVDRW);
  Compile(blank.engine, sources);
  blank.engine.SetFinalizeDisc(true);
  blank.spy->sent.clear();
  ASSERT_FALSE(RunToReport(blank.engine, [&] { return blank.engine.Burn(); }).failed);
  // The same blank medium is formatted once when it is not to be finalised, as its row in the
  // table above says; here the setting alone makes the difference.
  EXPECT_TRUE(blank.spy->With(op::FORMAT_UNIT).empty());
  EXPECT_EQ(blank.engine.DiscIs(), mtDVDRWSR);
  EXPECT_EQ(blank.engine.SessionsOnDisc(), 1);
  EXPECT_FALSE(blank.engine.Writable());
  EXPECT_EQ(ListXorriso(blank.backing)["/Sample/Docs/data.bin"], 300000);
}

TEST_F(Burning, NextWritableAddressOf1000StartsTheSessionAtBlock0) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  Compile(v.engine, sources);
  v.spy->rewrite = [](TSRB_ExecSCSICmd& srb, TTransferResult&) {
    // Bytes 12 to 15 of the reply hold the next writable address. Only successful replies are
    // changed, after the drive has filled them in.
    if (srb.CDBByte[0] == op::READ_TRACK_INFORMATION && srb.SRB_Status == SS_COMP) PutBE32(srb.SRB_BufPointer + 12, 1000);
  };
  // A leftover value is planted, so that the 0 checked below must have been set by the run.
  v.engine.Compilation().FirstWritableSector = 77;
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(v.engine.Compilation().FirstWritableSector, 0u);
  EXPECT_EQ(GetBE32(v.spy->With(op::WRITE_10).front().cdb.data() + 2), 0u);
}

// A DVD+RW (and a BD-RE) holding a 5000-block volume: the session starts at 5000; once it is all
// on the medium, and the cache flushed, its descriptor set goes to block 16, first over the earlier
// volume's set, then (the cache flushed again) over the earlier root folder, which nothing names
// any more, with the anchor at 256 pointed at the new session (the UDF bridge). The rest of the
// medium's start is the earlier volume's still.
TEST_F(Burning, OverwritableMediumHoldingAVolumeGrowsIt) {
  for (TVirtualKind kind : {TVirtualKind::DVDPLUSRW, TVirtualKind::BDRE}) {
    VirtualDrive v(kind);
    TSCSIDevice& d = v.device();
    ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, kind == TVirtualKind::BDRE ? kFormatBDRE : kFormatDVDPlusRW, 12));
    std::vector<uint8_t> old = OldVolume(5000);
    ASSERT_TRUE(Write10(d, 0, 32, old.data(), uint32_t(old.size())));
    Compile(v.engine, sources, true);
    v.spy->sent.clear();
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_FALSE(o.failed) << platform::WideToAnsi(v.engine.Compilation().ErrorText);
    TCDFiles& cd = v.engine.Compilation();
    EXPECT_EQ(cd.FirstWritableSector, 5000u);
    EXPECT_EQ(cd.VDImageSize, 5000u);
    EXPECT_EQ(cd.UDFBridgeInfo.SessionStarting_LSA, 5000u);
    // Primary, Joliet, terminator and the UDF recognition sequence: over the earlier set (primary
    // and terminator) first.
    std::vector<Extent> visible;
    std::vector<SentCommand> writes = SplitDescriptorsLast(*v.spy, visible);
    EXPECT_EQ(visible, (std::vector<Extent>{{16, 2}, {256, 1}, {18, 4}}));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(GetBE32(writes[0].cdb.data() + 2), 5000u);
    std::string expected = ImageAt(v.engine, 5000, true);
    EXPECT_EQ(ReadBytes(v.backing, 5000ull * 2048, expected.size()), expected);
    std::string start = ReadBytes(v.backing, 0, 65536);
    EXPECT_EQ(start.substr(16 * 2048, 6 * 2048), expected.substr(16 * 2048, 6 * 2048));
    std::string untouched(old.begin(), old.end());
    EXPECT_EQ(start.substr(0, 16 * 2048), untouched.substr(0, 16 * 2048));
    EXPECT_EQ(start.substr(22 * 2048), untouched.substr(22 * 2048));
    // The anchor at 256 names the main descriptor sequence of the new session (5000 + 32).
    std::string anchor = ReadBytes(v.backing, 256ull * 2048, 2048);
    EXPECT_EQ(LE(anchor, 0, 2), 2u);
    EXPECT_EQ(LE(anchor, 20, 4), 5032u);
    // Readers that look at block 0 now see the new session, its volume spanning both.
    EXPECT_EQ(ListXorriso(v.backing)["/Sample/Docs/data.bin"], 300000);
  }
}

// An image file is recorded from block 0: on an overwritable medium holding a volume it may take
// the whole medium, on a write-once one only a blank disc's free blocks.
TEST_F(Burning, AnImageMayTakeAllOfAnOverwritableMediumButOnlyABlankWriteOnceOne) {
  struct Case {
    TVirtualKind kind;
    uint32_t capacity;
    bool overwritable;
  };
  for (const Case& c : {Case{TVirtualKind::DVDPLUSRW, 2295104, true}, Case{TVirtualKind::DVDRAM, 2236704, true},
                        Case{TVirtualKind::BDRE, 12219392, true}, Case{TVirtualKind::DVDPLUSR, 2295104, false}}) {
    VirtualDrive v(c.kind);
    EXPECT_EQ(v.engine.ImageCapacity(), c.capacity) << VirtualKindName(c.kind);
    Compile(v.engine, sources);
    ASSERT_FALSE(RunToReport(v.engine, [&] { return v.engine.Burn(); }).failed);
    uint32_t free = v.engine.FreeBlocksOnDisc();
    // The added 1 turns the comparison into "at most": the recording must have used up no less
    // than the size of the image.
    EXPECT_LT(free, c.capacity - v.engine.ImageSize() + 1) << VirtualKindName(c.kind);
    EXPECT_EQ(v.engine.ImageCapacity(), c.overwritable ? c.capacity : free) << VirtualKindName(c.kind);
  }
}

TEST_F(Burning, UnformattedDVDPlusRWIsFormattedOnceAndTheWriteRetried) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  Compile(v.engine, sources);
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_FALSE(o.failed);
  std::vector<SentCommand> writes = v.spy->With(op::WRITE_10);
  ASSERT_GE(writes.size(), 2u);
  // 30h/05h says that the medium cannot be written in its present format. That answer sets off the
  // format, after which the same block 0 is written again.
  EXPECT_EQ(writes[0].asc, 0x30);
  EXPECT_EQ(writes[0].ascq, 0x05);
  EXPECT_EQ(writes[1].status, SS_COMP);
  EXPECT_EQ(GetBE32(writes[1].cdb.data() + 2), 0u);
  ASSERT_EQ(v.spy->With(op::FORMAT_UNIT).size(), 1u);
  EXPECT_EQ(v.spy->With(op::FORMAT_UNIT)[0].dataOut, std::vector<uint8_t>(kFormatDVDPlusRW, kFormatDVDPlusRW + 12));
}

// A drive that answers WRITE (10) at `lba` with `answer` `times` times, then writes. A drive at
// work (BUSY, 04h) is waited on alike for every packet; other answers follow the packet's rules.
struct Refusal {
  const char* name;
  bool atBlock0;  // the first packet of a session at block 0, else a packet of the stream
  // When this is set the drive answers with the status BUSY and no sense data, and key and asc are
  // not used.
  bool busy;
  uint8_t key, asc;
  uint32_t times;
  bool recovers;
  // Zero in the rows that do not recover, where it checks nothing.
  uint32_t sleptAtLeast;  // ms the writer waited in all
};

// The rows come in pairs around each limit: 4999 busy answers are waited out at 100 ms each,
// 499900 ms in all, while the 5000th ends the run. The same sense can be judged differently by
// place: a reset (29h) stops the stream at once, but at block 0 it is retried up to 99 times, 1200
// ms apart.
const Refusal kRefusals[] = {
    {"StreamBusy4999", false, true, 0, 0, 4999, true, 4999 * 100},
    {"StreamBusy5000", false, true, 0, 0, 5000, false, 0},
    {"StreamInProgress4999", false, false, 2, 0x04, 4999, true, 4999 * 100},
    {"StreamNoSense10", false, false, 0, 0x00, 10, true, 1000},
    {"StreamWriteError", false, false, 3, 0x0C, 1, false, 0},
    {"StreamReset", false, false, 6, 0x29, 1, false, 0},
    {"Block0Busy4999", true, true, 0, 0, 4999, true, 4999 * 100},
    {"Block0Busy5000", true, true, 0, 0, 5000, false, 0},
    {"Block0InProgress5000", true, false, 2, 0x04, 5000, false, 0},
    {"Block0NoSense99", true, false, 0, 0x00, 99, true, 99 * 200},
    {"Block0NoSense100", true, false, 0, 0x00, 100, false, 0},
    {"Block0Reset99", true, false, 6, 0x29, 99, true, 99 * 1200},
    {"Block0WriteError", true, false, 3, 0x0C, 1, false, 0},
};

class Retries : public Burning, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Retries, TransientAnswersAreRetriedWithinTheirLimits) {
  const Refusal& r = GetParam();
  VirtualDrive v(TVirtualKind::DVDRAM);
  uint32_t lba = r.atBlock0 ? 0 : 64;  // the third packet
  Compile(v.engine, sources);
  std::atomic<uint32_t> left = r.times;
  v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
    if (srb.CDBByte[0] != op::WRITE_10 || GetBE32(srb.CDBByte + 2) != lba || left == 0) return false;
    --left;
    if (r.busy)
      AnswerBusy(srb, result);
    else
      AnswerSense(srb, result, r.key, r.asc, 0);
    return true;
  };
  uint32_t before = clock.now;
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_EQ(o.reports, 1);
  EXPECT_EQ(o.failed, !r.recovers);
  EXPECT_GE(clock.now - before, r.sleptAtLeast);
  if (!r.recovers) {
    // The medium is still closed, and the drive's error is the one that stopped the recording.
    EXPECT_FALSE(ClosesSent(*v.spy).empty());
    EXPECT_EQ(o.error, r.busy || r.asc == 0 ? kErrorDescribed : uint32_t(r.asc) * 256);
    EXPECT_LT(v.engine.BlocksWritten(), v.engine.ImageSize());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, Retries, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A drive that stays busy is given up after one whole wait, with the reason: the commands after it
// fail at once instead of each waiting its own, so the run ends in the time of one wait. Stuck
// from the first question on, it never told the medium: the run is refused before writing.
TEST_F(Burning, ADriveStuckBusyIsGivenUpAfterOneWaitAndSaysSo) {
  for (uint8_t from : {op::GET_CONFIGURATION, op::WRITE_10}) {
    VirtualDrive v(TVirtualKind::DVDPLUSR);
    Compile(v.engine, sources);
    v.spy->keep = false;
    bool stuck = false;
    v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
      stuck = stuck || srb.CDBByte[0] == from;
      if (stuck) AnswerBusy(srb, result);
      return stuck;
    };
    uint32_t before = clock.now;
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    uint32_t waited = clock.now - before;
    bool fromTheStart = from == op::GET_CONFIGURATION;
    EXPECT_EQ(o.started, !fromTheStart) << int(from);
    EXPECT_EQ(o.reports, fromTheStart ? 0 : 1) << int(from);
    EXPECT_TRUE(o.failed) << int(from);
    EXPECT_EQ(o.error, kErrorDescribed) << int(from);
    EXPECT_NE(platform::WideToAnsi(v.engine.Compilation().ErrorText).find("the drive stayed busy"), std::string::npos)
        << int(from);
    EXPECT_GE(waited, 499900u) << int(from);
    EXPECT_LT(waited, 2 * 500000u) << int(from);
  }
}

// A session that does not hold all it was to hold is not closed: readers, which see only closed
// sessions, keep seeing what the disc held before, and the next recording closes it.
TEST_F(Burning, WriteErrorAbortsWithStatus9LeavesTheSessionOpenAndTheDeviceError) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  Compile(v.engine, sources);
  v.recorder->Faults().writeErrorLBA = 40;
  std::vector<uint16_t> status;
  v.spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
    if (srb.CDBByte[0] == op::PREVENT_ALLOW) status.push_back(v.engine.ComponentStatus());
  };
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_TRUE(o.started);
  EXPECT_EQ(o.reports, 1);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.error, 0x0C00u);
  EXPECT_TRUE(ClosesSent(*v.spy).empty());
  EXPECT_EQ(status, (std::vector<uint16_t>{stBurnError}));
  EXPECT_EQ(v.engine.ComponentStatus(), stIdle);
  EXPECT_EQ(v.engine.BlocksWritten(), 32u);
  TOpenSession open;
  ASSERT_TRUE(v.engine.OpenSessionOnDisc(open));
  EXPECT_EQ(open.number, 1u);
  EXPECT_EQ(open.start, 0u);
  EXPECT_EQ(open.recorded, 32u);
  EXPECT_EQ(v.engine.SessionsOnDisc(), 0);
}

// The next recording goes behind an open session only once the drive has closed it; where it
// cannot (the drive refuses, or a test write must change nothing), the run is refused before
// anything is written, naming the session.
TEST_F(Burning, AnOpenSessionThatCannotBeClosedRefusesTheNextRecording) {
  for (bool testWrite : {false, true}) {
    SCOPED_TRACE(testWrite ? "test write" : "refused close");
    VirtualDrive v(TVirtualKind::CDR);
    Compile(v.engine, sources);
    v.recorder->Faults().writeErrorLBA = 40;
    ASSERT_TRUE(RunToReport(v.engine, [&] { return v.engine.Burn(); }).failed);
    v.recorder->Faults().writeErrorLBA = -1;
    v.engine.SetTestWrite(testWrite);
    if (!testWrite)
      v.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
        if (srb.CDBByte[0] != op::CLOSE_TRACK_SESSION) return false;
        AnswerSense(srb, result, 5, 0x24, 0x00);
        return true;
      };
    v.spy->sent.clear();
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.reports, 0);
    EXPECT_EQ(o.error, kErrorDescribed);
    std::string why = platform::WideToAnsi(v.engine.Compilation().ErrorText);
    std::string which = "the disc holds session 1 (from block 0, 32 blocks recorded), which an earlier recording began "
                        "and did not close";
    EXPECT_EQ(why, which + (testWrite ? "; only a real recording closes it, and a test write changes nothing"
                                      : ", and the drive did not close it") +
                       "; nothing was written");
    EXPECT_TRUE(v.spy->With(op::WRITE_10).empty());
    EXPECT_EQ(ClosesSent(*v.spy).empty(), testWrite);
    TOpenSession open;
    EXPECT_TRUE(v.engine.OpenSessionOnDisc(open));
  }
}

// Aborts at each stage end the run with one report of failure and error 4 and nothing left in the
// ring; the session is closed only once all of it was written.
TEST_F(Burning, AbortDuringWritingOrClosing) {
  for (uint8_t stage : {op::WRITE_10, op::CLOSE_TRACK_SESSION}) {
    VirtualDrive v(TVirtualKind::DVDPLUSR);
    Compile(v.engine, sources);
    int seen = 0;
    v.spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
      if (srb.CDBByte[0] == stage && ++seen == 2) v.engine.AbortOperation();
    };
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_EQ(o.reports, 1) << int(stage);
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(o.error, kErrorAborted);
    EXPECT_EQ(ClosesSent(*v.spy).size(), stage == op::WRITE_10 ? 0u : 2u);
    EXPECT_EQ(v.engine.Compilation().PacketCount, 0);
    if (stage == op::WRITE_10) {
      EXPECT_LT(v.engine.BlocksWritten(), v.engine.ImageSize());
    }
  }
}

TEST_F(Burning, AbortBeforeTheWriterStartsWritesNothing) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  Compile(v.engine, sources);
  WIN32_FIND_DATAW fd;
  fd.nFileSizeLow = 100000;
  std::u16string name = u"abort.bin";
  std::copy(name.begin(), name.end(), fd.cFileName);
  // The contents of the memory file are asked for while the ring is being filled, so the abort in
  // this callback arrives before the first WRITE.
  v.engine.InsertMemoryFileW(u"\\", fd, [&](TObject*, pFileEntry, uint32_t, void* buffer, uint32_t& n) {
    std::memset(buffer, 0, n);
    v.engine.AbortOperation();
  });
  // Inserting the file made the layout stale, and without a new Prepare the run would end as not
  // prepared, before the abort.
  v.engine.Prepare();
  v.spy->sent.clear();
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_FALSE(o.started);
  // The start returns false and yet one report has come, unlike the refusals that are found before
  // anything runs and report nothing.
  EXPECT_EQ(o.reports, 1);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.error, kErrorAborted);
  EXPECT_TRUE(v.spy->With(op::WRITE_10).empty());
  EXPECT_TRUE(ClosesSent(*v.spy).empty());
  EXPECT_TRUE(v.engine.Compilation().Packets.empty());
}

TEST_F(Burning, BadInputEndsWithOneReportOrNone) {
  {
    // Not prepared: nothing is sent, no event.
    VirtualDrive v(TVirtualKind::DVDRW);
    Compile(v.engine, sources);
    v.engine.CreateDirW(u"\\", u"Later");
    v.spy->sent.clear();
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_FALSE(o.started);
    EXPECT_EQ(o.reports, 0);
    EXPECT_EQ(o.error, kErrorNotPrepared);
    EXPECT_TRUE(v.spy->sent.empty());
  }
  struct Case {
    const char* name;
    TVirtualKind kind;
    std::function<void(VirtualDrive&)> arrange;
    uint32_t error;
    const char* says;  // the start of the reason in the engine's own words
    bool refused;      // before anything was written
  };
  // A drive that cannot tell the medium is refused before anything is written, with its own answer
  // where it gave one; a pressed disc refuses the first write itself.
  const Case cases[] = {
      {"no medium", TVirtualKind::DVDPLUSR, [](VirtualDrive& v) { v.recorder->RemoveMedium(); }, 0x3A00, "", true},
      {"pressed disc", TVirtualKind::DVDROM, [](VirtualDrive&) {}, 0x2700, "", false},
      {"drive gone", TVirtualKind::DVDPLUSR, [](VirtualDrive& v) { v.recorder->Faults().detached = true; },
       kErrorDescribed, "the drive does not answer (", true},
  };
  for (const Case& c : cases) {
    VirtualDrive v(c.kind);
    Compile(v.engine, sources);
    c.arrange(v);
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_EQ(o.started, !c.refused) << c.name;
    EXPECT_EQ(o.reports, c.refused ? 0 : 1) << c.name;
    EXPECT_TRUE(o.failed) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(v.spy->With(op::WRITE_10).empty(), c.refused) << c.name;
    EXPECT_EQ(platform::WideToAnsi(v.engine.Compilation().ErrorText).rfind(c.says, 0), 0u) << c.name;
    EXPECT_EQ(v.engine.ComponentStatus(), stIdle) << c.name;
  }
}

TEST_F(Burning, DiscTooSmallForTheImageFailsAtItsEnd) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  Compile(v.engine, sources);
  v.spy->answer = [](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
    // The packets at 0, 32 and 64 are let through, which makes the 96 blocks expected below; the
    // data file alone needs 147, so the image is sure to reach the refused address.
    if (srb.CDBByte[0] != op::WRITE_10 || GetBE32(srb.CDBByte + 2) < 96) return false;
    AnswerSense(srb, result, 5, 0x21, 0x00);  // beyond the end of the medium
    return true;
  };
  Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
  EXPECT_EQ(o.reports, 1);
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.error, 0x2100u);
  EXPECT_EQ(v.engine.BlocksWritten(), 96u);
}

// A medium that may not hold what was written fails the recording; refusals of what a medium
// does not need do not.
TEST_F(Burning, ClosingFailsTheRecordingOnlyWhenTheMediumMayNotHoldIt) {
  struct Case {
    const char* name;
    TVirtualKind kind;
    uint8_t refused;  // operation code answered with `key`/`asc`
    uint8_t key, asc;
    bool failed;
  };
  const Case cases[] = {
      {"cache not written", TVirtualKind::DVDPLUSR, op::SYNCHRONIZE_CACHE, 3, 0x0C, true},
      {"poll ends with a medium error", TVirtualKind::BDR, op::READ_DISC_INFORMATION, 3, 0x31, true},
      {"poll ends with a hardware error", TVirtualKind::CDR, op::TEST_UNIT_READY, 4, 0x44, true},
      {"write-once disc left open", TVirtualKind::DVDPLUSR, op::CLOSE_TRACK_SESSION, 5, 0x24, true},
      {"CD-R left open", TVirtualKind::CDR, op::CLOSE_TRACK_SESSION, 5, 0x24, true},
      {"rewritable needs no close", TVirtualKind::DVDRAM, op::CLOSE_TRACK_SESSION, 5, 0x24, false},
      {"DVD+RW needs no close", TVirtualKind::DVDPLUSRW, op::CLOSE_TRACK_SESSION, 5, 0x24, false},
      {"no rezero", TVirtualKind::DVDPLUSR, op::REZERO_UNIT, 5, 0x20, false},
  };
  for (const Case& c : cases) {
    VirtualDrive v(c.kind);
    Compile(v.engine, sources);
    // Refusals begin only with the first WRITE, because commands such as TEST UNIT READY are also
    // sent before it, and refusing them there would stop the run at another stage.
    bool writing = false;
    v.spy->answer = [&](TSRB_ExecSCSICmd& srb, TTransferResult& result) {
      if (srb.CDBByte[0] == op::WRITE_10) writing = true;
      if (!writing || srb.CDBByte[0] != c.refused) return false;
      AnswerSense(srb, result, c.key, c.asc, 0);
      return true;
    };
    Outcome o = RunToReport(v.engine, [&] { return v.engine.Burn(); });
    EXPECT_EQ(o.reports, 1) << c.name;
    EXPECT_EQ(o.failed, c.failed) << c.name;
    if (c.failed) {
      EXPECT_EQ(o.error, uint32_t(c.asc) * 256) << c.name;
    }
  }
}

TEST_F(Burning, ImageFileIsRecordedUnchangedAndPaddedToWholeBlocks) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  std::string path = TempDir("burn-iso") + "/odd.iso";
  std::string bytes(5 * 65536 + 1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 251);
  bytes.replace(16 * 2048, 7, "\x01" "CD001\x01");  // a volume descriptor where readers look
  std::ofstream(path, std::ios::binary) << bytes;
  Outcome o = RunToReport(v.engine, [&] { return v.engine.BurnISOImage(path); });
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(v.engine.ImageSize(), 161u);
  EXPECT_EQ(v.engine.BlocksWritten(), 161u);
  std::string disc = ReadBytes(v.backing, 0, 161 * 2048);
  EXPECT_EQ(disc.substr(0, bytes.size()), bytes);
  EXPECT_EQ(disc.substr(bytes.size()), std::string(161 * 2048 - bytes.size(), '\0'));
  // The compilation's layout was replaced by the image's size: it must be prepared again.
  EXPECT_FALSE(v.engine.Burn());
  EXPECT_EQ(v.engine.ErrorNumber(), kErrorNotPrepared);
}

TEST_F(Burning, MissingImageFileGivesError2AndNoEvent) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  std::string path = TempDir("burn-iso") + "/missing.iso";
  v.spy->sent.clear();
  Outcome o = RunToReport(v.engine, [&] { return v.engine.BurnISOImageW(platform::AnsiToWide(path)); });
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.reports, 0);
  // The file is opened before the drive is touched, so a wrong path costs no command and leaves
  // the disc as it was.
  EXPECT_TRUE(v.spy->sent.empty());
  EXPECT_EQ(o.error, kErrorOpeningFile);
  EXPECT_FALSE(v.engine.BurnISOImage(path));
  EXPECT_EQ(v.engine.ErrorStringW(), u"Error opening file \\'" + platform::AnsiToWide(path) + u"\\'");
}

TEST_F(Burning, WithAnOwnerTheReportComesThroughTheWindowWithTheComponentAsSender) {
  TComponent owner(nullptr);
  std::string backing = TempDir("burn-owner") + "/disc.img";
  std::string why;
  auto recorder = TVirtualRecorder::Open(TVirtualKind::BDR, backing, why);
  ASSERT_TRUE(recorder) << why;
  ListHost host;
  host.drives.push_back({"virtual:owned", 5, recorder});
  auto* engine = new ROVERoderaZav(&owner);
  // The host with its list of drives has to be set before InitializeASPI, so that SelectDevice(0)
  // finds the virtual one.
  engine->DriveAccess().Host = &host;
  ASSERT_TRUE(engine->InitializeASPI(false, "", ""));
  ASSERT_TRUE(engine->SelectDevice(0));
  Compile(*engine, sources);
  TObject* sender = nullptr;
  bool failed = true;
  engine->SetOnWriteDone([&](TObject* s, uint8_t, bool f) {
    sender = s;
    failed = f;
  });
  ASSERT_TRUE(engine->Burn());
  // The report arrives as a window message, so this thread has to pump messages to get it; a plain
  // wait on an event would block its delivery. The loop gives up after 600 rounds of 100 ms, one
  // minute.
  for (int i = 0; i < 600 && !sender; ++i) platform::WaitAndPumpMessages(100);
  EXPECT_EQ(sender, engine);
  EXPECT_FALSE(failed);
}

// The writer ends the run before the component goes, handing the drive back; the session, not
// written whole, stays open for the next recording to close.
TEST_F(Burning, DestroyingTheComponentDuringARecordingStopsItAndLeavesTheSessionOpen) {
  auto v = std::make_unique<VirtualDrive>(TVirtualKind::DVDPLUSR);
  Compile(v->engine, sources);
  platform::Event writing(true);
  // The first write waits for the component's end to begin, so that however the threads are
  // scheduled the run cannot end on its own first.
  const std::atomic<bool>& aborted = v->engine.Compilation().Aborted;
  bool first = true;
  v->spy->rewrite = [&](TSRB_ExecSCSICmd& srb, TTransferResult&) {
    if (srb.CDBByte[0] != op::WRITE_10 || !first) return;
    first = false;
    writing.Set();
    for (int i = 0; i < 60000 && !aborted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(v->engine.Burn());
  ASSERT_TRUE(writing.Wait(10000));
  std::shared_ptr<SpyTransport> spy = v->spy;
  std::string backing = v->backing;
  v.reset();
  EXPECT_TRUE(ClosesSent(*spy).empty());
  EXPECT_EQ(spy->sent.back().cdb[0], op::TEST_UNIT_READY);
  spy.reset();  // the drive goes too, keeping what it recorded
  VirtualDrive again(TVirtualKind::DVDPLUSR, backing);
  TOpenSession open;
  EXPECT_TRUE(again.engine.OpenSessionOnDisc(open));
}

TEST(VirtualDriveURL, WithoutAPathIsANewBlankMediumThatGoesWithTheDrive) {
  std::string why;
  auto recorder = TVirtualRecorder::Open(TVirtualKind::CDR, "", why);
  ASSERT_TRUE(recorder) << why;
  ListHost host;
  host.drives.push_back({"virtual:cd-r", 5, recorder});
  ROVERoderaZav engine(nullptr);
  engine.DriveAccess().Host = &host;
  ASSERT_TRUE(engine.InitializeASPI(false, "", ""));
  ASSERT_TRUE(engine.SelectDevice(0));
  // No compilation is needed here: what the engine says about the medium comes from the drive
  // alone.
  EXPECT_EQ(engine.DiscIs(), mtCDR);
  EXPECT_TRUE(engine.Writable());
  EXPECT_EQ(engine.SessionsOnDisc(), 0);
  EXPECT_EQ(engine.FreeBlocksOnDisc(), 359849u);
}

}  // namespace
}  // namespace kel::test
