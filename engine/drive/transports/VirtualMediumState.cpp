/*
 * Turns the text of a state file into a plain structure, or into a line number and a reason. The
 * text is cut at line feeds and each line goes to one parser object, which treats the first five
 * by position and the rest by their first word. Tracks join the session read last, so order
 * matters. The first error stops the parse, and the state may then be partly filled.
 */
#include "drive/transports/VirtualMediumState.h"

#include <charconv>

namespace kel {
namespace {

// Returns at least one word, an empty one for an empty line, so w[0] can be read without a check.
// Two spaces in a row give an empty word, which upsets the word count or fails as a number.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0;;) {
    size_t space = line.find(' ', at);
    words.push_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) return words;
    at = space + 1;
  }
}

bool Number(std::string_view word, uint32_t& value) {
  if (word.empty()) return false;
  // Both tests are needed: ec catches a value over 32 bits, and the end pointer catches trailing
  // text such as "12x", where 12 alone would parse.
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size();
}

bool Flag(std::string_view word, bool& value) {
  uint32_t n = 0;
  if (!Number(word, n) || n > 1) return false;
  value = n == 1;
  return true;
}

// The result says whether the word was valid; the state itself comes back in closed, which is
// false for "open" and for a wrong word alike.
bool Closed(std::string_view word, bool& closed) {
  closed = word == "closed";
  return closed || word == "open";
}

class TParser {
 public:
  TParser(TVirtualMediumState& state, TVirtualStateError& error) : State(state), Error(error) {}

  bool Line(uint32_t number, std::string_view line) {
    LineNo = number;
    std::vector<std::string_view> w = Words(line);
    if (number <= kHeaderLines) return Header(w);
    if (w[0] == "session" && w.size() == 2) {
      TVirtualStateSession session;
      session.line = number;
      if (!Closed(w[1], session.closed)) return Fail("a session is \"closed\" or \"open\"");
      State.sessions.push_back(session);
      return true;
    }
    if (w[0] == "track" && w.size() == 5) {
      if (State.sessions.empty()) return Fail("a track outside any session");
      TVirtualStateTrack t;
      t.line = number;
      if (!Number(w[1], t.start) || !Number(w[2], t.size) || !Number(w[3], t.recorded) ||
          !Closed(w[4], t.closed))
        return Fail("a track is \"track START SIZE RECORDED closed|open\"");
      State.sessions.back().tracks.push_back(t);
      return true;
    }
    return Fail("neither a session nor a track");
  }

  bool End(uint32_t lines) {
    LineNo = lines + 1;
    return lines >= kHeaderLines || Fail("the state ends before its header does");
  }

  // Every line the recorder writes ends with a line feed: a text without one was cut short.
  bool Cut(uint32_t number) {
    LineNo = number;
    return Fail("the line has no end (the file was cut short)");
  }

 private:
  static constexpr uint32_t kHeaderLines = 5;

  bool Header(const std::vector<std::string_view>& w) {
    static const char* const kNames[kHeaderLines] = {"kind", "profile", "formatted", "finalized", "highwater"};
    // Header lines count from 1, so LineNo must be 1 to 5 here.
    const char* name = kNames[LineNo - 1];
    if (w.size() != 2 || w[0] != name) return Fail(std::string("expected \"") + name + " ...\"");
    bool ok = true;
    switch (LineNo) {
      // Any word passes as the kind; the recorder checks it against the kinds it knows.
      case 1: State.kind = std::string(w[1]); break;
      case 2: ok = Number(w[1], State.profile); break;
      case 3: ok = Flag(w[1], State.formatted); break;
      case 4: ok = Flag(w[1], State.finalized); break;
      case 5: ok = Number(w[1], State.highWater); break;
    }
    return ok || Fail(std::string("the ") + name + " is not a valid number");
  }

  // Returns false so that callers can record the error and leave in one statement.
  bool Fail(std::string what) {
    Error.line = LineNo;
    Error.what = std::move(what);
    return false;
  }

  TVirtualMediumState& State;
  TVirtualStateError& Error;
  uint32_t LineNo = 0;
};

}  // namespace

bool ParseVirtualMediumState(std::string_view text, TVirtualMediumState& state, TVirtualStateError& error) {
  state = TVirtualMediumState{};
  error = TVirtualStateError{};
  TParser parser(state, error);
  uint32_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Refused even if the rest would parse: "highwater 4096" cut to "highwater 40" still looks
    // like a good line.
    if (end == std::string_view::npos) return parser.Cut(number + 1);
    if (!parser.Line(++number, text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  return parser.End(number);
}

}  // namespace kel
