// The number, time and status texts the windows show.
#pragma once

#include <QString>
#include <cstdint>

namespace kelburn {

// A number with thousands grouped by "," and `decimals` places after ".": "#,##0.00" is 2, "#,##0" 0.
QString Grouped(double value, int decimals);
// Minute, second and millisecond of the current UTC time, as "mm:ss:zzz".
QString TimeStamp();
// The status text for each ComponentStatus value, with one blank either side.
QString StatusText(uint16_t status);
// The name of a medium kind without its "mt" prefix.
QString MediumText(int medium);
// An integer from text, or `fallback` when the text is not a number.
int ToIntDef(const QString& text, int fallback);
// A file dialog filter of "description|pattern" pairs as Qt writes it; "*.*" matches every name.
QString DialogFilter(const QString& pairs);

}  // namespace kelburn
