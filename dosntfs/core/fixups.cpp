#include "fixups.h"

namespace kd {

bool ApplyFixups(uint8_t* record, uint32_t recordBytes) {
  uint32_t offset = Le16(record + 4);
  uint32_t count = Le16(record + 6);
  if (count < 2 || recordBytes % (count - 1) != 0) return false;
  uint32_t stride = recordBytes / (count - 1);
  if (stride < 2 || !Fits(offset, 2 * count, stride - 2)) return false;
  const uint8_t* array = record + offset;
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* word = record + i * stride - 2;
    // A stride whose last word differs from the sequence number was not
    // written with the rest: the record is torn.
    if (Le16(word) != Le16(array)) return false;
    word[0] = array[2 * i];
    word[1] = array[2 * i + 1];
  }
  return true;
}

}  // namespace kd
