/*
 * Cuts and encodes names for UDF fields; PutDstring builds on the other two functions.
 */
#include "udf/UDFUnicode.h"

#include <cstring>

namespace kel {

std::u16string_view CutUnits(std::u16string_view text, size_t units) {
  if (text.size() <= units) return text;
  // A high surrogate in last place would lose its partner, so it goes too.
  if (units > 0 && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
  return text.substr(0, units);
}

size_t CompressIdentifier(std::u16string_view text, uint8_t compressionId, uint8_t* out) {
  if (text.empty()) return 0;
  size_t n = 0;
  out[n++] = compressionId;
  for (char16_t u : text) {
    if (compressionId == 16) out[n++] = uint8_t(u >> 8);
    out[n++] = uint8_t(u);
  }
  return n;
}

void PutDstring(std::u16string_view text, uint8_t compressionId, uint8_t* field, size_t fieldSize) {
  std::memset(field, 0, fieldSize);
  size_t perUnit = compressionId == 16 ? 2 : 1;
  // Two bytes are kept for compression id and length: 32 bytes hold 15 two-byte units.
  text = CutUnits(text, (fieldSize - 2) / perUnit);
  field[fieldSize - 1] = uint8_t(CompressIdentifier(text, compressionId, field));
}

}  // namespace kel
