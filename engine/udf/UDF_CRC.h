// The CRC of UDF descriptors: CRC-ITU-T (x^16 + x^12 + x^5 + 1), initial value 0, no final
// inversion, most significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {

uint16_t UdfCrc(const uint8_t* data, size_t length);
// The same where only the first `written` bytes may be non-zero (a descriptor in a zero-filled
// block): the rest is not looked at.
uint16_t UdfCrc(const uint8_t* data, size_t length, size_t written);

}  // namespace kel
