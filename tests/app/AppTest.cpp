#include <QtTest>

#include "Forms.h"
#include "Main.h"

class AppTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { kelburn::JoinCompletionChannel(this); }
  void drivesListed() {
    qputenv("KELBURN_DRIVES", "virtual:dvd+r");
    kelburn::TForms forms = kelburn::CreateForms();
    auto* drives = forms.frmMain->findChild<QComboBox*>("cbDrives");
    QVERIFY(drives);
    QCOMPARE(drives->itemText(drives->count() - 1), QString("ISOFile: Don't Burn, Save as ISO Image ..."));
    delete forms.frmMain;
  }
};

QTEST_MAIN(AppTest)
#include "AppTest.moc"
