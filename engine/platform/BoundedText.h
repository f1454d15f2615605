// The cut of text into a fixed 8-bit field, the same on every system; only the encoding of one
// character is the system's.
#pragma once

#include <algorithm>
#include <string_view>

namespace kel::platform {

// Copies the 8-bit form of `text` into `out` (`capacity` bytes, the NUL included) character by
// character, leaving out whole the first character whose bytes and the NUL do not fit. `encode`
// writes the bytes of the character at text[i] into an 8-byte buffer, moves i past it and returns
// how many bytes it wrote.
template <class Encode>
size_t CopyWholeCharacters(std::u16string_view text, char* out, size_t capacity, Encode encode) {
  if (capacity == 0) return 0;
  size_t used = 0;
  char buf[8];
  for (size_t i = 0; i < text.size();) {
    size_t n = encode(text, i, buf);
    if (used + n + 1 > capacity) break;
    std::copy_n(buf, n, out + used);
    used += n;
  }
  out[used] = 0;
  return used;
}

}  // namespace kel::platform
