// How the recording and erasing sequences answer a command the drive did not complete: the wait
// for a drive that answers that it is at work (status BUSY, or not ready with additional sense
// code 04h while it becomes ready, writes its cache or runs a long operation), which every command
// of a run passes through; and one table per situation that maps other answers to a recovery, so
// the retry rules read as data.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "drive/DeviceTypes.h"

namespace kel {

// Tries of a command the drive answers as at work are `pauseMs` apart, and end when the next one
// would begin `limitMs` or more after the first.
struct TWaitPolicy {
  uint32_t pauseMs;
  uint32_t limitMs;
};

// Any command of a recording or an erase: 5000 tries 100 ms apart.
extern const TWaitPolicy kDriveAtWork;
// The polls that follow an immediate command (BLANK, FORMAT UNIT, closing, cache writing): 5000 ms
// apart, for longer than the slowest full format of a rewritable medium takes.
extern const TWaitPolicy kLongOperation;

// While the object lives, the commands to the drive are waited on under `policy`; the policy
// before it is in force again after it.
class TPatience {
 public:
  TPatience(TSCSIDevice& d, const TWaitPolicy& policy) : d_(&d), previous_(d.Patience) { d.Patience = &policy; }
  ~TPatience() { End(); }
  TPatience(const TPatience&) = delete;
  TPatience& operator=(const TPatience&) = delete;
  // Ends the wait before the object goes (before a run reports, so the next one starts afresh).
  void End();

 private:
  TSCSIDevice* d_;
  const TWaitPolicy* previous_;
};

// Asks `question` of the drive with the bounded wait of a run for a drive at work: the questions
// of the component, asked between runs, wait out a drive still busy with the last one.
template <class Question, class... Args>
auto AskPatiently(TSCSIDevice& d, Question&& question, Args&&... args) {
  TPatience wait(d, kDriveAtWork);
  return question(d, std::forward<Args>(args)...);
}

// Sends one command; while the drive answers that it is at work, sends it again under the wait in
// force. The last answer stays in the device record.
uint8_t ExecPatiently(TSCSIDevice& d, TSRB_ExecSCSICmd& srb);

enum class TRecovery : uint8_t { Retry, FormatAndRetry };

// Answers of a drive at work never reach the rules: they have been waited out before.
struct TSenseRule {
  enum Match : uint8_t { Code, CodeAndQualifier };
  Match match;
  uint8_t asc, ascq;
  TRecovery recovery;
  uint32_t sleepMs;   // before the next try
  uint32_t maxTries;  // retried while fewer tries were made
};

// The first packet written again at block 0 of an overwritable medium.
extern const std::span<const TSenseRule> kFirstPacketRules;
// Every packet of the stream.
extern const std::span<const TSenseRule> kStreamRules;

// The first rule that matches the last answer of `d` and still allows a try after `tries`
// failed ones; nullptr when the command has failed for good. Format rules count only when
// `mayFormat`.
const TSenseRule* FindRecovery(std::span<const TSenseRule> rules, const TSCSIDevice& d, uint32_t tries,
                               bool mayFormat);

// What a device error (additional sense code × 256 + qualifier) means, for the ones recording
// meets; nullptr for others.
const char* SenseDescription(uint32_t number);

// The text of device error `number` when `sense`, the answer that gave it, is a medium error or an
// illegal request: which of the two, the number and the block the drive named, if it named one
// ("Medium error 3072 at block 40"). Empty for any other answer.
std::string DeviceErrorText(const TSENSE& sense, uint32_t number);

// Sense key 3 (medium error) or 4 (hardware error) in the last answer.
bool MediumOrHardwareError(const TSCSIDevice& d);

// Sends `query` and, while the drive answers that an operation is in progress, asks again under
// kLongOperation. False when the answer that ends the wait does not show the operation finished:
// the drive is still at work, gone, out of its medium, reports a medium or hardware error, or
// failed the query without saying why.
bool WaitWhileInProgress(TSCSIDevice& d, const std::function<bool()>& query);

}  // namespace kel
