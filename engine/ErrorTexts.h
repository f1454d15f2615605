// The texts of the error numbers the component reports.
#pragma once

#include <cstdint>
#include <string>

#include "DeviceTypes.h"

namespace kel {

// Fill ErrStr / ErrStrW (at most 256 characters) with the text of `number`; `fileName` is the
// file that errors 2 and 3 name, empty when none.
const char* ErrorString(TSCSIDevice& d, uint32_t number, const std::u16string& fileName);
const char16_t* ErrorStringW(TSCSIDevice& d, uint32_t number, const std::u16string& fileName);

}  // namespace kel
