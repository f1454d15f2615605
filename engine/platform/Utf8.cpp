/*
 * Converts between UTF-8 and UTF-16 without ever reporting failure: malformed input is replaced
 * and conversion goes on. A stray byte E9 therefore comes back from a round trip as C3 A9.
 */
#include "platform/Utf8.h"

#include <cstdint>

namespace kel::platform {
namespace {

// The code point of the well-formed sequence at `i` (advanced past it), or -1.
int32_t DecodeOne(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t lead = byte(i);
  size_t extra = lead >= 0xF0 ? (lead <= 0xF4 ? 3 : 0) : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // Rejects stray continuation bytes, C0, C1, F5 and above, and sequences cut off by the end; `i`
  // stays put on every failure.
  if (extra == 0 || i + extra >= s.size()) return -1;
  int32_t cp = lead & (0x3F >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Least value for each count of continuation bytes, so overlong forms fail: E0 80 80 gives 0,
  // below 0x800.
  static const int32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return -1;
  i += extra + 1;
  return cp;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t cp = DecodeOne(text, i);
    if (cp < 0) {
      // Only one byte is consumed, so the next may start a valid sequence: E9 41 gives U+00E9,
      // then "A".
      out += char16_t(uint8_t(text[i++]));
    } else if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, split into D83D and DE00.
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // `++i` consumes the low surrogate too.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace kel::platform
