#include "mmc/SenseRules.h"

#include <utility>

#include "drive/SCSILib.h"
#include "platform/Platform.h"

namespace kel {
namespace {

constexpr uint8_t kInProgress = 0x04;  // logical unit not ready: becoming ready, or at work
constexpr uint8_t kNoSense = 0x00;     // also what a command without sense data leaves
constexpr uint8_t kReset = 0x29;       // power on, reset or bus device reset occurred
constexpr uint8_t kNoMedium = 0x3A;    // medium not present
constexpr uint8_t kIncompatibleFormat = 0x30, kUnformatted = 0x05;

// A reset drive gets a second more to settle than one without sense data.
constexpr TSenseRule kFirstPacket[] = {
    {TSenseRule::CodeAndQualifier, kIncompatibleFormat, kUnformatted, TRecovery::FormatAndRetry, 0, 1},
    {TSenseRule::Code, kNoSense, 0, TRecovery::Retry, 200, 100},
    {TSenseRule::Code, kReset, 0, TRecovery::Retry, 1200, 100},
};

constexpr TSenseRule kStream[] = {
    {TSenseRule::Code, kNoSense, 0, TRecovery::Retry, 100, 5000},
};

// A command the drive did not take because it is busy with something else; one that was not
// delivered found no drive to wait for.
bool AtWork(const TSCSIDevice& d, uint8_t status) {
  if (status == SS_COMP || status == SS_PENDING || d.LastWinError != 0) return false;
  return d.TargetBusy || d.LastSenseInfo.AddSenseCode == kInProgress;
}

bool Matches(const TSenseRule& rule, const TSCSIDevice& d) {
  const TSENSE& s = d.LastSenseInfo;
  // A BUSY status comes without sense data: it is not a failure "without sense" to try again.
  if (d.TargetBusy) return false;
  switch (rule.match) {
    case TSenseRule::Code: return s.AddSenseCode == rule.asc;
    case TSenseRule::CodeAndQualifier: return s.AddSenseCode == rule.asc && s.AddSenQual == rule.ascq;
  }
  return false;
}

// The answer that ends a wait shows the operation finished when the query completed, or when the
// drive refused the query itself with a reason that says nothing against the medium.
bool Finished(const TSCSIDevice& d, bool answered) {
  if (answered) return true;
  const TSENSE& s = d.LastSenseInfo;
  bool reason = (s.SenseKey & 0x0F) != 0 || s.AddSenseCode != 0;
  return reason && d.LastWinError == 0 && s.AddSenseCode != kInProgress && s.AddSenseCode != kNoMedium &&
         !MediumOrHardwareError(d);
}

}  // namespace

const TWaitPolicy kDriveAtWork{100, 500000};
const TWaitPolicy kLongOperation{5000, 4 * 3600 * 1000};

void TPatience::End() {
  if (d_) std::exchange(d_, nullptr)->Patience = previous_;
}

// A drive that stays at work through a whole wait is taken to be stuck: the commands after it fail
// at once, so that a run gives up in the time of one wait, not of one per command.
uint8_t ExecPatiently(TSCSIDevice& d, TSRB_ExecSCSICmd& srb) {
  const TSRB_ExecSCSICmd request = srb;
  uint32_t start = platform::GetTickCount();
  for (;;) {
    uint8_t status = ExecSCSICommand(d, srb);
    if (!AtWork(d, status)) {
      d.PatienceSpent = false;
      return status;
    }
    const TWaitPolicy* p = d.Patience;
    if (!p || d.PatienceSpent) return status;
    if (platform::GetTickCount() - start + p->pauseMs >= p->limitMs) {
      d.PatienceSpent = true;
      return status;
    }
    platform::Sleep(p->pauseMs);
    // Each try is the request as built: nothing of the last answer is taken for the next one's.
    srb = request;
  }
}

const std::span<const TSenseRule> kFirstPacketRules(kFirstPacket);
const std::span<const TSenseRule> kStreamRules(kStream);

const TSenseRule* FindRecovery(std::span<const TSenseRule> rules, const TSCSIDevice& d, uint32_t tries,
                               bool mayFormat) {
  for (const TSenseRule& rule : rules) {
    if (!Matches(rule, d)) continue;
    bool allowed = rule.recovery == TRecovery::FormatAndRetry ? mayFormat : tries < rule.maxTries;
    if (allowed) return &rule;
  }
  return nullptr;
}

const char* SenseDescription(uint32_t number) {
  static const struct {
    uint16_t number;
    const char* text;
  } kTexts[] = {
      {0x0401, "the drive is becoming ready"},
      {0x0407, "an operation is in progress"},
      {0x0C00, "write error"},
      {0x0C09, "write error: loss of streaming"},
      {0x1100, "unrecovered read error"},
      {0x2100, "block address out of range"},
      {0x2102, "invalid address for write"},
      {0x2400, "invalid field in the command"},
      {0x2600, "invalid field in the parameter list"},
      {0x2700, "write protected"},
      {0x2C00, "command sequence error"},
      {0x3000, "incompatible medium"},
      {0x3005, "cannot write the medium: incompatible format"},
      {0x3100, "medium format corrupted"},
      {0x3A00, "no medium in the drive"},
      {0x4400, "internal drive failure"},
      {0x5302, "medium removal prevented"},
      {0x7200, "session fixation error"},
      {0x7303, "power calibration area error"},
  };
  for (const auto& t : kTexts)
    if (t.number == number) return t.text;
  return nullptr;
}

std::string DeviceErrorText(const TSENSE& s, uint32_t number) {
  constexpr uint8_t kMediumError = 3, kIllegalRequest = 5;
  uint8_t key = s.SenseKey & 0x0F;
  if (number == 0 || uint32_t(s.AddSenseCode * 256 + s.AddSenQual) != number) return {};
  if (key != kMediumError && key != kIllegalRequest) return {};
  std::string text = (key == kMediumError ? "Medium error " : "Illegal request ") + std::to_string(number);
  // Fixed-format sense (70h, 71h) names a block in its information field when its valid bit is set.
  bool named = (s.ErrorCode & 0x80) && ((s.ErrorCode & 0x7E) == 0x70);
  uint32_t block = uint32_t(s.InfoByte0) << 24 | uint32_t(s.InfoByte1) << 16 | uint32_t(s.InfoByte2) << 8 | s.InfoByte3;
  return named ? text + " at block " + std::to_string(block) : text;
}

bool MediumOrHardwareError(const TSCSIDevice& d) {
  uint8_t key = d.LastSenseInfo.SenseKey & 0x0F;
  return key == 3 || key == 4;
}

// The query comes first: an immediate command answers at once, and only the drive's answer to
// the next command tells whether it is still at work.
bool WaitWhileInProgress(TSCSIDevice& d, const std::function<bool()>& query) {
  TPatience wait(d, kLongOperation);
  return Finished(d, query());
}

}  // namespace kel
