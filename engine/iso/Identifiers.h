// Recorded identifiers: fitting a name into the room a record gives it, and making the names of
// one directory distinct, for 8-bit (ISO 9660) and UTF-16 (Joliet) names alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

// `name` cut to at most `limit` units, keeping its extension (from the last "." that is not the
// first unit) as far as room allows; a character is never split.
std::string FitName(std::string_view name, size_t limit);
std::u16string FitName(std::u16string_view name, size_t limit);

// `name` with "~N" before its extension, within `limit` units and with at most `baseLimit` units
// before the extension (8 gives the NAME~N.EXT form of short names).
std::string NumberedName(std::string_view name, unsigned n, size_t limit, size_t baseLimit);
std::u16string NumberedName(std::u16string_view name, unsigned n, size_t limit, size_t baseLimit);

// Makes the names of one directory distinct under `key` (names equal under it count as the same)
// and fits each into `limit` units. Earlier names keep theirs; a later one that collides with an
// earlier one, or whose cut form does, gets the first free "~N" form.
template <class String>
using NameKey = std::function<String(const String&)>;
void MakeUnique(std::vector<std::string*>& names, size_t limit, size_t baseLimit, const NameKey<std::string>& key);
void MakeUnique(std::vector<std::u16string*>& names, size_t limit, size_t baseLimit,
                const NameKey<std::u16string>& key);

// a-z turned to A-Z, other bytes kept.
std::string UpperAscii(std::string_view text);
// A label as a primary volume descriptor records it: the d-characters of ECMA-119 (A-Z, 0-9 and _)
// and the space, which writers and readers have always taken in labels; a-z turned to A-Z, every
// other unit (a control character, "/", a letter beyond ASCII) to _.
std::string LabelCharacters(std::u16string_view text);

}  // namespace kel
