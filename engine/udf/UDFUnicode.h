// OSTA compressed identifiers: a compression id (8 or 16) and the text, one or two bytes a unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel {

// Writes `text` compressed with id 16 (two bytes a unit, high byte first) or 8 (low bytes) and
// returns the bytes written, compression id included; empty text writes nothing and gives 0.
size_t CompressIdentifier(std::u16string_view text, uint8_t compressionId, uint8_t* out);

// A dstring field of `fieldSize` bytes: the compressed text, zero padding, and its length in the
// last byte. Text that does not fit is cut at a whole character.
void PutDstring(std::u16string_view text, uint8_t compressionId, uint8_t* field, size_t fieldSize);

// The first `units` units of `text`, never ending inside a surrogate pair.
std::u16string_view CutUnits(std::u16string_view text, size_t units);

}  // namespace kel
