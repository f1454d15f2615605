// UDF time stamps.
#pragma once

#include "formats/ECMA_167.h"
#include "platform/Platform.h"

namespace kel {

// A time `offsetMinutes` east of UTC (UTC itself by default) as a time stamp of type 1 (local
// time) with that offset.
ecma167::Timestamp MakeUdfTimestamp(const SYSTEMTIME& time, int32_t offsetMinutes = 0);

}  // namespace kel
