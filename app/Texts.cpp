/*
 * Converts numbers, times, engine values and filter pairs into display text, and typed text into
 * integers.
 */
#include "Texts.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include "component/Component.h"

namespace kelburn {

QString Grouped(double value, int decimals) {
  // A fixed locale keeps the system's settings out of the result: 1234.5 with two decimals is
  // "1,234.50" everywhere.
  static const QLocale english(QLocale::English, QLocale::UnitedStates);
  return english.toString(value, 'f', decimals);
}

QString TimeStamp() {
  QTime now = QDateTime::currentDateTimeUtc().time();
  return QString::asprintf("%02d:%02d:%03d", now.minute(), now.second(), now.msec());
}

QString StatusText(uint16_t status) {
  static const char* const kTexts[] = {
      " IDLE ",          " WRITING ",           " ERASING ",          " BACKGROUND FORMAT ",
      " CLOSING TRACK ", " CLOSING DISC ",      " PREPARING ",        " ABORTING ",
      " IMPORTING SESSION ", " BURN ERROR: ABORTING ", " VERIFYING ", " GEN. SM. REF "};
  // The status is the table index, so 1 gives " WRITING "; values from 12 up give an empty string.
  return status < std::size(kTexts) ? QString::fromLatin1(kTexts[status]) : QString();
}

QString MediumText(int medium) { return QString::fromLatin1(kel::MediumName(kel::TMedium(medium))); }

int ToIntDef(const QString& text, int fallback) {
  bool ok = false;
  int value = text.trimmed().toInt(&ok);
  return ok ? value : fallback;
}

QString DialogFilter(const QString& pairs) {
  QStringList parts = pairs.split('|');
  QStringList filters;
  // Takes the parts in twos and drops an unpaired last one. "Images|*.iso;*.img" becomes "Images
  // (*.iso *.img)".
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    if (patterns == "*.*") patterns = "*";
    filters << parts[i] + " (" + patterns + ")";
  }
  return filters.join(";;");
}

}  // namespace kelburn
