// Screenshots of the windows as the X server shows them (run under Xvfb with the xcb platform):
// the main window idle, while recording and after, and the three dialogs. Each picture is checked
// to be the window's size and to hold more than a blank face.
#include <QtTest>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSet>

#include "Forms.h"
#include "Info.h"
#include "Infos.h"
#include "Main.h"
#include "Options.h"
#include "component/Component.h"

class Screenshots : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void mainWindowIdle();
  void dialogs();
  void recording();
  void cleanupTestCase();

 private:
  void Shoot(QWidget* window, const QString& name, int settleMs = 400);
  QTemporaryDir work_;
  QString out_;
  kelburn::TForms forms_{};
};

void Screenshots::initTestCase() {
  QVERIFY(work_.isValid());
  out_ = qEnvironmentVariable("KELBURN_SCREENSHOTS", QDir::currentPath() + "/screenshots");
  QVERIFY(QDir().mkpath(out_));
  // The shell browser shows a home folder with a few folders and files.
  QString home = work_.filePath("home");
  for (const char* folder : {"Documents", "Music", "Pictures", "Projects", "Videos"}) QVERIFY(QDir().mkpath(home + "/" + folder));
  for (const char* file : {"notes.txt", "budget 2026.ods", "report.pdf"}) {
    QFile f(home + "/" + file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("sample\n");
  }
  qputenv("HOME", home.toUtf8());
  kelburn::JoinCompletionChannel(this);
  qputenv("KELBURN_DRIVES", ("virtual:dvd+r:" + work_.filePath("disc.img") + ";virtual:cd-rw").toUtf8());
  QApplication::setApplicationVersion("0.1.0.0");
  forms_ = kelburn::CreateForms();
  forms_.frmMain->show();
  QVERIFY(QTest::qWaitForWindowExposed(forms_.frmMain));
}

void Screenshots::Shoot(QWidget* window, const QString& name, int settleMs) {
  QVERIFY(QTest::qWaitForWindowExposed(window));
  QTest::qWait(settleMs);
  QPixmap shot = window->screen()->grabWindow(window->winId());
  QImage image = shot.toImage();
  QCOMPARE(image.width(), qRound(window->width() * shot.devicePixelRatio()));
  // A window that drew nothing is a single colour.
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  QVERIFY2(colours.size() > 8, qPrintable(name));
  QVERIFY(image.save(out_ + "/" + name + ".png"));
}

void Screenshots::mainWindowIdle() {
  QTemporaryDir sources;
  QFile a(sources.filePath("Holiday photos.zip"));
  QVERIFY(a.open(QIODevice::WriteOnly));
  a.write(QByteArray(3 << 20, 'x'));
  a.close();
  forms_.frmMain->AddPath(sources.path());
  forms_.frmMain->AddPath(a.fileName());
  Shoot(forms_.frmMain, "main-idle");
}

void Screenshots::dialogs() {
  auto& engine = forms_.frmMain->Engine();
  forms_.frmOptions->LoadFrom(engine);
  forms_.frmOptions->show();
  Shoot(forms_.frmOptions, "options");
  forms_.frmOptions->hide();
  forms_.FrmInfos->Fill(engine);
  forms_.FrmInfos->show();
  Shoot(forms_.FrmInfos, "infos");
  forms_.FrmInfos->hide();
  forms_.frmInfo->show();
  Shoot(forms_.frmInfo, "about");
  forms_.frmInfo->hide();
}

void Screenshots::recording() {
  auto* files = forms_.frmMain->findChild<QListWidget*>("files");
  auto* clear = forms_.frmMain->findChild<QPushButton*>("btnClearLayout");
  clear->click();
  // Zeros read and write at the speed of memory: a large file keeps the recording going long
  // enough to be seen.
  QString big = work_.filePath("Film archive.mkv");
  QFile f(big);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QVERIFY(f.resize(qint64(1536) << 20));
  f.close();
  forms_.frmMain->AddPath(big);
  QCOMPARE(files->count(), 1);
  auto* memo = forms_.frmMain->findChild<QPlainTextEdit*>("Memo1");
  forms_.frmMain->findChild<QPushButton*>("btnBurn")->click();
  QVERIFY(memo->toPlainText().contains("WRITING DISC"));
  QTRY_VERIFY_WITH_TIMEOUT(forms_.frmMain->Engine().BlocksWritten() > 200000, 60000);
  Shoot(forms_.frmMain, "main-recording", 60);
  QTRY_VERIFY_WITH_TIMEOUT(memo->toPlainText().contains("WRITE DONE"), 120000);
  Shoot(forms_.frmMain, "main-done");
}

void Screenshots::cleanupTestCase() { delete forms_.frmMain; }

QTEST_MAIN(Screenshots)
#include "Screenshots.moc"
