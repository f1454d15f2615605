// The text of a virtual medium's state file, line by line: "kind K", "profile P", "formatted 0|1",
// "finalized 0|1", "highwater H", then per session "session closed|open" followed by its tracks
// "track START SIZE RECORDED closed|open". Parsing checks the form only; whether the medium could
// be in that state is for the recorder to judge. Every part keeps its line for the messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

struct TVirtualStateTrack {
  uint32_t start = 0, size = 0, recorded = 0;
  bool closed = false;
  uint32_t line = 0;
};

struct TVirtualStateSession {
  std::vector<TVirtualStateTrack> tracks;
  bool closed = false;
  uint32_t line = 0;
};

struct TVirtualMediumState {
  std::string kind;
  uint32_t profile = 0, highWater = 0;
  bool formatted = false, finalized = false;
  std::vector<TVirtualStateSession> sessions;
};

struct TVirtualStateError {
  uint32_t line = 0;
  std::string what;
};

// Lines in the header's order, words separated by one space, numbers as plain decimal digits.
bool ParseVirtualMediumState(std::string_view text, TVirtualMediumState& state, TVirtualStateError& error);

}  // namespace kel
