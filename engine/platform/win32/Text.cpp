// Text services from the system: the active 8-bit code page, lstrcmpiW and the user's collation.
#include "platform/win32/Win32.h"

#include "platform/BoundedText.h"

#include <cstdio>

namespace kel::platform {
namespace {

using win32::Wide;

// Characters the code page cannot hold become its default character, '?'.
int ToAnsi(std::u16string_view text, char* out, int capacity) {
  return WideCharToMultiByte(CP_ACP, 0, Wide(text), int(text.size()), out, capacity, nullptr, nullptr);
}

// The UTF-16 units of the character that starts at text[i]: two for a surrogate pair.
size_t CharacterUnits(std::u16string_view text, size_t i) {
  bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
              text[i + 1] <= 0xDFFF;
  return pair ? 2 : 1;
}

}  // namespace

std::u16string AnsiToWide(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::u16string out(size_t(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  int n = ToAnsi(text, nullptr, 0);
  std::string out(size_t(n), '\0');
  ToAnsi(text, out.data(), n);
  return out;
}

std::string WideToMessage(std::u16string_view text) {
  std::string out;
  size_t run = 0;  // where the text not yet converted begins
  for (size_t i = 0; i < text.size();) {
    size_t units = CharacterUnits(text, i);
    if (units == 1 && text[i] >= 0xD800 && text[i] <= 0xDFFF) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(text[i]));
      out += WideToAnsi(text.substr(run, i - run)) + escape;
      run = i + 1;
    }
    i += units;
  }
  return out + WideToAnsi(text.substr(run));
}

size_t WideToAnsiBounded(std::u16string_view text, char* out, size_t capacity) {
  // Whole characters, so that one of several bytes is never split, whatever the code page.
  return CopyWholeCharacters(text, out, capacity, [](std::u16string_view t, size_t& i, char* buf) {
    size_t units = CharacterUnits(t, i);
    int n = ToAnsi(t.substr(i, units), buf, 8);
    i += units;
    return n > 0 ? size_t(n) : size_t(0);
  });
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  std::u16string sa(a), sb(b);
  int r = lstrcmpiW(Wide(sa), Wide(sb));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out;
  FoldCase(text, out);
  return out;
}

void FoldCase(std::u16string_view text, std::u16string& out) {
  out.assign(text);
  if (!out.empty()) CharUpperBuffW(reinterpret_cast<wchar_t*>(out.data()), DWORD(out.size()));
}

int CompareLocale(std::u16string_view a, std::u16string_view b) {
  int r = CompareStringW(LOCALE_USER_DEFAULT, 0, Wide(a), int(a.size()), Wide(b), int(b.size()));
  return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

}  // namespace kel::platform
