// UDF time stamps.
#pragma once

#include "formats/ECMA_167.h"
#include "platform/Platform.h"

namespace kel {

// A UTC time as a time stamp of type 1 (local time) with offset 0.
ecma167::Timestamp MakeUdfTimestamp(const SYSTEMTIME& utc);

}  // namespace kel
