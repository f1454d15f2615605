#include "mmc/SenseRules.h"

#include "platform/Platform.h"

namespace kel {
namespace {

constexpr uint8_t kInProgress = 0x04;  // logical unit not ready, operation in progress
constexpr uint8_t kNoSense = 0x00;     // also what a command without sense data leaves
constexpr uint8_t kReset = 0x29;       // power on, reset or bus device reset occurred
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
  return !MediumOrHardwareError(d);
}

}  // namespace kel
