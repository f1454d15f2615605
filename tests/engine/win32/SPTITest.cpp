// The pass-through transport on drive letters. Wine has no optical drive, so the system calls are
// scripted: drive types and open results per letter, and a DeviceIoControl that answers the
// address query and hands each pass-through block to the virtual recorder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "drive/SCSILib.h"
#include "drive/transports/win32/SPTI.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

using spti::TPassThroughBlock;

// Follows the pointer size of the program being built, so the layout test checks the block of
// whichever build runs it.
constexpr bool k64 = sizeof(void*) == 8;

// What one drive letter answers. In the scans below only letters of type 5 are opened; types 3 and
// 1 are just logged.
struct ScriptedLetter {
  uint32_t type = 3;
  // With 2, attempts 0 and 1 fail and attempt 2 succeeds; with 3, a scan that tries 0 to 2 never
  // gets a handle.
  int firstOpen = 0;  // attempts below this fail with error 5
  // When empty, the address query fails, as it does for a drive that cannot tell its address.
  std::optional<TSCSI_ADDRESS> address;
  // May be null only for a letter that never receives a pass-through block: Control calls it
  // without a check.
  std::shared_ptr<TTransport> drive;
};

// Stands in for the system: it answers from `letters` and keeps what it was asked in `opens`,
// `calls` and `blocks`, so that tests can compare exact sequences.
class ScriptedDevices final : public spti::TDeviceSystem {
 public:
  // The count comes first because operator[] would add the letter to the map. A letter without an
  // entry has type 1.
  uint32_t DriveType(char letter) override { return letters.count(letter) ? letters[letter].type : 1; }
  void* Open(char letter, int attempt, uint32_t& error) override {
    // Noted before the outcome is decided, so failed attempts show up in the list too.
    opens.push_back({letter, attempt});
    if (!letters.count(letter) || attempt < letters[letter].firstOpen) {
      error = 5;
      return nullptr;
    }
    // The handle is the address of the map entry. Entries of a std::map stay where they are when
    // others are added, so it holds until that letter is erased.
    return &letters[letter];
  }
  bool Control(void* handle, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
               uint32_t& error) override {
    auto& l = *static_cast<ScriptedLetter*>(handle);
    // Set for successful calls as well, which lets a test follow a chosen error value through a
    // command that works.
    error = lastError;
    // Noted before the refusal below, so a refused call still appears in the sequence.
    // Pass-through blocks are kept in `blocks` instead.
    if (code != spti::kIoctlScsiPassThroughDirect) calls.push_back(Call(code, in));
    // A refusal goes by control code alone: refusing the exclusive access code refuses its query,
    // lock and unlock together.
    if (refused.count(code)) return false;
    // One control code carries several requests, told apart by RequestType; the query is the one
    // that fills the output.
    if (code == spti::kIoctlCdromExclusiveAccess &&
        static_cast<const spti::TCdromExclusiveAccess*>(in)->RequestType == spti::kExclusiveAccessQueryState) {
      auto* state = static_cast<spti::TCdromExclusiveLockState*>(out);
      EXPECT_EQ(outSize, sizeof *state);
      state->LockState = !heldBy.empty();
      // Copied with its terminating null, so `heldBy` has to be shorter than CallerName.
      std::memcpy(state->CallerName, heldBy.c_str(), heldBy.size() + 1);
      return true;
    }
    // These succeed without any lock state being kept; whether they came in the right order is
    // judged from `calls`.
    if (code == spti::kFsctlLockVolume || code == spti::kFsctlDismountVolume || code == spti::kFsctlUnlockVolume ||
        code == spti::kIoctlCdromExclusiveAccess)
      return true;
    if (code == spti::kIoctlScsiGetAddress) {
      if (!l.address || outSize != sizeof(TSCSI_ADDRESS)) return false;
      std::memcpy(out, &*l.address, sizeof(TSCSI_ADDRESS));
      return true;
    }
    // Every other known code has returned by now, so what is left must be a pass-through block.
    EXPECT_EQ(code, spti::kIoctlScsiPassThroughDirect);
    // The same block serves as input and output, which is how the status, length and sense written
    // below reach the caller.
    EXPECT_EQ(in, out);
    EXPECT_EQ(inSize, sizeof(TPassThroughBlock));
    auto& block = *static_cast<TPassThroughBlock*>(in);
    // Copied before the recorder runs, so tests see the request as it was sent, not the length and
    // status stored afterwards.
    blocks.push_back(block);
    TSRB_ExecSCSICmd srb{};
    // The reverse of the mapping BuildPassThrough is tested for: 1 is in, 0 is out and anything
    // else moves no data.
    srb.SRB_Flags = block.sptd.DataIn == 1 ? SRB_DIR_IN : block.sptd.DataIn == 0 ? SRB_DIR_OUT : SRB_DIR_NONE;
    srb.SRB_BufLen = block.sptd.DataTransferLength;
    srb.SRB_BufPointer = static_cast<uint8_t*>(block.sptd.DataBuffer);
    srb.SRB_CDBLen = block.sptd.CdbLength;
    std::memcpy(srb.CDBByte, block.sptd.Cdb, sizeof block.sptd.Cdb);
    TTransferResult r;
    l.drive->Send(srb, r);
    block.sptd.ScsiStatus = srb.SRB_TargStat;
    // The field that held the requested length now returns the number of bytes really moved.
    block.sptd.DataTransferLength = r.transferred;
    std::memcpy(block.SenseBuf, srb.SenseArea, sizeof block.SenseBuf);
    // True means the block was delivered. A command the drive failed is told by ScsiStatus, not by
    // this result.
    return true;
  }
  bool Close(void*) override {
    ++closes;
    calls.push_back("close");
    return true;
  }
  void MediumChanged(char letter) override { calls.push_back(std::string("medium changed ") + letter); }

  // The calls other than pass-through, by name.
  static std::string Call(uint32_t code, const void* in) {
    switch (code) {
      case spti::kIoctlScsiGetAddress: return "address";
      case spti::kFsctlLockVolume: return "lock volume";
      case spti::kFsctlDismountVolume: return "dismount volume";
      case spti::kFsctlUnlockVolume: return "unlock volume";
      case spti::kIoctlCdromExclusiveAccess: {
        // The caller's name is read only for a lock request; for the others just the leading
        // Access part is looked at.
        auto* request = static_cast<const spti::TCdromExclusiveLock*>(in);
        if (request->Access.RequestType == spti::kExclusiveAccessQueryState) return "exclusive query";
        if (request->Access.RequestType == spti::kExclusiveAccessLockDevice)
          return std::string("exclusive lock by ") + request->CallerName;
        return request->Access.RequestType == spti::kExclusiveAccessUnlockDevice ? "exclusive unlock" : "exclusive ?";
      }
    }
    // An unexpected code keeps its number, so a failed comparison shows which call it was.
    return "ioctl " + std::to_string(code);
  }

  // Open hands out pointers into this map, so letters are to be erased only before they are
  // opened.
  std::map<char, ScriptedLetter> letters;
  std::vector<std::pair<char, int>> opens;
  std::vector<TPassThroughBlock> blocks;
  std::vector<std::string> calls;
  std::set<uint32_t> refused;  // control codes the system refuses
  std::string heldBy;          // the program that holds the drives through the system's exclusive access
  int closes = 0;
  uint32_t lastError = 0;
};

// A recorder on an image file in the test's folder. If it can't be opened the test is marked
// failed with the reason, but the null pointer is still returned.
std::shared_ptr<TVirtualRecorder> Recorder(TVirtualKind kind = TVirtualKind::CDR) {
  std::string why;
  auto r = TVirtualRecorder::Open(kind, TempDir("spti") + "/disc.img", why);
  EXPECT_TRUE(r) << why;
  return r;
}

// Read as binary so that the \r\n line ends of the logs are compared as written.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Stores a value in the machine's byte order at any offset, aligned or not. T sets how many bytes
// are written, and they must fit in `bytes`.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

TEST(SPTI, PassThroughBlockIsTheSystemsLayout) {
  uint8_t data[2048];
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = SRB_DIR_IN;
  srb.SRB_BufLen = 2048;
  srb.SRB_BufPointer = data;
  srb.SRB_SenseLen = 24;
  srb.SRB_CDBLen = 10;
  const uint8_t cdb[10] = {0x28, 0, 0, 0, 0x12, 0x34, 0, 0, 1, 0};
  std::memcpy(srb.CDBByte, cdb, sizeof cdb);
  srb.CDBByte[12] = 0xEE;  // beyond the CDB length: not copied

  TPassThroughBlock block;
  // Filled with a pattern first: the comparison of the whole block then also proves that
  // BuildPassThrough clears the filler and unused bytes.
  std::memset(&block, 0xCC, sizeof block);
  spti::BuildPassThrough(srb, block);

  // The 32-bit layout is 80 bytes: the request (44), 4 bytes of filler, sense at 48. A 64-bit
  // program's pointer is 8 bytes and aligned, which moves everything after the timeout.
  const size_t pointer = k64 ? 24 : 20, senseOffset = k64 ? 32 : 24, cdbAt = k64 ? 36 : 28;
  std::vector<uint8_t> expected(k64 ? 96 : 80, 0);
  // The 64-bit sizes: the pointer moves from 20 to 24 and ends at 32, the sense offset takes 4
  // bytes and the 16 CDB bytes run from 36 to 52, padded to 56. Four bytes of filler put the sense
  // at 60; its 32 bytes end at 92, padded to 96.
  Put<uint16_t>(expected, 0, k64 ? 56 : 44);
  expected[6] = 10;  // CdbLength
  expected[7] = 24;  // SenseInfoLength
  expected[8] = 1;   // DataIn
  Put<uint32_t>(expected, 12, 2048);
  Put<uint32_t>(expected, 16, 12000);
  Put<void*>(expected, pointer, data);
  Put<uint32_t>(expected, senseOffset, k64 ? 60 : 48);
  std::memcpy(expected.data() + cdbAt, cdb, sizeof cdb);
  // Must stop the test on a mismatch, or the memcmp below could read past the shorter of the two.
  ASSERT_EQ(sizeof block, expected.size());
  EXPECT_EQ(0, std::memcmp(&block, expected.data(), expected.size()));

  srb.SRB_Flags = SRB_DIR_OUT;
  spti::BuildPassThrough(srb, block);
  EXPECT_EQ(block.sptd.DataIn, 0);
  srb.SRB_Flags = SRB_DIR_NONE;
  spti::BuildPassThrough(srb, block);
  EXPECT_EQ(block.sptd.DataIn, 2);
}

TEST(SPTI, FailedBlockBringsBackSenseAndStatus) {
  TPassThroughBlock block{};
  block.sptd.ScsiStatus = STATUS_CHECK_CONDITION;
  for (int i = 0; i < 32; ++i) block.SenseBuf[i] = uint8_t(0x70 + i);
  TSRB_ExecSCSICmd srb{};
  // The call itself succeeded (true), yet the result is an error because the drive's status is
  // CHECK CONDITION.
  EXPECT_EQ(spti::StorePassThroughResult(block, true, srb), SS_ERR);
  EXPECT_EQ(srb.SRB_TargStat, STATUS_CHECK_CONDITION);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(srb.SenseArea[i], 0x70 + i) << i;
  for (int i = 24; i < 32; ++i) EXPECT_EQ(srb.SenseArea[i], 0) << i;  // 24 bytes are asked for

  TSRB_ExecSCSICmd undelivered{};
  // With a good status in the block, only the failed call can be the cause of the error.
  block.sptd.ScsiStatus = 0;
  EXPECT_EQ(spti::StorePassThroughResult(block, false, undelivered), SS_ERR);
  TSRB_ExecSCSICmd good{};
  EXPECT_EQ(spti::StorePassThroughResult(block, true, good), SS_COMP);
  // The block still holds the 0x70 pattern, so a zero here shows that sense is not copied after a
  // good command.
  EXPECT_EQ(good.SenseArea[0], 0);
}

// A scripted system with four letters. The members are destroyed in reverse order, so the device
// goes before the host it points to, and the host before the devices it refers to.
struct LetterScan : ::testing::Test {
  void SetUp() override {
    device = std::make_unique<TSCSIDevice>();
    device->VersionText = "test engine";
    device->Host = &host;
    devices.letters['C'] = {3, 0, std::nullopt, nullptr};
    // E answers its address on the first open, F only read-only without sharing writes and has
    // no address, G never opens.
    devices.letters['E'] = {5, 0, TSCSI_ADDRESS{8, 1, 0, 2, 0}, Recorder()};
    devices.letters['F'] = {5, 2, std::nullopt, Recorder()};
    devices.letters['G'] = {5, 3, std::nullopt, nullptr};
  }
  ScriptedDevices devices;
  spti::TLetterHost host{devices};
  std::unique_ptr<TSCSIDevice> device;
};

TEST_F(LetterScan, ListsTheDrivesOfEachLetterWithTheirLogLines) {
  std::string log = TempDir("spti") + "/scan.log";
  ASSERT_TRUE(EnumerateDevices(*device, false, "", log));
  EXPECT_TRUE(device->UsingSPTI);
  ASSERT_EQ(device->NoOfDevices, 2);
  EXPECT_EQ(GetDeviceName(*device, 0), "1:2:0,E: KELBURN  VIRTUAL RECORDER 1.00 ");
  // Without an address, F is listed as 2:0:0, while its log line below has 0:0:0. E's address
  // gives port 1, target 2 and unit 0, hence 1:2:0.
  EXPECT_EQ(GetDeviceName(*device, 1), "2:0:0,F: KELBURN  VIRTUAL RECORDER 1.00 ");
  EXPECT_EQ(device->Devices[1].DriveLetter, 'F');
  // E opens at once, F at its third attempt, and G fails all three. C, of type 3, and the letters
  // of type 1 are not tried.
  const std::vector<std::pair<char, int>> opens = {{'E', 0}, {'F', 0}, {'F', 1}, {'F', 2}, {'G', 0}, {'G', 1}, {'G', 2}};
  EXPECT_EQ(devices.opens, opens);
  EXPECT_EQ(devices.closes, 2);  // each opened drive is closed after its inquiry

  // D has no entry in the script and so logs type 1. Each failed open leaves an error line: two
  // before F's entry. G leaves four for its three attempts, then a closing bracket.
  std::string expected = "test engine\r\nC: ( 3)\r\nD: ( 1)\r\n"
                         "E: 5 - ( 1:2:0,E: KELBURN  VIRTUAL RECORDER 1.00 )\r\n"
                         "System Error Code: 5\r\nSystem Error Code: 5\r\n"
                         "F: 5 - ( 0:0:0,F: KELBURN  VIRTUAL RECORDER 1.00 )\r\n"
                         "System Error Code: 5\r\nSystem Error Code: 5\r\nSystem Error Code: 5\r\n"
                         "System Error Code: 5\r\n)\r\n";
  for (char l = 'H'; l <= 'Z'; ++l) expected += std::string(1, l) + ": ( 1)\r\n";
  CloseDevice(*device);
  EXPECT_EQ(ReadAll(log), expected);
}

TEST_F(LetterScan, WithoutPassThroughNoLetterIsOpened) {
  // Asks for the ASPI path with a library that does not exist. E and F would answer, but there
  // must be no falling back to them.
  EXPECT_FALSE(EnumerateDevices(*device, true, TempDir("spti") + "\\none.dll", ""));
  EXPECT_TRUE(devices.opens.empty());
  EXPECT_EQ(device->NoOfDevices, 0);
}

TEST_F(LetterScan, NoCDLetterAndNoLibraryFindsNothing) {
  // Only C is left, and its type keeps it from being opened.
  devices.letters.erase('E');
  devices.letters.erase('F');
  devices.letters.erase('G');
  EXPECT_FALSE(EnumerateDevices(*device, false, "", ""));  // the prefix has no WNASPI32.DLL
  EXPECT_TRUE(devices.opens.empty());
  EXPECT_EQ(device->NoOfDevices, 0);
  EXPECT_FALSE(device->ASPIInitialized);
}

TEST_F(LetterScan, CommandsTravelInPassThroughBlocksAndLogTheSystemError) {
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  ASSERT_TRUE(SelectDevice(*device, 0));
  // Drops the blocks of the scan and the selection, so that the first one below is the command
  // under test.
  devices.blocks.clear();
  // The scripted call still succeeds; the value must arrive in LastWinError and at the end of the
  // log line all the same.
  devices.lastError = 1117;
  std::string log = TempDir("spti") + "/commands.log";
  ASSERT_TRUE(OpenDebugLogAt(*device, log));
  EXPECT_TRUE(TestUnitReady(*device));
  ASSERT_EQ(devices.blocks.size(), 1u);
  EXPECT_EQ(devices.blocks[0].sptd.Cdb[0], op::TEST_UNIT_READY);
  EXPECT_EQ(devices.blocks[0].sptd.CdbLength, 6);
  EXPECT_EQ(devices.blocks[0].sptd.DataIn, 2);
  EXPECT_EQ(device->LastWinError, 1117u);
  CloseDebugLog(*device);
  std::string text = ReadAll(log);
  EXPECT_NE(text.find("TEST UNIT READY        (00) {40:06} - 1:2:0 <01> [00000] 00 "), std::string::npos) << text;
  // The last 13 characters: 11 for "00:00, 1117" and 2 for the line end.
  EXPECT_EQ(text.substr(text.size() - 13), "00:00, 1117\r\n");

  // With CloseFH the handle goes after the command and the next one opens it again.
  int closes = devices.closes;
  size_t opens = devices.opens.size();
  device->CloseFH = true;
  EXPECT_TRUE(TestUnitReady(*device));
  EXPECT_TRUE(TestUnitReady(*device));
  // The first command uses the handle that is still open and closes it; the second opens a new one
  // and closes that. So there are two closes but only one open.
  EXPECT_EQ(devices.closes, closes + 2);
  ASSERT_EQ(devices.opens.size(), opens + 1);
  EXPECT_EQ(devices.opens.back(), std::make_pair('E', 0));
  CloseDevice(*device);
}

// A component on drive letter E of the scripted system; the calls of its recordings and erases.
struct ExclusiveDrive : ::testing::Test {
  void SetUp() override {
    devices.letters['E'] = {5, 0, TSCSI_ADDRESS{8, 1, 0, 2, 0}, recorder};
    // Has to be set before the enumeration, which would otherwise not go through the scripted
    // letters.
    engine.DriveAccess().Host = &host;
    ASSERT_TRUE(engine.InitializeASPI(false, "", ""));
    ASSERT_TRUE(engine.SelectDevice(0));
    // Leaves out the address queries and closes of the enumeration, so each sequence starts with
    // the operation under test.
    devices.calls.clear();
  }
  // The calls other than pass-through since the drive was selected, in order.
  std::vector<std::string> Sequence() const { return devices.calls; }

  // Makes a file of `bytes` bytes the only content of the next recording. The stream is a
  // temporary, so the file is written and closed before it is inserted.
  void Prepare(size_t bytes) {
    std::string dir = TempDir("spti-rec");
    std::ofstream(dir + "/data.bin", std::ios::binary) << std::string(bytes, 'k');
    engine.ClearAll();
    ASSERT_NE(engine.InsertFileW(u"\\", platform::AnsiToWide(dir + "/data.bin")), nullptr);
    engine.Prepare();
  }

  ScopedTestClock clock;
  std::shared_ptr<TVirtualRecorder> recorder = Recorder(TVirtualKind::CDRW);
  ScriptedDevices devices;
  spti::TLetterHost host{devices};
  // Declared last and so destroyed first, while the host and the scripted system it uses still
  // exist.
  ROVERoderaZav engine{nullptr};
};

// What is taken is given back in reverse: exclusive access was locked last and is unlocked first.
// The medium change is announced once both locks are gone, and the handle closes last.
const std::vector<std::string> kHeldAndGivenBack = {"exclusive query",
                                                    "lock volume",
                                                    "dismount volume",
                                                    "exclusive lock by KelburnDataRecorder",
                                                    "exclusive unlock",
                                                    "unlock volume",
                                                    "medium changed E",
                                                    "close"};

TEST_F(ExclusiveDrive, ARecordingHoldsTheDriveAloneAndGivesItBackChanged) {
  Prepare(100000);
  size_t before = devices.blocks.size();
  ASSERT_TRUE(Record(engine));
  EXPECT_EQ(Sequence(), kHeldAndGivenBack);
  // Every command of the run went through the one handle that held the locks: it was closed only
  // after they were given back.
  EXPECT_GT(devices.blocks.size(), before);
}

TEST_F(ExclusiveDrive, AFailedRecordingGivesTheDriveBackToo) {
  Prepare(300000);
  // 300000 bytes fill 147 sectors of 2048, so block 40 is reached while the recording is under
  // way, with the locks already held.
  recorder->Faults().writeErrorLBA = 40;
  EXPECT_FALSE(Record(engine));
  EXPECT_EQ(Sequence(), kHeldAndGivenBack);
}

TEST_F(ExclusiveDrive, AnEraseHoldsTheDriveAloneAndGivesItBackChanged) {
  platform::Event done(true);
  engine.SetOnEraseDone([&](TObject*, uint8_t, bool) { done.Set(); });
  ASSERT_TRUE(engine.EraseDisc(true));
  // EraseDisc returns before the erase is over, so the sequence is compared only after the
  // callback. The event is a local captured by reference and must outlive that callback.
  ASSERT_TRUE(done.Wait(60000));
  // An erase keeps its handle open, as every drive operation but a recording does.
  EXPECT_EQ(Sequence(), std::vector<std::string>(kHeldAndGivenBack.begin(), kHeldAndGivenBack.end() - 1));
}

TEST_F(ExclusiveDrive, WhatTheSystemRefusesIsNotUndone) {
  // An older system has no exclusive access for CD drives; a volume in use cannot be locked (and
  // is then not dismounted either).
  devices.refused = {spti::kIoctlCdromExclusiveAccess, spti::kFsctlLockVolume};
  Prepare(100000);
  ASSERT_TRUE(Record(engine));
  // Refused calls are listed because they were tried. No unlock follows a lock that was not
  // granted; the drive is asked about its state once more, and the medium change is still
  // announced.
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"exclusive query", "lock volume", "exclusive lock by KelburnDataRecorder",
                                                  "exclusive query", "medium changed E", "close"}));
}

TEST_F(ExclusiveDrive, ADriveAnotherProgramHoldsIsRefusedBeforeAnythingIsSent) {
  // Makes the exclusive access query report the drive as locked.
  devices.heldBy = "OtherRecorder";
  Prepare(100000);
  size_t before = devices.blocks.size();
  EXPECT_FALSE(engine.Burn());
  EXPECT_EQ(engine.ErrorString(), "E is in use by another program; nothing was written");
  EXPECT_FALSE(engine.EraseDisc(true));
  EXPECT_EQ(engine.ErrorString(), "E is in use by another program");
  // One query for each of the two attempts and nothing after it: no lock, no dismount and no
  // medium change.
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"exclusive query", "exclusive query"}));
  EXPECT_EQ(devices.blocks.size(), before);
}

}  // namespace
}  // namespace kel::test
