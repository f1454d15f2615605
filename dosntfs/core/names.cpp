/*
 * Converts names between UTF-16, plain text and the blank-padded 11-byte form, and matches them in
 * that last form, where base and extension sit in fixed columns. Matching pads the plain name
 * first, then compares column by column. Case is compared exactly, so both sides need the same
 * case beforehand.
 */
#include "names.h"

namespace kd {

void UnicodeToAscii(char* destination, const uint8_t* utf16, uint32_t length) {
  uint32_t i = 0;
  for (; i < length; ++i) {
    uint16_t c = Le16(utf16 + 2 * i);
    if (c == 0) break;
    destination[i] = c >= 0x20 && c <= 0x7F ? char(c) : '?';
  }
  destination[i] = 0;
}

void ToUpperAscii(char* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

void ToFcbName(char* destination, const char* text) {
  const char* part = text;
  for (const char* p = text; *p; ++p)
    if (*p == '\\') part = p + 1;
  FillBytes(destination, ' ', kFcbNameBytes);
  // The first dot splits the name and longer parts are cut: "\DIR\LONGFILENAME.TEXT" becomes
  // "LONGFILETEX".
  const char* dot = part;
  while (*dot && *dot != '.') ++dot;
  for (uint32_t i = 0; i < 8 && part + i < dot; ++i) destination[i] = part[i];
  if (*dot)
    for (uint32_t i = 0; i < 3 && dot[1 + i]; ++i) destination[8 + i] = dot[1 + i];
}

void FcbToName(char* destination, const char* fcb) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kFcbNameBytes && fcb[i]; ++i) {
    // The dot goes in before the extension is known to be blank: "README" padded to 11 first
    // yields "README.", and the trailing dot is removed below.
    if (i == 8) destination[n++] = '.';
    if (fcb[i] != ' ') destination[n++] = fcb[i];
  }
  destination[n] = 0;
  // "." and ".." are names of their own; only a name's trailing dot goes.
  bool dots = true;
  for (uint32_t i = 0; i < n; ++i) dots = dots && destination[i] == '.';
  if (n && destination[n - 1] == '.' && !dots) destination[--n] = 0;
}

void StripBlanks(char* destination, const char* text) {
  uint32_t n = 0;
  for (; *text; ++text)
    if (*text != ' ') destination[n++] = *text;
  destination[n] = 0;
  // "." and ".." are names of their own; only a name's trailing dot goes.
  bool dots = true;
  for (uint32_t i = 0; i < n; ++i) dots = dots && destination[i] == '.';
  if (n && destination[n - 1] == '.' && !dots) destination[--n] = 0;
}

bool NamesMatch(const char* name, const char* patternFcb) {
  char nameFcb[kFcbNameBytes];
  ToFcbName(nameFcb, name);
  // A "?" also accepts padding: "A?" padded to eight columns plus "TXT" matches both A.TXT and
  // AB.TXT, but not ABC.TXT.
  for (uint32_t i = 0; i < kFcbNameBytes; ++i)
    if (patternFcb[i] != '?' && nameFcb[i] != patternFcb[i]) return false;
  return true;
}

}  // namespace kd
