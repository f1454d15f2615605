// Every command builder sends its CDB, flags and data length byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "drive/SCSILib.h"
#include "DriveTestSupport.h"
#include "mmc/MMC.h"

namespace kel::test {
namespace {

// One row pairs a call with everything the drive should receive for it. SendTheirCDB runs the call
// once and compares the recorded command with the other fields.
struct BuilderCase {
  const char* name;
  // Any value the builder returns is dropped here, so a row checks only what was sent, not whether
  // the command succeeded.
  std::function<void(TSCSIDevice&)> send;
  // In these rows 0x40 goes with commands that carry no data, 0x48 with data coming from the drive
  // and 0x50 with data going to it.
  uint8_t flags;
  // Counted in bytes, not blocks: the Read10 row asks for 0x0102 blocks, so it expects 258 * 2048
  // = 528384.
  uint32_t length;
  // Compared as a whole vector, so its size matters too: 6, 10 or 12 bytes with the trailing zeros
  // written out.
  std::vector<uint8_t> cdb;
};

// Shared by the rows that pass a buffer. The largest transfers through it, ModeSenseCurrent and
// Write10, use all 512 bytes, so a row that moves more needs a larger array.
uint8_t g_buffer[512];

// Multi-byte operands go high byte first, and many have differing bytes so that a swap shows:
// SetCDSpeed turns 1385 into 05 69 and 5540 into 15 A4. ModeSenseDefaults expects page 0x2A as
// 0xAA, because asking for defaults sets the top bit. Write10 takes its length from the byte
// argument, 512, and its CDB count from the block argument, 32, so the two are checked
// independently.
const BuilderCase kCases[] = {
    {"TestUnitReady", [](TSCSIDevice& d) { TestUnitReady(d); }, 0x40, 0, {0x00, 0, 0, 0, 0, 0}},
    {"RezeroUnit", [](TSCSIDevice& d) { RezeroUnit(d); }, 0x40, 0, {0x01, 0, 0, 0, 0, 0}},
    {"Inquiry", [](TSCSIDevice& d) { Inquiry(d, g_buffer); }, 0x48, 64, {0x12, 0, 0, 0, 0x40, 0}},
    {"LoadMediumImmediate", [](TSCSIDevice& d) { LoadMedium(d, true); }, 0x40, 0, {0x1B, 1, 0, 0, 3, 0}},
    {"EjectMedium", [](TSCSIDevice& d) { EjectMedium(d, false); }, 0x40, 0, {0x1B, 0, 0, 0, 2, 0}},
    {"LockMedium", [](TSCSIDevice& d) { LockMedium(d); }, 0x40, 0, {0x1E, 0, 0, 0, 1, 0}},
    {"UnlockMedium", [](TSCSIDevice& d) { UnlockMedium(d); }, 0x40, 0, {0x1E, 0, 0, 0, 0, 0}},
    {"FormatUnit", [](TSCSIDevice& d) { FormatUnit(d, kFormatUnitByte1, kFormatDVDRAM, 12); }, 0x50, 12,
     {0x04, 0x11, 0, 0, 0, 0}},
    {"ReadFormatCapacities", [](TSCSIDevice& d) { ReadFormatCapacities(d); }, 0x48, 124,
     {0x23, 0, 0, 0, 0, 0, 0, 0, 124, 0}},
    {"ReadTOCATIP", [](TSCSIDevice& d) { ReadTOC(d, 4, 0, true, g_buffer, 30); }, 0x48, 30,
     {0x43, 2, 4, 0, 0, 0, 0, 0, 30, 0}},
    {"GetConfiguration", [](TSCSIDevice& d) { GetConfiguration(d, g_buffer, 112, 0x002A); }, 0x48, 112,
     {0x46, 2, 0x00, 0x2A, 0, 0, 0, 0, 112, 0}},
    {"ReadDiscStructureBD", [](TSCSIDevice& d) { ReadDiscStructure(d, 1, 0, g_buffer, 16); }, 0x48, 16,
     {0xAD, 1, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}},
    {"ReadDiscInformation", [](TSCSIDevice& d) { ReadDiscInformation(d, g_buffer, 64); }, 0x48, 64,
     {0x51, 0, 0, 0, 0, 0, 0, 0, 64, 0}},
    {"ReadTrackInformation", [](TSCSIDevice& d) { ReadTrackInformation(d, 255); }, 0x48, 38,
     {0x52, 1, 0, 0, 0, 255, 0, 0, 38, 0}},
    {"ReserveTrack", [](TSCSIDevice& d) { ReserveTrack(d, 0x01020304); }, 0x40, 0,
     {0x53, 0, 0, 0, 0, 1, 2, 3, 4, 0}},
    {"ModeSelect10", [](TSCSIDevice& d) { ModeSelect10(d, g_buffer, 0x13C); }, 0x50, 0x13C,
     {0x55, 0x10, 0, 0, 0, 0, 0, 0x01, 0x3C, 0}},
    {"ModeSenseDefaults", [](TSCSIDevice& d) { ModeSense10(d, g_buffer, 128, 0x2A, true); }, 0x48, 128,
     {0x5A, 0, 0xAA, 0, 0, 0, 0, 0, 128, 0}},
    {"ModeSenseCurrent", [](TSCSIDevice& d) { ModeSense10(d, g_buffer, 512, 0x05, false); }, 0x48, 512,
     {0x5A, 0, 0x05, 0, 0, 0, 0, 2, 0, 0}},
    {"CloseTrackSession", [](TSCSIDevice& d) { CloseTrackSession(d, true, 3, 255); }, 0x40, 0,
     {0x5B, 1, 3, 0, 0, 255, 0, 0, 0, 0}},
    {"CloseTrack", [](TSCSIDevice& d) { CloseTrackOrSession(d, true, false, 7); }, 0x40, 0,
     {0x5B, 0, 1, 0, 0, 7, 0, 0, 0, 0}},
    {"CloseSession", [](TSCSIDevice& d) { CloseTrackOrSession(d, false, true, 0); }, 0x40, 0,
     {0x5B, 1, 2, 0, 0, 0, 0, 0, 0, 0}},
    {"ReadBufferCapacity", [](TSCSIDevice& d) { ReadBufferCapacity(d); }, 0x48, 32,
     {0x5C, 0, 0, 0, 0, 0, 0, 0, 32, 0}},
    {"SynchronizeCacheImmediate", [](TSCSIDevice& d) { SynchronizeCache(d, true); }, 0x40, 0,
     {0x35, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"SynchronizeCache", [](TSCSIDevice& d) { SynchronizeCache(d, false); }, 0x40, 0,
     {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"BlankMinimal", [](TSCSIDevice& d) { Blank(d, true); }, 0x40, 0, {0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"BlankFull", [](TSCSIDevice& d) { Blank(d, false); }, 0x40, 0, {0xA1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"SetStreaming", [](TSCSIDevice& d) { SetStreaming(d, g_buffer); }, 0x50, 28,
     {0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}},
    {"SetCDSpeed", [](TSCSIDevice& d) { SetCDSpeed(d, 1385, 5540); }, 0x40, 0,
     {0xBB, 1, 0x05, 0x69, 0x15, 0xA4, 0, 0, 0, 0, 0, 0}},
    {"SendDVDStructure", [](TSCSIDevice& d) { SendDVDStructure(d, 0x0F, g_buffer, 22); }, 0x50, 22,
     {0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 22, 0, 0}},
    {"Read10", [](TSCSIDevice& d) { Read10(d, 0x00102030, 0x0102, nullptr); }, 0x48, 0x0102 * 2048,
     {0x28, 0, 0x00, 0x10, 0x20, 0x30, 0, 0x01, 0x02, 0}},
    {"Write10", [](TSCSIDevice& d) { Write10(d, 0x0A0B0C0D, 32, g_buffer, 512); }, 0x50, 512,
     {0x2A, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 32, 0}},
};

class CommandBuilders : public ::testing::TestWithParam<BuilderCase> {};

// Each row gets a new drive, so no state carries over from one builder to the next.
TEST_P(CommandBuilders, SendTheirCDB) {
  VirtualDrive v(TVirtualKind::DVDRAM);
  v.device().bmRSeeded = v.device().bmWSeeded = true;  // no capability read ahead of a transfer
  GetParam().send(v.device());
  // Exactly one command may be recorded, so a builder that sends an extra one fails too. The
  // assertion also ends the test before sent[0] is read from an empty list.
  ASSERT_EQ(v.spy->sent.size(), 1u);
  const SentCommand& c = v.spy->sent[0];
  EXPECT_EQ(c.cdb, GetParam().cdb);
  EXPECT_EQ(c.flags, GetParam().flags);
  EXPECT_EQ(c.length, GetParam().length);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryBuilder, CommandBuilders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BuilderCase>& i) { return std::string(i.param.name); });

TEST(CommandBuilders, PerformanceDescriptorAndParameterLists) {
  // Left uninitialized, so the zeros expected below must be written by the function itself.
  uint8_t d[28];
  // The end address lands in bytes 8 to 11, 22160 (0x5690) in bytes 12 to 15 and 5540 (0x15A4) in
  // bytes 20 to 23, with 1000 (0x03E8) after each rate.
  MakePerformanceDescriptor(0x00112233, 22160, 5540, d);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 28),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0, 0, 0x56, 0x90, 0, 0, 0x03, 0xE8,
                                  0, 0, 0x15, 0xA4, 0, 0, 0x03, 0xE8}));
  // Byte 3 gives the length of what follows the 4-byte header: 4 + 8 = 12, the length the
  // FormatUnit row sends.
  for (const uint8_t* list : {kFormatDVDRAM, kFormatDVDPlusRW, kFormatBDRE, kFormatDVDRWSequential,
                              kFormatDVDRWSequentialRetry, kFormatDVDRWRestricted}) {
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(list[3], 8);
  }
  // Byte 8 holds the format type in its upper six bits, so 0x26 is stored as 0x98 plus whatever
  // the low two bits hold. The shift drops those two, which leaves them unchecked here.
  EXPECT_EQ(kFormatDVDPlusRW[8] >> 2, 0x26);
  EXPECT_EQ(kFormatBDRE[8] >> 2, 0x30);
  EXPECT_EQ(kFormatDVDRWSequential[8] >> 2, 0x15);
  EXPECT_EQ(kFormatDVDRWRestricted[8] >> 2, 0x13);
  EXPECT_EQ(kFormatDVDRAM[8] >> 2, 0x00);
}

}  // namespace
}  // namespace kel::test
