// How the recording and erasing sequences answer a command the drive did not complete: one table
// per situation maps the drive's answer (BUSY status, additional sense code and qualifier) to a
// recovery, so the retry rules read as data; and the wait for a long operation that the drive
// runs in the background.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "drive/DeviceTypes.h"

namespace kel {

enum class TRecovery : uint8_t { Retry, FormatAndRetry };

struct TSenseRule {
  enum Match : uint8_t { Busy, Code, CodeAndQualifier };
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

// Sense key 3 (medium error) or 4 (hardware error) in the last answer.
bool MediumOrHardwareError(const TSCSIDevice& d);

// Sends `query` and, while the drive answers that an operation is in progress (additional sense
// code 04h), sleeps 5000 ms and asks again. False when the answer that ends the wait is a medium
// or hardware error, or says that the medium is gone.
bool WaitWhileInProgress(TSCSIDevice& d, const std::function<bool()>& query);

}  // namespace kel
