// NTFS attributes and times in the form DOS shows them.
#ifndef KARVODOS_CORE_DOS_TIME_H
#define KARVODOS_CORE_DOS_TIME_H

#include "base.h"

namespace kd {

struct DosDateTime {
  uint16_t date;
  uint16_t time;
};

// 100-ns units since 1601-01-01 UTC, shown without time-zone adjustment.
// Left to the implementer, decided: DOS dates cover 1980..2107, so earlier
// times show as 1980-01-01 00:00:00 and later ones as 2107-12-31 23:59:58.
DosDateTime ToDosDateTime(uint64_t ntfsTime);
// The NTFS flags' low byte and top byte (directory 10000000h becomes 10h),
// always read-only.
uint8_t ToDosAttributes(uint32_t ntfsFlags);

}  // namespace kd

#endif
