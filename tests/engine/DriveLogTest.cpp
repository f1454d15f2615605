// The diagnostic log line of a command, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drive/SCSILib.h"

namespace kel {
namespace {

// Checks the log line of a SCSI command by formatting a hand-built request and comparing the whole
// text, column spacing and line end included. A case supplies the request bytes, the test copies
// them into a device and a request block, and FormatLogLine renders both with a fixed time. The
// same body runs for a named command without data, for one with data and for an opcode that has no
// name.
struct LogCase {
  const char* name;
  uint8_t opcode, flags, cdbLen, status;
  uint32_t bufLen;
  uint8_t cdb1to4[4];
  uint8_t data[4];
  uint8_t asc, ascq;
  bool spti;
  const char* expected;
};

class DriveLogTest : public ::testing::TestWithParam<LogCase> {};

TEST_P(DriveLogTest, LineMatchesFormat) {
  const LogCase& c = GetParam();
  auto d = std::make_unique<TSCSIDevice>();
  FillCommandNames(d->cn);
  d->UsingSPTI = c.spti;
  d->LastWinError = 0;
  alignas(4) uint8_t buffer[8] = {};
  std::memcpy(buffer, c.data, 4);
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Flags = c.flags;
  srb.SRB_CDBLen = c.cdbLen;
  srb.SRB_Status = c.status;
  srb.SRB_BufLen = c.bufLen;
  // A zero length goes with a null pointer; those cases expect no data bytes after the bar, while
  // the four-byte case expects 05 80 05 32 there.
  srb.SRB_BufPointer = c.bufLen ? buffer : nullptr;
  srb.SRB_HaId = 1;
  srb.SRB_Target = 0;
  srb.SRB_Lun = 0;
  srb.CDBByte[0] = c.opcode;
  std::memcpy(srb.CDBByte + 1, c.cdb1to4, 4);
  srb.SenseArea[12] = c.asc;
  srb.SenseArea[13] = c.ascq;
  SYSTEMTIME utc;
  utc.wMinute = 7;
  utc.wSecond = 5;
  utc.wMilliseconds = 42;
  char line[640];
  size_t n = FormatLogLine(*d, srb, utc, line, sizeof line);
  // The string is built from the returned length, so the closing CR LF is compared too.
  EXPECT_EQ(std::string(line, n), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Recorded, DriveLogTest,
    ::testing::Values(
        LogCase{"TestUnitReadyNoMedium", 0x00, 0x40, 6, 4, 0, {}, {}, 0x3A, 0x00, true,
                "07:05:042 TEST UNIT READY        (00) {40:06} - 1:0:0 <04> [00000] "
                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 3A:00, 0\r\n"},
        LogCase{"InquiryFourBytes", 0x12, 0x48, 6, 1, 4, {0, 0, 0, 0x40}, {0x05, 0x80, 0x05, 0x32}, 0, 0, false,
                "07:05:042 INQUIRY                (12) {48:06} - 1:0:0 <01> [00004] "
                "00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 | 05 80 05 32 00:00\r\n"},
        LogCase{"UnnamedCode", 0xFF, 0x40, 12, 4, 0, {1, 2, 3, 4}, {}, 0x20, 0x00, false,
                "07:05:042  (FF) {40:0C} - 1:0:0 <04> [00000] "
                "01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 | 20:00\r\n"}),
    [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kel
