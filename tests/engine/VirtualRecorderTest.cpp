// The virtual recorder as an MMC drive: recording, closing, erasing and formatting change the
// medium the way MMC says; the medium survives the process; faults come when asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// Each byte is the seed plus 7 per block plus its index modulo 251, cut to eight bits. The first
// byte of block 1 has i = 2048, so it is seed + 7 + 40. Because 251 does not divide 2048,
// neighbouring blocks differ, and a block that lands at the wrong address shows up in a
// comparison.
std::vector<uint8_t> Pattern(uint32_t blocks, uint8_t seed) {
  std::vector<uint8_t> data(blocks * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(seed + i / 2048 * 7 + i % 251);
  return data;
}

// The block count comes from the data's size, so the data must be whole blocks of 2048 bytes. The
// count travels in sixteen bits, which limits one call to 65535 blocks.
bool WriteAt(TSCSIDevice& d, uint32_t lba, const std::vector<uint8_t>& data) {
  return Write10(d, lba, uint16_t(data.size() / 2048), data.data(), uint32_t(data.size()));
}

// A failed read gives an empty vector, which tests can tell apart from blocks that read back as
// zeros.
std::vector<uint8_t> ReadAt(TSCSIDevice& d, uint32_t lba, uint16_t blocks) {
  std::vector<uint8_t> data(blocks * 2048u);
  if (!Read10(d, lba, blocks, data.data())) data.clear();
  return data;
}

// The query also leaves its whole answer in d.TrackInformation. Tests read the track number,
// session number or free blocks from there straight after this call, so another query in between
// would change what they see.
uint32_t NextWritable(TSCSIDevice& d) {
  EXPECT_TRUE(ReadTrackInformation(d, 255));
  return d.TrackInformation.NextWritableAddress;
}

// The low two bits hold the disc status as MMC numbers it: 0 empty, 1 appendable, 2 complete.
uint8_t DiscStatus(TSCSIDevice& d) {
  EXPECT_TRUE(ReadDiscInformation(d, &d.DiscInformation, 64));
  return d.DiscInformation.info & 3;
}

// A clock that runs only when slept on.
struct TestClock final : platform::Clock {
  std::atomic<uint32_t> now{1000};
  uint32_t TickCount() override { return now; }
  // Returns at once after moving the time on, so an operation of a minute costs the test no real
  // waiting.
  void Sleep(uint32_t ms) override { now += ms; }
};

TEST(VirtualRecorder, WrittenBlocksReadBackAtTheirAddresses) {
  VirtualDrive v(TVirtualKind::DVDPLUSR);
  TSCSIDevice& d = v.device();
  ASSERT_TRUE(SetWriteParameters(d, false, false, mtDVDPLUSR, true));
  auto first = Pattern(32, 1), second = Pattern(20, 9);
  ASSERT_TRUE(WriteAt(d, 0, first));
  ASSERT_TRUE(WriteAt(d, 32, second));
  EXPECT_EQ(ReadAt(d, 0, 32), first);
  EXPECT_EQ(ReadAt(d, 32, 20), second);
  EXPECT_TRUE(ReadAt(d, 52, 1).empty());  // nothing recorded there
  // DeviceError holds the additional sense code in its high byte and the qualifier in its low
  // byte. 21h/00h is an address out of range; 21h/02h below is an address invalid for writing.
  EXPECT_EQ(d.DeviceError, 0x2100);
  EXPECT_FALSE(WriteAt(d, 60, first));  // sequential media take the next writable address only
  EXPECT_EQ(d.DeviceError, 0x2102);
  // The refused write at 60 must not move the address: 32 + 20 blocks are recorded, so 52 is still
  // next.
  EXPECT_EQ(NextWritable(d), 52u);
  EXPECT_EQ(DiscStatus(d), 1);
}

// DVD+R and BD-R have no write parameters: without multi-session asked there, closing the session
// (2) still leaves the disc appendable; finalising is a close function of its own (6), and BD-R
// refuses the close functions of other media. DVD+R sessions follow behind a border, BD-R ones
// without a gap.
TEST(VirtualRecorder, DVDPlusRAndBDRSessionsAppendAndFinaliseByTheirCloseFunctions) {
  struct Case {
    TVirtualKind kind;
    TMedium medium;
    uint32_t gap;
    uint8_t sessionNumber;                // of the close session command
    std::vector<uint8_t> otherFunctions;  // refused with 05/24/00
  };
  const Case cases[] = {{TVirtualKind::DVDPLUSR, mtDVDPLUSR, 16384, 255, {}},
                        {TVirtualKind::BDR, mtBDRSR, 0, 0, {0, 3, 4, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(VirtualKindName(c.kind));
    VirtualDrive v(c.kind);
    TSCSIDevice& d = v.device();
    ASSERT_TRUE(SetWriteParameters(d, false, false, c.medium, true));
    ASSERT_TRUE(WriteAt(d, 0, Pattern(100, 3)));
    EXPECT_TRUE(CloseTrackSession(d, false, 1, 1));
    EXPECT_TRUE(CloseTrackSession(d, false, 2, c.sessionNumber));
    EXPECT_EQ(SessionsOnDisc(d), 1);
    EXPECT_EQ(DiscStatus(d), 1);
    uint32_t second = NextWritable(d);
    EXPECT_EQ(second, 100u + c.gap);
    EXPECT_EQ(d.TrackInformation.TrackNumber, 2);
    EXPECT_EQ(d.TrackInformation.SessionNumber, 2);
    ASSERT_TRUE(WriteAt(d, second, Pattern(10, 4)));
    ASSERT_TRUE(SetWriteParameters(d, false, false, c.medium, false));
    EXPECT_TRUE(CloseTrackSession(d, false, 1, 2));
    for (uint8_t function : c.otherFunctions) {
      EXPECT_FALSE(CloseTrackSession(d, false, function, 0)) << int(function);
      EXPECT_EQ(d.DeviceError, 0x2400) << int(function);
    }
    EXPECT_TRUE(CloseTrackSession(d, false, 2, c.sessionNumber));
    EXPECT_EQ(DiscStatus(d), 1);
    EXPECT_TRUE(CloseTrackSession(d, false, 6, 0));
    EXPECT_EQ(DiscStatus(d), 2);
    EXPECT_EQ(SessionsOnDisc(d), 2);
    EXPECT_FALSE(Writable(d));
    EXPECT_FALSE(WriteAt(d, second + 10, Pattern(1, 0)));
    EXPECT_EQ(ReadAt(d, second, 10), Pattern(10, 4));
    uint8_t toc[100] = {};
    ASSERT_TRUE(ReadTOC(d, 1, 0, false, toc, sizeof toc));
    EXPECT_EQ(toc[3], 2);  // last complete session
    EXPECT_EQ(GetBE32(toc + 8), second);
  }
}

// A read-only drive takes every medium for the pressed one of its family, and knows no command
// that writes.
TEST(VirtualRecorder, AReadOnlyDriveReadsAndRefusesToWrite) {
  VirtualDrive v(TVirtualKind::CDRW);
  TSCSIDevice& d = v.device();
  v.recorder->Faults().readOnly = true;
  EXPECT_EQ(DiscIs(d), mtCDROM);
  EXPECT_FALSE(SetWriteParameters(d, false, false, mtCDRW, true));
  EXPECT_FALSE(WriteAt(d, 0, Pattern(1, 1)));
  EXPECT_EQ(d.DeviceError, 0x2000);
  EXPECT_FALSE(Blank(d, true));
  EXPECT_EQ(d.DeviceError, 0x2000);
  EXPECT_EQ(DiscStatus(d), 0);
}

TEST(VirtualRecorder, DVDRReservedTrackTakesTheImageAndClosesIntoASession) {
  VirtualDrive v(TVirtualKind::DVDR);
  TSCSIDevice& d = v.device();
  ASSERT_TRUE(SetWriteParameters(d, false, false, mtDVDR, true));
  uint8_t stamp[22];
  SYSTEMTIME t;
  // Hour, minute and second have one digit here, so the expected text also proves the padding: 3,
  // 4 and 5 become 030405. The fourteen digits start behind the first eight bytes of the
  // structure.
  t.wYear = 2026, t.wMonth = 12, t.wDay = 22, t.wHour = 3, t.wMinute = 4, t.wSecond = 5;
  MakeTimestampStructure(t, stamp);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stamp + 8), 14), "20261222030405");
  EXPECT_TRUE(SendDVDStructure(d, 0x0F, stamp, sizeof stamp));
  // Forty blocks are two and a half packets, so the reservation grows to three packets, 48 blocks.
  // The write below has to fill all 48, not just the 40 asked for.
  ASSERT_TRUE(ReserveTrack(d, 40));
  ASSERT_TRUE(ReadTrackInformation(d, 1));
  EXPECT_EQ(d.TrackInformation.TrackSize, 48u);  // whole packets of 16
  EXPECT_EQ(d.TrackInformation.FixedPacketSize, 16u);
  ASSERT_TRUE(WriteAt(d, 0, Pattern(48, 5)));
  EXPECT_FALSE(WriteAt(d, 48, Pattern(1, 5)));  // past the reservation, and no track opened there
  EXPECT_TRUE(CloseTrackSession(d, false, 1, 1));
  // The result is not checked. Nothing was written to a second track, and the test accepts either
  // answer as long as the session closes afterwards.
  CloseTrackSession(d, false, 1, 2);
  EXPECT_TRUE(CloseTrackSession(d, false, 2, 3));
  EXPECT_EQ(SessionsOnDisc(d), 1);
  EXPECT_TRUE(Writable(d));  // multi-session was asked for
  EXPECT_EQ(NextWritable(d), 48u + 16384);
}

// A test write plays the whole sequence on a simulated medium: the reserved track, the writes
// moving the next writable address on, the closes. Clearing Test Write brings back the medium as
// it was, and its state file never saw the simulation.
TEST(VirtualRecorder, ATestWriteSimulatesTheSequenceAndLeavesTheMediumAsItWas) {
  // A named backing file puts the state file beside it, where the test can read it while the drive
  // is open.
  std::string backing = TempDir("vr-test") + "/disc.img";
  VirtualDrive v(TVirtualKind::DVDR, backing);
  TSCSIDevice& d = v.device();
  ASSERT_TRUE(SetWriteParameters(d, false, false, mtDVDR, true));
  ASSERT_TRUE(ReserveTrack(d, 32));
  ASSERT_TRUE(WriteAt(d, 0, Pattern(32, 1)));
  ASSERT_TRUE(CloseTrackSession(d, false, 1, 1));
  ASSERT_TRUE(CloseTrackSession(d, false, 2, 2));
  // The cache is flushed before each reading of the state file, here and after the simulation, so
  // both texts are taken at the same point of the sequence.
  ASSERT_TRUE(SynchronizeCache(d, false));
  // The order matters: NextWritable fills TrackInformation, and the second declarator then reads
  // the free blocks from that answer.
  uint32_t next = NextWritable(d), free = d.TrackInformation.FreeBlocks;
  auto state = [&] {
    std::ifstream in(backing + ".state");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string before = state();

  ASSERT_TRUE(SetWriteParameters(d, true, false, mtDVDR, true));
  // The 64 blocks hold exactly the two writes of 32 that follow.
  ASSERT_TRUE(ReserveTrack(d, 64));
  ASSERT_TRUE(WriteAt(d, next, Pattern(32, 2)));
  ASSERT_TRUE(WriteAt(d, next + 32, Pattern(32, 3)));  // the simulated track moved on
  EXPECT_FALSE(WriteAt(d, next + 32, Pattern(1, 3)));  // behind it, as on a real recording
  ASSERT_TRUE(CloseTrackSession(d, false, 1, 2));
  ASSERT_TRUE(CloseTrackSession(d, false, 2, 3));
  // The drive reports the simulated second session while the state file compared below still
  // describes only the first.
  EXPECT_EQ(SessionsOnDisc(d), 2);
  ASSERT_TRUE(SynchronizeCache(d, false));
  EXPECT_EQ(state(), before);

  ASSERT_TRUE(SetWriteParameters(d, false, false, mtDVDR, true));
  EXPECT_EQ(SessionsOnDisc(d), 1);
  EXPECT_EQ(NextWritable(d), next);
  // NextWritable on the line above refreshed TrackInformation, so this is the count after the
  // simulation ended.
  EXPECT_EQ(d.TrackInformation.FreeBlocks, free);
  EXPECT_EQ(ReadAt(d, next, 1), std::vector<uint8_t>());  // nothing was recorded there
  // A real write at the address the simulation had used must succeed, which it could not if the
  // simulated track had stayed.
  ASSERT_TRUE(WriteAt(d, next, Pattern(16, 4)));
  // Only media whose drives can simulate take Test Write.
  VirtualDrive plus(TVirtualKind::DVDPLUSR);
  EXPECT_FALSE(SetWriteParameters(plus.device(), true, false, mtDVDPLUSR, true));
  EXPECT_EQ(plus.device().DeviceError, 0x2600);
}

TEST(VirtualRecorder, BlankMakesACDRWEmptyAgain) {
  VirtualDrive v(TVirtualKind::CDRW);
  TSCSIDevice& d = v.device();
  // The last argument asks for no further session, so closing this one leaves the disc unwritable
  // until it is blanked.
  ASSERT_TRUE(SetWriteParameters(d, false, false, mtCDRW, false));
  ASSERT_TRUE(WriteAt(d, 0, Pattern(30, 6)));
  ASSERT_TRUE(CloseTrackOrSession(d, false, true, 0));
  EXPECT_FALSE(Writable(d));
  EXPECT_TRUE(Blank(d, true));
  EXPECT_TRUE(Writable(d));
  EXPECT_EQ(SessionsOnDisc(d), 0);
  EXPECT_EQ(NextWritable(d), 0u);
  ASSERT_TRUE(WriteAt(d, 0, Pattern(30, 6)));
  // The second blanking uses the other value of the flag. Here the test looks at the data itself:
  // block 0 must no longer be readable.
  EXPECT_TRUE(Blank(d, false));
  EXPECT_TRUE(ReadAt(d, 0, 1).empty());
  // A write-once disc refuses blanking with 24h/00h, an invalid field in the command.
  VirtualDrive once(TVirtualKind::CDR);
  EXPECT_FALSE(Blank(once.device(), true));
  EXPECT_EQ(once.device().DeviceError, 0x2400);
}

TEST(VirtualRecorder, FormatUnitSwitchesADVDRWBetweenSequentialAndRestrictedOverwrite) {
  VirtualDrive v(TVirtualKind::DVDRW);
  TSCSIDevice& d = v.device();
  EXPECT_EQ(DiscIs(d), mtDVDRWSR);
  // Growing the last session needs one in restricted overwrite.
  EXPECT_FALSE(FormatUnit(d, kFormatUnitByte1, kFormatDVDRWRestricted, 12));
  EXPECT_EQ(d.DeviceError, 0x2600);
  // The constant is copied because the test changes one byte, and the shared descriptor is used
  // unchanged further down.
  uint8_t full[12];
  std::memcpy(full, kFormatDVDRWRestricted, sizeof full);
  // The format type fills the upper six bits of byte 8, hence the shift: type 10h is stored as
  // 40h.
  full[8] = 0x10 << 2;
  ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, full, 12));
  EXPECT_EQ(DiscIs(d), mtDVDRWRO);
  ASSERT_TRUE(WriteAt(d, 5000, Pattern(16, 7)));
  ASSERT_TRUE(WriteAt(d, 0, Pattern(16, 8)));  // overwritable anywhere
  EXPECT_EQ(ReadAt(d, 5000, 16), Pattern(16, 7));
  // The write at 5000 ends at 5016, which rounds up to 5024, the next multiple of 16. The later
  // write at 0 lies below that mark and does not change the count.
  EXPECT_EQ(FreeBlocksOnDisc(d), 2297888u - 5024);  // the recorded part ends on a whole packet
  // Growing the last session keeps every block; the quick format below makes an empty medium.
  ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, kFormatDVDRWRestricted, 12));
  EXPECT_EQ(DiscIs(d), mtDVDRWRO);
  EXPECT_EQ(ReadAt(d, 0, 16), Pattern(16, 8));
  EXPECT_EQ(ReadAt(d, 5000, 16), Pattern(16, 7));
  // The quick format (15h) leaves an empty medium in restricted overwrite; blanking makes it
  // sequential again.
  ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, kFormatDVDRWSequential, 12));
  EXPECT_EQ(DiscIs(d), mtDVDRWRO);
  // In restricted overwrite an empty medium still answers reads, with zeros. A sequential disc
  // fails the read instead, which ReadAt would show as an empty vector.
  EXPECT_EQ(ReadAt(d, 5000, 16), std::vector<uint8_t>(16 * 2048, 0));
  ASSERT_TRUE(Blank(d, true));
  EXPECT_EQ(DiscIs(d), mtDVDRWSR);
  EXPECT_EQ(SessionsOnDisc(d), 0);
  EXPECT_EQ(NextWritable(d), 0u);
  VirtualDrive plus(TVirtualKind::DVDPLUSR);
  EXPECT_FALSE(FormatUnit(plus.device(), kFormatUnitByte1, kFormatDVDPlusRW, 12));
  EXPECT_EQ(plus.device().DeviceError, 0x2600);
}

TEST(VirtualRecorder, OverwritableMediaAnswerTheirCapacity) {
  struct Case {
    TVirtualKind kind;
    const uint8_t* format;
    uint32_t capacity;
  };
  for (Case c : {Case{TVirtualKind::DVDPLUSRW, kFormatDVDPlusRW, 2295104}, Case{TVirtualKind::DVDRAM, kFormatDVDRAM, 2236704},
                 Case{TVirtualKind::BDRE, kFormatBDRE, 12219392}}) {
    VirtualDrive v(c.kind);
    TSCSIDevice& d = v.device();
    SCOPED_TRACE(VirtualKindName(c.kind));
    // The write is tried for every kind, since it is the left operand, but only DVD+RW may refuse
    // it before its first format. Where it succeeds, the check after formatting has real data to
    // find gone.
    ASSERT_TRUE(WriteAt(d, 777, Pattern(1, 1)) || c.kind == TVirtualKind::DVDPLUSRW);
    ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, c.format, 12));
    EXPECT_TRUE(ReadAt(d, 777, 1) == std::vector<uint8_t>(2048, 0));  // formatting forgets the data
    EXPECT_EQ(TotalBlocksOnDisc(d), c.capacity);
    EXPECT_EQ(FreeBlocksOnDisc(d), c.capacity);
    EXPECT_EQ(ReadFormatCapacities(d), c.capacity);
    // Addresses count from 0, so the capacity itself is the first one past the end; for DVD+RW the
    // last valid block is 2295103.
    EXPECT_FALSE(WriteAt(d, c.capacity, Pattern(1, 1)));
    EXPECT_EQ(d.DeviceError, 0x2100);
  }
}

TEST(VirtualRecorder, TheMediumSurvivesTheProcess) {
  std::string path = TempDir("persist") + "/disc.img";
  {
    // The block around this drive destroys it before the same file is opened again, so the second
    // drive knows only what was stored.
    VirtualDrive v(TVirtualKind::CDR, path);
    ASSERT_TRUE(SetWriteParameters(v.device(), false, false, mtCDR, true));
    ASSERT_TRUE(WriteAt(v.device(), 0, Pattern(40, 2)));
    ASSERT_TRUE(CloseTrackOrSession(v.device(), true, false, 1));
    ASSERT_TRUE(CloseTrackOrSession(v.device(), false, false, 0));
  }
  VirtualDrive again(TVirtualKind::CDR, path);
  EXPECT_EQ(SessionsOnDisc(again.device()), 1);
  // A CD leaves a smaller gap than a DVD: 40 + 11400 = 11440.
  EXPECT_EQ(NextWritable(again.device()), 40u + 11400);
  EXPECT_EQ(ReadAt(again.device(), 0, 40), Pattern(40, 2));
  std::string why;
  // The stored kind wins over the one asked for, and the reason names it.
  EXPECT_FALSE(TVirtualRecorder::Open(TVirtualKind::DVDR, path, why));
  EXPECT_NE(why.find("cd-r"), std::string::npos);
  FILE* f = std::fopen((path + ".state").c_str(), "wb");
  // A track line gives start, reserved size, recorded blocks and state. The kind matches this
  // time, so the refusal must come from the track, whose size still fits 32 bits but lies far
  // beyond a CD.
  std::fputs("kind cd-r\nprofile 9\nformatted 1\nfinalized 0\nhighwater 0\nsession closed\ntrack 0 4000000000 0 closed\n", f);
  std::fclose(f);
  EXPECT_FALSE(TVirtualRecorder::Open(TVirtualKind::CDR, path, why));
  EXPECT_NE(why.find("damaged"), std::string::npos);
}

std::string ReadText(const std::string& path) {
  std::string text;
  // A file that cannot be opened reads as empty text. Binary mode keeps line ends as they are, so
  // texts compare byte for byte.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) text.append(b, n);
    std::fclose(f);
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // ASSERT_TRUE returns from this helper only, and needs a function returning void; the caller
  // carries on after a failure.
  ASSERT_TRUE(f);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A recorder of `kind` opened on an empty backing file with the given state beside it.
std::shared_ptr<TVirtualRecorder> OpenWithState(TVirtualKind kind, const std::string& path, const std::string& state,
                                                std::string& why) {
  // The image stays empty even when the state names recorded blocks. The tests expect such pairs
  // to open, so it is the state text that decides.
  WriteText(path, "");
  WriteText(path + ".state", state);
  return TVirtualRecorder::Open(kind, path, why);
}

// A state's header, each value as its line gives it.
std::string Header(const char* kind, const char* profile, const char* formatted, const char* finalized,
                   const char* highWater) {
  return std::string("kind ") + kind + "\nprofile " + profile + "\nformatted " + formatted + "\nfinalized " + finalized +
         "\nhighwater " + highWater + "\n";
}

// Profile 27 is 1Bh, DVD+R in MMC; 26 is 1Ah, DVD+RW.
const std::string kDVDPlusRHeader = Header("dvd+r", "27", "1", "0", "0");

TEST(VirtualRecorder, StatesTheRecorderCannotBeInAreRefusedNamingTheLine) {
  struct Case {
    const char* what;
    std::string state;
    int line;
  };
  const std::string h = kDVDPlusRHeader;
  const Case cases[] = {
      {"sessions without tracks", h + "session closed\nsession open\n", 6},
      {"an open session before the last", h + "session open\ntrack 0 0 10 open\nsession open\ntrack 10 0 5 open\n", 6},
      {"a session that does not follow the border", h + "session closed\ntrack 0 100 100 closed\nsession open\ntrack 5 0 3 open\n", 9},
      {"a second track that overlaps the first", h + "session open\ntrack 0 100 0 open\ntrack 50 50 0 open\n", 8},
      {"a track outside any session", h + "track 0 0 1 open\n", 6},
      {"a profile of another medium", Header("dvd+r", "26", "1", "0", "0"), 2},
      {"a negative number", Header("dvd+r", "-1", "1", "0", "0"), 2},
      {"a word after the number", Header("dvd+r", "27 x", "1", "0", "0"), 2},
      {"an unformatted write-once disc", Header("dvd+r", "27", "0", "0", "0"), 3},
      {"a flag that is neither 0 nor 1", Header("dvd+r", "27", "2", "0", "0"), 3},
      {"a finalized disc without sessions", Header("dvd+r", "27", "1", "1", "0"), 4},
      {"a finalized disc with an open session", Header("dvd+r", "27", "1", "1", "0") + "session open\ntrack 0 0 4 open\n", 4},
      {"a high-water mark on a sequential disc", Header("dvd+r", "27", "1", "0", "5"), 5},
      {"a header cut short", "kind dvd+r\nprofile 27\n", 3},
      {"a last line without its end", "kind dvd+r\nprofile 27", 2},
      {"a line of no known kind", h + "hello\n", 6},
      {"a track past the end", h + "session open\ntrack 0 4000000 0 open\n", 7},
      {"a closed track without blocks", h + "session closed\ntrack 0 0 0 closed\n", 7},
      {"a growing track without blocks", h + "session open\ntrack 0 0 0 open\n", 7},
      {"more recorded than reserved", h + "session open\ntrack 0 10 11 open\n", 7},
      {"an open track in a closed session", h + "session closed\ntrack 0 10 5 open\n", 7},
      {"a growing track before another", h + "session open\ntrack 0 0 5 open\ntrack 5 0 5 open\n", 7},
      {"a full disc left open", h + "session closed\ntrack 0 2295104 2295104 closed\n", 4},
      {"sessions on an overwritable disc", Header("dvd+rw", "26", "1", "0", "0") + "session open\ntrack 0 0 1 open\n", 6},
      {"a high-water mark past the end", Header("dvd+rw", "26", "1", "0", "2295105"), 5},
      {"data on an unformatted disc", Header("dvd+rw", "26", "0", "0", "1"), 5},
      {"a finalized overwritable disc", Header("dvd+rw", "26", "1", "1", "0"), 4},
  };
  for (const Case& c : cases) {
    std::string path = TempDir("state") + "/disc.img", why;
    // rfind with position 0 tests for a prefix. The recorder is opened as the kind the state
    // names, so a refusal comes from the damage and not from a mismatch of kinds.
    TVirtualKind kind = c.state.rfind("kind dvd+rw", 0) == 0 ? TVirtualKind::DVDPLUSRW : TVirtualKind::DVDPLUSR;
    EXPECT_FALSE(OpenWithState(kind, path, c.state, why)) << c.what;
    // Only the beginning of the message is fixed: file, line number and colon. The explanation
    // after it may be worded freely.
    EXPECT_EQ(why.rfind(path + ".state is damaged at line " + std::to_string(c.line) + ": ", 0), 0u) << c.what << ": " << why;
    EXPECT_EQ(ReadText(path + ".state"), c.state) << c.what;  // a refused state is left as it was
  }
}

TEST(VirtualRecorder, StatesTheRecorderWritesAreTakenBack) {
  const std::string h = kDVDPlusRHeader;
  // Two closed sessions behind their border, then reserved tracks and a growing one.
  const std::string states[] = {
      h + "session closed\ntrack 0 100 100 closed\nsession closed\ntrack 16484 30 30 closed\n",
      h + "session open\ntrack 0 100 0 open\ntrack 100 50 20 open\n",
      h + "session closed\ntrack 0 8 8 closed\nsession open\ntrack 16392 10 10 closed\ntrack 16402 0 3 open\n",
      Header("dvd+r", "27", "1", "1", "0") + "session closed\ntrack 0 8 8 closed\n",
  };
  // Later sessions start 16384 blocks behind the previous end, as in 100 + 16384 = 16484 and 8 +
  // 16384 = 16392. A reserved size of 0 marks a growing track, so its recorded count alone gives
  // its length.
  for (const std::string& state : states) {
    std::string why;
    EXPECT_TRUE(OpenWithState(TVirtualKind::DVDPLUSR, TempDir("state") + "/disc.img", state, why)) << state << why;
  }
  // What a recording leaves behind is read again.
  std::string path = TempDir("state") + "/disc.img";
  {
    VirtualDrive v(TVirtualKind::DVDPLUSR, path);
    ASSERT_TRUE(SetWriteParameters(v.device(), false, true, mtDVDPLUSR, true));
    // Each round asks for the next address instead of computing it, so the second write lands
    // behind the gap the first close left.
    for (int session = 0; session < 2; ++session) {
      ASSERT_TRUE(WriteAt(v.device(), NextWritable(v.device()), Pattern(16, uint8_t(session))));
      ASSERT_TRUE(CloseTrackOrSession(v.device(), true, false, 1));
      ASSERT_TRUE(CloseTrackOrSession(v.device(), false, false, 0));
    }
  }
  VirtualDrive again(TVirtualKind::DVDPLUSR, path);
  EXPECT_EQ(SessionsOnDisc(again.device()), 2);
}

TEST(VirtualRecorder, AnImageWithoutStateIsAClosedSessionOrAPressedDisc) {
  // Only the image is written, 25 blocks or 51200 bytes, with no state file beside it. What the
  // drive reports then has to follow from the kind asked for and the file's length.
  std::string dir = TempDir("image");
  FILE* f = std::fopen((dir + "/image.iso").c_str(), "wb");
  auto data = Pattern(25, 3);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  {
    // The reading drive lets the file go before a recorder opens it for writing, as Windows'
    // sharing rules want.
    VirtualDrive rom(TVirtualKind::DVDROM, dir + "/image.iso");
    EXPECT_EQ(DiscIs(rom.device()), mtDVDROM);
    EXPECT_EQ(ReadAt(rom.device(), 0, 25), data);
    EXPECT_FALSE(WriteAt(rom.device(), 0, Pattern(1, 0)));
    // Sense key 7 is data protect, the answer of a medium that cannot be written.
    EXPECT_EQ(rom.device().LastSenseInfo.SenseKey, 7);
    EXPECT_EQ(TotalBlocksOnDisc(rom.device()), 25u);
  }
  VirtualDrive recorded(TVirtualKind::DVDPLUSR, dir + "/image.iso");
  // The same file opened as a recordable disc counts as one session already recorded.
  EXPECT_EQ(SessionsOnDisc(recorded.device()), 1);
  EXPECT_EQ(ReadAt(recorded.device(), 0, 25), data);
}

TEST(VirtualRecorder, FaultsComeWhenAsked) {
  VirtualDrive v(TVirtualKind::DVDPLUSRW);
  TSCSIDevice& d = v.device();
  ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, kFormatDVDPlusRW, 12));
  // Each refused command uses up one of the count: two fail as busy, the third succeeds and clears
  // TargetBusy.
  v.recorder->Faults().busyCommands = 2;
  EXPECT_FALSE(TestUnitReady(d));
  EXPECT_TRUE(d.TargetBusy);
  EXPECT_FALSE(TestUnitReady(d));
  EXPECT_TRUE(TestUnitReady(d));
  EXPECT_FALSE(d.TargetBusy);
  // Block 70 lies outside the first write, 32 to 63, and inside the second, 64 to 95, so only the
  // second fails. Sense key 3 is a medium error and 0Ch/00h a write error.
  v.recorder->Faults().writeErrorLBA = 70;
  EXPECT_TRUE(WriteAt(d, 32, Pattern(32, 1)));
  EXPECT_FALSE(WriteAt(d, 64, Pattern(32, 1)));
  EXPECT_EQ(d.LastSenseInfo.SenseKey, 3);
  EXPECT_EQ(d.DeviceError, 0x0C00);
}

TEST(VirtualRecorder, LongOperationsAnswerNotReadyUntilTheyEnd) {
  TestClock clock;
  // The old clock is kept so that it can be put back. The test clock is declared outside the
  // drive's block and so outlives the drive that reads it.
  platform::Clock* previous = platform::SetClock(&clock);
  {
    VirtualDrive v(TVirtualKind::DVDPLUSRW);
    TSCSIDevice& d = v.device();
    v.recorder->Faults().longOperationMs = 60000;
    // The command returns before the minute has passed; the polling below has to see the rest of
    // it.
    ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, kFormatDVDPlusRW, 12));
    int polls = 0;
    // The second condition ends the loop on any failure other than not ready, so an unexpected
    // error cannot keep it polling.
    while (!ReadDiscInformation(d, &d.BGFDI, 42) && d.LastSenseInfo.AddSenseCode == 0x04) {
      EXPECT_EQ(d.DeviceError, 0x0407);
      platform::Sleep(5000);
      ++polls;
    }
    // Twelve sleeps of 5000 ms make up the 60000 ms, and the next query succeeds.
    EXPECT_EQ(polls, 12);
    EXPECT_TRUE(TestUnitReady(d));
    uint32_t before = clock.now;
    EXPECT_TRUE(CloseTrackSession(d, false, 3, 255));  // without the immediate bit the command itself waits
    // The long-operation setting still applies to the close. Time moves only through Sleep, so the
    // difference is exact, and it would be 0 if the command had returned at once.
    EXPECT_EQ(clock.now - before, 60000u);
  }
  // The drive's block has ended by now, so the recorder is gone before its clock is taken away.
  platform::SetClock(previous);
}

// Each command that saves the state fails when the save does, with the sense a drive gives for a
// write, a close or a format that failed; the state file keeps the last saved state whole, and
// the medium is that state again.
TEST(VirtualRecorder, AStateThatCannotBeSavedFailsTheCommandAndTheSavedOneStays) {
  struct Case {
    const char* command;
    TVirtualKind kind;
    TMedium medium;
    std::function<bool(TSCSIDevice&)> send;
    uint8_t asc;
  };
  const Case cases[] = {
      {"SYNCHRONIZE CACHE", TVirtualKind::DVDPLUSR, mtDVDPLUSR,
       [](TSCSIDevice& d) { return WriteAt(d, NextWritable(d), Pattern(16, 5)) && SynchronizeCache(d, false); }, 0x0C},
      {"CLOSE TRACK", TVirtualKind::CDR, mtCDR,
       [](TSCSIDevice& d) { return WriteAt(d, NextWritable(d), Pattern(16, 5)) && CloseTrackOrSession(d, false, false, 0); },
       0x72},
      {"BLANK", TVirtualKind::CDRW, mtCDRW, [](TSCSIDevice& d) { return Blank(d, true); }, 0x31},
      {"FORMAT UNIT", TVirtualKind::DVDPLUSRW, mtDVDPLUSRW,
       [](TSCSIDevice& d) { return FormatUnit(d, kFormatUnitByte1, kFormatDVDPlusRW, 12); }, 0x31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string path = TempDir("unsaved") + "/disc.img";
    VirtualDrive v(c.kind, path);
    TSCSIDevice& d = v.device();
    if (c.kind == TVirtualKind::DVDPLUSRW) {
      ASSERT_TRUE(FormatUnit(d, kFormatUnitByte1, kFormatDVDPlusRW, 12));
    }
    ASSERT_TRUE(SetWriteParameters(d, false, false, c.medium, true));
    ASSERT_TRUE(WriteAt(d, 0, Pattern(20, 3)));
    ASSERT_TRUE(CloseTrackOrSession(d, false, true, 0));
    ASSERT_TRUE(SynchronizeCache(d, false));
    std::string saved = ReadText(path + ".state");
    int32_t sessions = SessionsOnDisc(d);
    v.recorder->Faults().stateFull = true;
    EXPECT_FALSE(c.send(d));
    EXPECT_EQ(d.LastSenseInfo.SenseKey, 3);
    EXPECT_EQ(d.LastSenseInfo.AddSenseCode, c.asc);
    EXPECT_EQ(ReadText(path + ".state"), saved);
    EXPECT_EQ(SessionsOnDisc(d), sessions);
    EXPECT_EQ(ReadAt(d, 0, 20), Pattern(20, 3));
    VirtualDrive next(c.kind, path);
    EXPECT_EQ(SessionsOnDisc(next.device()), sessions);
    EXPECT_EQ(ReadAt(next.device(), 0, 20), Pattern(20, 3));
  }
}

#ifndef _WIN32  // links are made by the system's administrators there; TMPDIR names no folder

// A state file that is a symbolic link is refused, whether it leads to a state or nowhere, and
// what it leads to is left alone.
TEST(VirtualRecorder, AStateFileThatIsALinkIsRefused) {
  std::string dir = TempDir("link");
  std::string elsewhere = dir + "/elsewhere.state", missing = dir + "/missing.state";
  WriteText(elsewhere, kDVDPlusRHeader);
  for (const std::string& target : {elsewhere, missing}) {
    std::string path = dir + "/disc.img";
    std::filesystem::remove(path + ".state");
    std::filesystem::create_symlink(target, path + ".state");
    std::string why;
    EXPECT_FALSE(TVirtualRecorder::Open(TVirtualKind::DVDPLUSR, path, why)) << target;
    EXPECT_EQ(why, path + ".state is a symbolic link: a virtual drive keeps its state only in a file of its own");
    EXPECT_EQ(ReadText(elsewhere), kDVDPlusRHeader);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// A temporary medium's two files are made by the recorder itself, never opened by name again: a
// link put in place of its state file afterwards is replaced by the next save, not followed.
TEST(VirtualRecorder, ATemporaryMediumsFilesAreItsOwn) {
  std::string dir = TempDir("temporary"), victim = dir + "/victim";
  WriteText(victim, "not a state\n");
  std::string tmp = platform::GetEnvironmentVariable("TMPDIR");
  SetEnv("TMPDIR", dir);
  std::string why;
  auto recorder = TVirtualRecorder::Open(TVirtualKind::DVDPLUSR, "", why);
  SetEnv("TMPDIR", tmp);
  ASSERT_TRUE(recorder) << why;
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path() != victim) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 2u);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made[1], made[0].string() + ".state");
  EXPECT_EQ(ReadText(made[1].string()), kDVDPlusRHeader);  // the blank medium's state, there from the start
  std::filesystem::remove(made[1]);
  std::filesystem::create_symlink(victim, made[1]);
  {
    ListHost host;
    host.drives.push_back({"virtual:dvd+r", 5, std::exchange(recorder, nullptr)});
    ROVERoderaZav engine(nullptr);
    engine.DriveAccess().Host = &host;
    ASSERT_TRUE(engine.InitializeASPI(false, "", ""));
    ASSERT_TRUE(engine.SelectDevice(0));
    TSCSIDevice& d = engine.DriveAccess();
    ASSERT_TRUE(SetWriteParameters(d, false, false, mtDVDPLUSR, true));
    ASSERT_TRUE(WriteAt(d, 0, Pattern(16, 1)));
    ASSERT_TRUE(SynchronizeCache(d, false));
    EXPECT_EQ(ReadText(victim), "not a state\n");
    EXPECT_FALSE(std::filesystem::is_symlink(made[1]));
  }
  EXPECT_FALSE(std::filesystem::exists(made[0]));
  EXPECT_FALSE(std::filesystem::exists(made[1]));
}

#endif

}  // namespace
}  // namespace kel::test
