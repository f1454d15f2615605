/*
 * Turns an error number into text kept in the device record, in a byte and a UTF-16 version that
 * share one bounded copy. The returned pointer leads into that record, so it lasts as long as the
 * device, and the next call of the same version overwrites the text.
 */
#include "ErrorTexts.h"

#include <algorithm>

namespace kel {
namespace {

// Copies at most 256 characters, which leaves the last of the 257 elements for the terminator: a
// text of 300 characters is cut to 256 and field[256] is 0.
template <typename Char>
const Char* Store(Char (&field)[257], const std::basic_string<Char>& text) {
  size_t n = 0;
  for (; n < text.size() && n < 256; ++n) field[n] = text[n];
  field[n] = 0;
  return field;
}

}  // namespace

// A name is set between backslashes, so error 2 with a.iso reads: Error opening file \a.iso\.
// Numbers above 4 appear in decimal.
const char* ErrorString(TSCSIDevice& d, uint32_t number, const std::u16string& fileName) {
  std::string name = platform::WideToAnsi(fileName);
  switch (number) {
    case 0: return Store(d.ErrStr, std::string("Unknown/No Error!"));
    case 1: return Store(d.ErrStr, std::string("Data not prepared "));
    case 2: return Store(d.ErrStr, name.empty() ? std::string("Error opening file") : "Error opening file \\" + name + "\\");
    case 3: return Store(d.ErrStr, name.empty() ? std::string("Error creating file") : "Error creating file \\" + name + "\\");
    case 4: return Store(d.ErrStr, std::string("Aborted by user"));
    default: return Store(d.ErrStr, "Hardware Error " + std::to_string(number));
  }
}

const char16_t* ErrorStringW(TSCSIDevice& d, uint32_t number, const std::u16string& fileName) {
  switch (number) {
    case 0: return Store(d.ErrStrW, std::u16string(u"Unknown/No Error!"));
    case 1: return Store(d.ErrStrW, std::u16string(u"Data not prepared"));
    case 2: return Store(d.ErrStrW, u"Error opening file \\'" + fileName + u"\\'");
    case 3:
      return Store(d.ErrStrW, fileName.empty() ? std::u16string(u"Error creating file")
                                               : u"Error creating file \\'" + fileName + u"\\'");
    case 4: return Store(d.ErrStrW, std::u16string(u"Aborted by user"));
    default: return Store(d.ErrStrW, u"Hardware Error \\'" + platform::AnsiToWide(std::to_string(number)));
  }
}

}  // namespace kel
