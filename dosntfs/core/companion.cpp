/*
 * Looks up the loaded record's first two $FILE_NAME attributes and sorts them by namespace byte,
 * not by position, into a long UTF-16 name and a blank-padded short one.
 */
#include "companion.h"

#include "attributes.h"
#include "names.h"

namespace kd {

namespace {

constexpr uint8_t kWin32Names = 1;
constexpr uint8_t kDosNames = 2;
constexpr uint8_t kWin32AndDosNames = 3;
constexpr uint32_t kNameLength = 0x40;
constexpr uint32_t kNamespace = 0x41;
constexpr uint32_t kName = 0x42;

}  // namespace

bool CollectCompanionNames(VolumeRecord* v, CompanionNames* names) {
  names->longLength = 0;
  names->shortLength = 0;
  FillBytes(names->shortFcb, ' ', sizeof names->shortFcb);
  // Each value is copied before the next lookup, which may load another
  // record of an attribute list.
  for (uint32_t i = 0; i < 2; ++i) {
    const AttributeNode* a = FindAttribute(kFileName, nullptr, i, v);
    if (!a) break;
    const uint8_t* value = ResidentValue(a);
    uint8_t length = value[kNameLength];
    uint8_t space = value[kNamespace];
    // Only the first attribute ends the collection this way; a shared name found second matches
    // neither branch below and is passed over.
    if (i == 0 && space == kWin32AndDosNames) return false;
    if (space == kWin32Names) {
      // The length is a single byte, so at most 2 * 255 = 510 bytes are copied, which just fills
      // longName.
      CopyBytes(names->longName, value + kName, 2u * length);
      names->longLength = length;
    } else if (space == kDosNames) {
      char text[kMaxNameChars + 1];
      UnicodeToAscii(text, value + kName, length);
      ToFcbName(names->shortFcb, text);
      names->shortLength = length;
    }
  }
  return true;
}

}  // namespace kd
