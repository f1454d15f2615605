// UTF-8, whatever the system's 8-bit code page: the encoding Rock Ridge names and link targets are
// recorded in.
#pragma once

#include <string>
#include <string_view>

namespace kel::platform {

// Bytes that are not well-formed UTF-8 are taken one by one as Latin-1, so no name is lost.
std::u16string Utf8ToWide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view text);

}  // namespace kel::platform
