// Text services on POSIX: the 8-bit code page is UTF-8, and names, which are bytes, keep every byte
// through UTF-16 and back; case mapping and collation come from the C library's wide-character
// functions under a UTF-8 locale.
#include "platform/BoundedText.h"
#include "platform/Platform.h"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <wchar.h>

namespace kel::platform {
namespace {

// The unpaired surrogate that stands for a byte that is not part of well-formed UTF-8: U+DC80 to
// U+DCFF, which well-formed UTF-8 never gives, so every byte string has a UTF-16 form of its own.
constexpr char32_t kByteSurrogates = 0xDC00;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool StandsForByte(char32_t c) { return c >= (kByteSurrogates | 0x80) && c <= (kByteSurrogates | 0xFF); }

// Decodes one UTF-8 sequence at text[i]; a byte that does not begin a well-formed sequence
// (invalid, overlong, a surrogate, cut short) gives the surrogate that stands for it.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const char32_t escaped = kByteSurrogates | b0;
  int len = b0 >= 0xF5 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || i + len > text.size()) {
    ++i;
    return escaped;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return escaped;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || IsSurrogate(cp)) {
    ++i;
    return escaped;
  }
  i += len;
  return cp;
}

// Decodes one code point of UTF-16; a lone surrogate gives '?'.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// Decodes one code point of UTF-16; an unpaired surrogate is given as it is.
char32_t DecodeUtf16(std::u16string_view text, size_t& i) {
  char16_t u = text[i++];
  if (u >= 0xD800 && u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF)
    return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i++] - 0xDC00);
  return u;
}

size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

// The bytes of one code point in the system's text: a surrogate that stands for a byte gives that
// byte back, any other unpaired one '?'.
size_t EncodeSystem(char32_t cp, char* out) {
  if (!IsSurrogate(cp)) return EncodeUtf8(cp, out);
  out[0] = StandsForByte(cp) ? char(cp & 0xFF) : '?';
  return 1;
}

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(char16_t(0xD800 + (cp >> 10)));
    out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(char16_t(cp));
  }
}

locale_t Utf8Locale() {
  // Made once, on first use, and shared by later calls, so it must not be freed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
    return l ? l : newlocale(LC_ALL_MASK, "C", nullptr);
  }();
  return loc;
}

// The user's collation (LC_COLLATE, then LANG), falling back to code point order.
locale_t CollationLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_COLLATE_MASK, "", nullptr);
    return l ? l : Utf8Locale();
  }();
  return loc;
}

char32_t SimpleUpper(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  if (IsSurrogate(c)) return c;
  return char32_t(towupper_l(wint_t(c), Utf8Locale()));
}

std::wstring ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = DecodeUtf16(text, i);
    out.push_back(IsSurrogate(c) ? L'?' : wchar_t(c));
  }
  return out;
}

}  // namespace

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf16(DecodeUtf8(text, i), out);
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  // Paths and names are mostly ASCII: a leading ASCII run is copied without decoding.
  std::string out(text.size(), '\0');
  size_t i = 0;
  for (; i < text.size() && text[i] < 0x80; ++i) out[i] = char(text[i]);
  out.resize(i);
  char buf[4];
  while (i < text.size()) out.append(buf, EncodeSystem(DecodeUtf16(text, i), buf));
  return out;
}

std::string WideToMessage(std::u16string_view text) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < text.size();) {
    char32_t c = DecodeUtf16(text, i);
    if (!IsSurrogate(c)) {
      out.append(buf, EncodeUtf8(c, buf));
      continue;
    }
    bool byte = StandsForByte(c);
    std::snprintf(buf, sizeof buf, byte ? "\\x%02X" : "\\u%04X", unsigned(byte ? c & 0xFF : c));
    out += buf;
  }
  return out;
}

size_t WideToAnsiBounded(std::u16string_view text, char* out, size_t capacity) {
  // Names are mostly ASCII: one that fits is copied as it is.
  if (text.size() < capacity && std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return text.size();
  }
  return CopyWholeCharacters(text, out, capacity, [](std::u16string_view t, size_t& i, char* buf) {
    return EncodeSystem(DecodeUtf16(t, i), buf);
  });
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  // Each string has its own index, since a pair advances one by two units. The order is that of
  // the upper-cased code points: '_' (0x5F) sorts after 'b', which counts as 'B' (0x42).
  size_t i = 0, j = 0;
  // ASCII runs need no decoding.
  while (i < a.size() && j < b.size() && a[i] < 0x80 && b[j] < 0x80) {
    char16_t ca = AsciiUpper(a[i]);
    char16_t cb = AsciiUpper(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i, ++j;
  }
  while (i < a.size() && j < b.size()) {
    char32_t ca = SimpleUpper(DecodeUtf16(a, i));
    char32_t cb = SimpleUpper(DecodeUtf16(b, j));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // At most one string has anything left here; the longer one sorts last.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out;
  FoldCase(text, out);
  return out;
}

// `text` must not view `out`: resizing and appending can overwrite or move its characters.
void FoldCase(std::u16string_view text, std::u16string& out) {
  out.resize(text.size());
  size_t i = 0;
  for (; i < text.size() && text[i] < 0x80; ++i) out[i] = AsciiUpper(text[i]);
  out.resize(i);
  while (i < text.size()) {
    if (text[i] < 0x80) {
      out.push_back(AsciiUpper(text[i++]));
    } else {
      AppendUtf16(SimpleUpper(DecodeUtf16(text, i)), out);
    }
  }
}

int CompareLocale(std::u16string_view a, std::u16string_view b) {
  // The C strings end at the first null, so text after an embedded null does not count.
  int r = wcscoll_l(ToWide(a).c_str(), ToWide(b).c_str(), CollationLocale());
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace kel::platform
