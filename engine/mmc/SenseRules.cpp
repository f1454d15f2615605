#include "mmc/SenseRules.h"

#include "platform/Platform.h"

namespace kel {
namespace {

constexpr uint8_t kInProgress = 0x04;  // logical unit not ready, operation in progress
constexpr uint8_t kNoSense = 0x00;     // also what a command without sense data leaves
constexpr uint8_t kReset = 0x29;       // power on, reset or bus device reset occurred
constexpr uint8_t kNoMedium = 0x3A;    // medium not present
constexpr uint8_t kIncompatibleFormat = 0x30, kUnformatted = 0x05;
constexpr uint32_t kLongOperationPollMs = 5000;

// A reset drive gets a second more to settle than a busy one.
constexpr TSenseRule kFirstPacket[] = {
    {TSenseRule::CodeAndQualifier, kIncompatibleFormat, kUnformatted, TRecovery::FormatAndRetry, 0, 1},
    {TSenseRule::Busy, 0, 0, TRecovery::Retry, 200, 5000},
    {TSenseRule::Code, kInProgress, 0, TRecovery::Retry, 200, 5000},
    {TSenseRule::Busy, 0, 0, TRecovery::Retry, 200, 100},
    {TSenseRule::Code, kNoSense, 0, TRecovery::Retry, 200, 100},
    {TSenseRule::Code, kReset, 0, TRecovery::Retry, 1200, 100},
};

constexpr TSenseRule kStream[] = {
    {TSenseRule::Busy, 0, 0, TRecovery::Retry, 100, 5000},
    {TSenseRule::Code, kInProgress, 0, TRecovery::Retry, 100, 5000},
    {TSenseRule::Code, kNoSense, 0, TRecovery::Retry, 100, 5000},
};

bool Matches(const TSenseRule& rule, const TSCSIDevice& d) {
  const TSENSE& s = d.LastSenseInfo;
  switch (rule.match) {
    case TSenseRule::Busy: return d.TargetBusy;
    case TSenseRule::Code: return s.AddSenseCode == rule.asc;
    case TSenseRule::CodeAndQualifier: return s.AddSenseCode == rule.asc && s.AddSenQual == rule.ascq;
  }
  return false;
}

}  // namespace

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
      {0x7303, "power calibration area error"},
  };
  for (const auto& t : kTexts)
    if (t.number == number) return t.text;
  return nullptr;
}

bool MediumOrHardwareError(const TSCSIDevice& d) {
  uint8_t key = d.LastSenseInfo.SenseKey & 0x0F;
  return key == 3 || key == 4;
}

// The query comes first: an immediate command answers at once, and only the drive's answer to
// the next command tells whether it is still at work.
bool WaitWhileInProgress(TSCSIDevice& d, const std::function<bool()>& query) {
  query();
  while (d.LastSenseInfo.AddSenseCode == kInProgress) {
    platform::Sleep(kLongOperationPollMs);
    query();
  }
  // A medium taken out before the drive finished is not one the operation completed on.
  return !MediumOrHardwareError(d) && d.LastSenseInfo.AddSenseCode != kNoMedium;
}

}  // namespace kel
