// The device list and command path: the drive scan with its fallbacks and renumbering, the ASPI
// scan, selection, and what a command does before and after a selection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// Opens a virtual recorder on an image file in a temporary folder. A failure is recorded with its
// reason, but the null pointer is still returned, because EXPECT_TRUE does not end the test.
std::shared_ptr<TVirtualRecorder> Recorder(TVirtualKind kind = TVirtualKind::DVDPLUSR) {
  std::string why;
  auto r = TVirtualRecorder::Open(kind, TempDir("list") + "/" + VirtualKindName(kind) + ".img", why);
  EXPECT_TRUE(r) << why;
  return r;
}

// Wraps a recorder so that it reports a fixed address. The list shows it as port:target:lun, so
// Addressed(2, 1, 0) appears as 2:1:0.
std::shared_ptr<SpyTransport> Addressed(uint8_t port, uint8_t target, uint8_t lun) {
  auto spy = std::make_shared<SpyTransport>(Recorder());
  spy->address = TSCSI_ADDRESS{8, port, 0, target, lun};
  return spy;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a fresh device that asks a scripted host for its drives. A test fills
// host.drives before it enumerates; each entry has a name, a type number and a transport, where a
// null transport is a drive that fails to open.
struct DeviceListTest : ::testing::Test {
  void SetUp() override {
    device = std::make_unique<TSCSIDevice>();
    device->Host = &host;
    device->VersionText = "test engine";
  }
  std::unique_ptr<TSCSIDevice> device;
  ListHost host;
};

TEST_F(DeviceListTest, NoDriveAndNoASPILibraryFindsNothing) {
  EXPECT_FALSE(EnumerateDevices(*device, false, "", ""));
  EXPECT_EQ(device->NoOfDevices, 0);
  EXPECT_FALSE(device->ASPIInitialized);
  // An index beyond the list gives an empty name, so callers can ask without checking the count
  // first.
  EXPECT_EQ(GetDeviceName(*device, 0), "");
}

TEST_F(DeviceListTest, NoInternalASPIOpensNoDrive) {
  host.drives.push_back({"E", 5, Addressed(1, 0, 0)});
  // With true as second argument the host's drives are not opened for the list. No ASPI library is
  // set either, so nothing remains to be found.
  EXPECT_FALSE(EnumerateDevices(*device, true, "", ""));
  EXPECT_EQ(host.opens, 0);
  EXPECT_EQ(device->NoOfDevices, 0);
}

TEST_F(DeviceListTest, DriveWithoutAddressIsRenumberedAndListedSecond) {
  host.drives.push_back({"D", 5, std::make_shared<SpyTransport>(Recorder())});
  host.drives.push_back({"E", 5, Addressed(2, 1, 0)});
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  ASSERT_EQ(device->NoOfDevices, 2);
  EXPECT_TRUE(device->UsingSPTI);
  EXPECT_EQ(GetDeviceName(*device, 0), "2:1:0,E: KELBURN  VIRTUAL RECORDER 1.00 ");
  // D reports no address, so it is listed behind E and gets adapter number 3, one above E's 2,
  // with target and LUN 0.
  EXPECT_EQ(GetDeviceName(*device, 1), "3:0:0,D: KELBURN  VIRTUAL RECORDER 1.00 ");
  EXPECT_EQ(device->Devices[1].HaId, 3);
  EXPECT_EQ(device->Devices[1].DriveLetter, 'D');
  EXPECT_EQ(GetDeviceName(*device, 2), "");
}

TEST_F(DeviceListTest, ScanLogsEveryDriveAndLeavesOutOnesThatCannotBeOpened) {
  // C has another type number than the rest, so the scan logs it and makes no attempt to open it.
  host.drives.push_back({"C", 3, nullptr});
  host.drives.push_back({"D", 5, nullptr});
  host.drives.push_back({"E", 5, Addressed(1, 0, 0)});
  std::string log = TempDir("scanlog") + "/scan.elg";
  ASSERT_TRUE(EnumerateDevices(*device, false, "", log));
  EXPECT_EQ(device->NoOfDevices, 1);
  EXPECT_EQ(host.opens, 4);  // three ways for D, one for E
  CloseDevice(*device);
  std::string error = "System Error Code: 5\r\n";
  // D's failures appear as four error lines before the closing bracket, while E's line carries its
  // type and its full list name.
  EXPECT_EQ(ReadAll(log), "test engine\r\nC: ( 3)\r\n" + error + error + error + error +
                              ")\r\nE: 5 - ( 1:0:0,E: KELBURN  VIRTUAL RECORDER 1.00 )\r\n");
  EXPECT_NE(device->OpenFailures.find("D: access denied"), std::string::npos);
}

TEST_F(DeviceListTest, ListHoldsTwentySixDrives) {
  for (int i = 0; i < 30; ++i) host.drives.push_back({"drive" + std::to_string(i), 5, std::make_shared<SpyTransport>(Recorder())});
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  EXPECT_EQ(device->NoOfDevices, 26);
  // None of these drives has an address, so they are numbered from 0 in scan order and the last
  // one kept is 25. rfind with position 0 tests only the start of the name.
  EXPECT_EQ(GetDeviceName(*device, 25).rfind("25:0:0,drive25: ", 0), 0u);
}

TEST_F(DeviceListTest, CommandBeforeSelectionReturnsFourAndChangesNothing) {
  auto spy = Addressed(1, 0, 0);
  host.drives.push_back({"E", 5, spy});
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  // The scan has sent commands of its own; they are dropped so that an empty list below proves the
  // refused calls sent nothing.
  spy->sent.clear();
  // Marker values: a refused command that touched the sense data or the error code would overwrite
  // them.
  device->LastSenseInfo.AddSenseCode = 0x77;
  device->DeviceError = 0x1234;
  TSRB_ExecSCSICmd srb{};
  srb.SRB_CDBLen = 6;
  EXPECT_EQ(ExecSCSICommand(*device, srb), SS_ERR);
  EXPECT_FALSE(TestUnitReady(*device));
  EXPECT_TRUE(spy->sent.empty());
  EXPECT_EQ(device->LastSenseInfo.AddSenseCode, 0x77);
  EXPECT_EQ(device->DeviceError, 0x1234);
}

TEST_F(DeviceListTest, DeviceErrorKeepsTheLastReportedCode) {
  auto recorder = Recorder();
  host.drives.push_back({"E", 5, recorder});
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  ASSERT_TRUE(SelectDevice(*device, 0));
  recorder->RemoveMedium();
  EXPECT_FALSE(TestUnitReady(*device));
  // The code joins the additional sense code 3A, medium not present, with its qualifier 00. Sense
  // key 2 means not ready.
  EXPECT_EQ(device->DeviceError, 0x3A00);
  EXPECT_EQ(device->LastSenseInfo.SenseKey, 2);
  // After the medium returns, the sense data follows the successful command and goes back to 0,
  // while DeviceError still holds the earlier code.
  recorder->InsertMedium();
  EXPECT_TRUE(TestUnitReady(*device));
  EXPECT_EQ(device->DeviceError, 0x3A00);
  EXPECT_EQ(device->LastSenseInfo.AddSenseCode, 0);
}

TEST_F(DeviceListTest, SelectionByIndexAndByLetter) {
  host.drives.push_back({"E", 5, Addressed(1, 0, 0)});
  host.drives.push_back({"F", 5, Addressed(1, 1, 0)});
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  // Two drives are listed, so index 2 is the first invalid one. HaID 255 stands for no selection,
  // and a refused call leaves it so.
  EXPECT_FALSE(SelectDevice(*device, 2));
  EXPECT_EQ(device->HaID, 255);
  EXPECT_FALSE(SelectDeviceByLetter(*device, 'Q'));
  EXPECT_EQ(device->HaID, 255);
  EXPECT_FALSE(SelectDeviceByLetter(*device, 0));
  ASSERT_TRUE(SelectDeviceByLetter(*device, 'F'));
  EXPECT_EQ(device->Target, 1);
  // Selection also fills the identity and the capabilities. The vendor keeps its padding to eight
  // characters, hence the trailing space.
  EXPECT_STREQ(device->Vendor, "KELBURN ");
  EXPECT_STREQ(device->ProductID, "VIRTUAL RECORDER");
  EXPECT_TRUE(device->dc.Write_DVDPLUSR);
}

// An ASPI library that answers from recorders at fixed addresses, completing every command
// later on a thread of its own.
class ScriptedAspi final : public TAspiLibrary {
 public:
  struct Unit {
    uint8_t ha, target, lun;
    std::shared_ptr<TTransport> drive;
    int int13 = -1;  // BIOS drive number the library reports, -1 for none
  };
  std::vector<Unit> units;
  uint8_t adapters = 2;
  uint32_t support = 0x0101;
  bool entries = true;
  std::string loaded;
  int executed = 0;

  bool Load(const std::string& path) override {
    loaded = path;
    return true;
  }
  bool HasEntryPoints() override { return entries; }
  uint32_t GetASPI32SupportInfo() override { return support; }
  // The first byte of a block is its command code and decides which structure the block is cast
  // to. Adapter inquiry and disk info are answered at once; anything else is taken as a SCSI
  // command, returns SS_PENDING and is completed on a thread.
  uint32_t SendASPI32Command(void* block) override {
    uint8_t cmd = static_cast<uint8_t*>(block)[0];
    if (cmd == 0) {
      static_cast<TSRB_HAInquiry*>(block)->HA_Count = adapters;
      return SS_COMP;
    }
    if (cmd == SC_GET_DISK_INFO) {
      auto* info = static_cast<TSRB_GetDiskInfo*>(block);
      Unit* u = Find(info->SRB_HaId, info->SRB_Target, info->SRB_Lun);
      // An unknown unit and a unit without a BIOS number give the same error, so the scan has to
      // find the letter another way.
      if (!u || u->int13 < 0) return SS_ERR;
      info->SRB_Int13HDriveInfo = uint8_t(u->int13);
      return SS_COMP;
    }
    auto* srb = static_cast<TSRB_ExecSCSICmd*>(block);
    ++executed;
    Unit* u = Find(srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun);
    // The thread works on the caller's block and on a pointer into units, so the block must live
    // until the event is set and units must not grow while a command runs.
    completions.emplace_back([srb, u] {
      TTransferResult r;
      if (u) u->drive->Send(*srb, r);
      else srb->SRB_Status = SS_ERR;
      // The event comes last: once it is set, the waiting caller may read the status and reuse the
      // block.
      static_cast<platform::Event*>(srb->SRB_PostProc)->Set();
    });
    return SS_PENDING;
  }

  // The completing threads are joined, not detached: under Wine a thread detached before it has
  // started sometimes never runs.
  ~ScriptedAspi() override {
    for (std::thread& t : completions) t.join();
  }

 private:
  // Destroying a std::thread that is still joinable ends the program, so the threads are kept here
  // for the destructor to join.
  std::vector<std::thread> completions;

  Unit* Find(uint8_t ha, uint8_t target, uint8_t lun) {
    for (Unit& u : units)
      if (u.ha == ha && u.target == target && u.lun == lun) return &u;
    return nullptr;
  }
};

TEST_F(DeviceListTest, ASPIScanFindsUnitsAndTheirLetters) {
  ScriptedAspi aspi;
  aspi.units.push_back({0, 1, 0, Recorder(), 3});
  aspi.units.push_back({1, 0, 0, Recorder(TVirtualKind::CDR), -1});
  device->Aspi = &aspi;
  // Unit 0:1:0 gets its letter from BIOS drive 3, which is D when A is 0. Unit 1:0:0 has no such
  // number and takes F from this host drive at the same address.
  host.drives.push_back({"F", 5, Addressed(1, 0, 0)});
  ASSERT_TRUE(EnumerateDevices(*device, true, "", ""));
  EXPECT_EQ(aspi.loaded, "WNASPI32.DLL");
  // Two adapters take 56 commands each, 112 in all, so addresses without a unit are probed too.
  EXPECT_EQ(aspi.executed, 2 * 8 * 7);
  ASSERT_EQ(device->NoOfDevices, 2);
  EXPECT_FALSE(device->UsingSPTI);
  EXPECT_EQ(GetDeviceName(*device, 0), "0:1:0,D: KELBURN  VIRTUAL RECORDER 1.00 ");
  EXPECT_EQ(GetDeviceName(*device, 1), "1:0:0,F: KELBURN  VIRTUAL RECORDER 1.00 ");
  ASSERT_TRUE(SelectDevice(*device, 1));
  // The CD-R shows that commands go to the ASPI unit, as the host drive at this address holds a
  // DVD+R recorder.
  EXPECT_EQ(DiscIs(*device), mtCDR);
}

TEST_F(DeviceListTest, ASPIWithoutEntryPointsOrSupportFindsNothing) {
  for (int c = 0; c < 2; ++c) {
    ScriptedAspi aspi;
    aspi.units.push_back({0, 0, 0, Recorder(), -1});
    if (c == 0) aspi.entries = false;
    else aspi.support = 0;
    device->Aspi = &aspi;
    // With no host drives the scan reaches the library even though the second argument is false.
    // The given name replaces the default WNASPI32.DLL.
    EXPECT_FALSE(EnumerateDevices(*device, false, "MY.DLL", ""));
    EXPECT_EQ(aspi.loaded, "MY.DLL");
    EXPECT_EQ(device->NoOfDevices, 0);
    // aspi is destroyed at the end of each pass while the device lives on, so its pointer is taken
    // away first.
    device->Aspi = nullptr;
  }
}

TEST_F(DeviceListTest, EnumerationKeepsBurnProofAndForgetsTheSelection) {
  host.drives.push_back({"E", 5, Addressed(1, 0, 0)});
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  ASSERT_TRUE(SelectDevice(*device, 0));
  // Both settings are moved away from the engine's initial values. The second scan keeps BurnProof
  // but resets TestWrite and the selection, so a drive must be selected again before use.
  device->BurnProof = false;
  device->TestWrite = true;
  ASSERT_TRUE(EnumerateDevices(*device, false, "", ""));
  EXPECT_FALSE(device->BurnProof);
  EXPECT_FALSE(device->TestWrite);
  EXPECT_EQ(device->HaID, 255);
  EXPECT_FALSE(TestUnitReady(*device));
}

}  // namespace
}  // namespace kel::test
