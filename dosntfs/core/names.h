// The names DOS sees: upper-case ASCII 8.3 names, in plain and in the
// 11-character (FCB) form, and DOS's pattern match.
#ifndef KARVODOS_CORE_NAMES_H
#define KARVODOS_CORE_NAMES_H

#include "base.h"

namespace kd {

constexpr uint32_t kFcbNameBytes = 11;

// UTF-16 to bytes: 20h..7Fh kept, everything else "?". Stops at a zero
// character or after `length` characters; `destination` gets length + 1 bytes.
void UnicodeToAscii(char* destination, const uint8_t* utf16, uint32_t length);
void ToUpperAscii(char* text);
// The part after the last "\" in 11-character form, blank-padded.
void ToFcbName(char* destination, const char* text);
// 11-character form back to "NAME.EXT" (at most 12 characters and a NUL).
void FcbToName(char* destination, const char* fcb);
// A path component without blanks and without a trailing "." ("." and
// ".." stay as they are).
void StripBlanks(char* destination, const char* text);
// Compares the name's 11-character form with a pattern already in that form
// (a search brings its pattern into it once): "?" matches any character;
// "*" has been expanded by DOS.
bool NamesMatch(const char* name, const char* patternFcb);

}  // namespace kd

#endif
