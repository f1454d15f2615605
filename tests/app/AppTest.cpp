// The desktop program's windows driven as a user drives them: drops of file URLs, clicks, the
// drive and speed lists and the dialogs, with virtual recorders as the drives and 7z and xorriso
// reading back what was recorded.
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QToolButton>
#include <QTreeView>
#include <QFile>
#include <functional>
#include <unistd.h>

#include "Forms.h"
#include "Info.h"
#include "Main.h"
#include "Options.h"
#include "ShellBrowser.h"

using kelburn::TfrmMain;

namespace {

// Upper limit in milliseconds for waits on a recording, an erase, the eject or a window that
// closes itself. The QTRY macros poll and go on as soon as their condition holds, so a generous
// limit costs time only when a test fails.
constexpr int kRecordingMs = 60000;

// Runs `act` on the next modal window once it is shown.
void OnModal(std::function<void(QWidget*)> act) {
  // Must be called before the action that opens the dialog: a modal dialog started by a click
  // keeps the click from returning, and this timer then fires inside the dialog's own event loop.
  // That is also why callers may let `act` capture their locals by reference.
  auto* poll = new QTimer;
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // The timer is stopped before `act` runs, since `act` may start another event loop (a file
    // dialog opened from the options dialog), in which a running timer would call it a second
    // time. Deletion is deferred because this lambda belongs to a connection of the timer and is
    // still executing.
    poll->stop();
    poll->deleteLater();
    act(modal);
  });
  poll->start();
}

// A drag of `urls` that enters, moves over and is dropped on `target`; whether the drop was taken.
bool Drop(QWidget* target, const QList<QUrl>& urls) {
  // The events go straight to the widget, without the window system, so no mouse or display is
  // involved. For a scrolling view the target has to be its viewport, the widget on which Qt
  // delivers drag events to such views. `data` lives on the stack and outlasts the three
  // synchronous sends.
  QMimeData data;
  data.setUrls(urls);
  QPointF at = target->rect().center();
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // A real drag brings no drop to a widget that refused it on entering, so the move and the drop
  // are not sent then.
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

// Types `path` into a file dialog and accepts it, as a user does.
void Choose(QFileDialog* dialog, const QString& path) {
  // "fileNameEdit" is the object name inside Qt's own file dialog, so this works only where the
  // program shows that dialog and not the desktop's native one.
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  QVERIFY(name);
  name->setText(path);
  // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so the
  // file dialog's own version still runs, with its checks of the name and its default suffix.
  static_cast<QDialog*>(dialog)->accept();
  // A file dialog that does not take the name stays open, so being hidden shows that the path was
  // accepted.
  QVERIFY(!dialog->isVisible());
}

// Fills a file with pseudo-random bytes that depend on `seed` alone, so files of different seeds
// can be told apart after a read back. It writes 64 KiB pieces and cuts the last one: 100,000
// bytes go out as 65,536 and 34,464. Size 0 leaves an empty file.
void WriteFile(const QString& path, qint64 size, quint32 seed) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QRandomGenerator random(seed);
  QByteArray chunk(64 * 1024, '\0');
  for (qint64 left = size; left > 0; left -= chunk.size()) {
    random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
    f.write(chunk.constData(), std::min<qint64>(left, chunk.size()));
  }
}

// An unreadable file gives the same empty array as an empty one. Where the existence of an empty
// file matters, the tests ask QFileInfo instead.
QByteArray Contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs a reader program; its standard output, or a failed check.
QString Run(const QString& program, const QStringList& args) {
  // Standard error is merged into the output, so that whichever stream a tool reports on, the
  // callers can search one text.
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  // A program that cannot start, runs over a minute or ends with a non-zero code gives a null
  // string. The callers' isEmpty() or contains() check then fails, and the warning before it shows
  // what the program printed.
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    qWarning() << program << args << p.readAll();
    return QString();
  }
  return QString::fromUtf8(p.readAll());
}

}  // namespace

// Qt Test calls the private slots in the order they are declared, with initTestCase() once at the
// start and cleanup() after each test, failed ones included. Each window test calls Open() for a
// fresh set of forms and a fresh work folder; what they share is the home folder and the process
// environment.
class AppTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanup();

  void drivesAndTheImageFileEntry();
  void withoutDrivesOnlyTheImageFileEntry();
  void dropsAddFilesAndFolders();
  void dragFromTheShellBrowser();
  void doubleClickRemovesAnItem();
  void clearAllEmptiesListAndLog();
  void speedListOffersEachMultipleOnce();
  void burnRecordsTheCompilation();
  void burnToAnImageFileAndBurnIso();
  void burnWithCancelledSaveDialogDoesNothing();
  void compilationLargerThanTheMedium();
  void abortEndsWithTheErrorLine();
  void closingDuringARecordingEndsTheRunFirst();
  void closingDuringTheEjectDelay();
  void longNamesShortenedOnlyWithJoliet();
  void eraseQuickly();
  void eraseRefusedByTheDrive();
  void eraseOfAMediumThatCannotBeErased();
  void aDriveAnotherProgramRecordsIsRefused();
  void optionsRoundTrip();
  void bootImageFieldShowsTheProgramFolder();
  // Qt Test pairs this with mediaInformation() by the `_data` suffix and runs that test once for
  // each row.
  void mediaInformation_data();
  void mediaInformation();
  void aboutWindow();
  void secondInstanceEndsSilently();

 private:
  // Sets up the drives and a new main window; "WORK" in `drives` stands for the test's own folder.
  TfrmMain* Open(const QString& drives);
  template <class T>
  T* Find(const char* name) {
    // Searches all descendants by object name, so renaming a control in the forms breaks the tests
    // at run time and not at compile time.
    T* child = main_->findChild<T*>(name);
    if (!child) qWarning() << "no control" << name;
    return child;
  }
  QString Log() { return Find<QPlainTextEdit>("Memo1")->toPlainText(); }
  // Returns after the button's handler has returned, hence after a modal dialog that the handler
  // ran has closed. Recordings and erases go on in the background after it, which is why the tests
  // then wait on the log.
  void Click(const char* name) { QTest::mouseClick(Find<QAbstractButton>(name), Qt::LeftButton); }
  void SelectImageFileEntry();
  // Chooses entry `index` of the drive list from its opened list, as a click does.
  void PickDrive(int index);
  void DoubleClick(QAbstractItemView* view, const QModelIndex& index);
  QString Disc(const char* name) { return work_->filePath(name); }

  // Stands in for the user's home folder during the whole run and is removed when the test object
  // goes.
  QTemporaryDir home_;
  // The files and disc images of one test: replaced by Open() and removed by cleanup().
  std::unique_ptr<QTemporaryDir> work_;
  // Becomes null by itself when the window is deleted. The closing tests wait for exactly that,
  // and cleanup() can then delete the null pointer without effect.
  QPointer<TfrmMain> main_;
  kelburn::TForms forms_{};
};

void AppTest::initTestCase() {
  QVERIFY(home_.isValid());
  // This folder and the 777-byte file below are the two entries the shell browser test counts on;
  // another visible entry in the home folder would break its row count.
  QVERIFY(QDir(home_.path()).mkpath("Music"));
  WriteFile(home_.filePath("song list.txt"), 777, 1);
  // Set before the first window is created, so that the shell browser starts in the temporary
  // folder and not in the home of whoever runs the tests.
  qputenv("HOME", home_.path().toUtf8());
  QApplication::setApplicationVersion("0.1.0.0");
  kelburn::JoinCompletionChannel(this);
}

TfrmMain* AppTest::Open(const QString& drives) {
  work_ = std::make_unique<QTemporaryDir>();
  // The environment is in place before the forms are created, so the drive list is there whenever
  // they read it. With a work folder /tmp/x, "virtual:dvd+r:WORK/dvd.img" becomes
  // "virtual:dvd+r:/tmp/x/dvd.img". A drive list without WORK passes unchanged.
  qputenv("KELBURN_DRIVES", QString(drives).replace("WORK", work_->path()).toUtf8());
  forms_ = kelburn::CreateForms();
  main_ = forms_.frmMain;
  main_->show();
  main_->activateWindow();
  // A window that does not become active is reported but does not end the test, as much of what
  // follows works by events sent directly to the controls.
  if (!QTest::qWaitForWindowActive(main_)) qWarning() << "the main window is not active";
  return main_;
}

void AppTest::cleanup() {
  // The window goes before the folder, since its virtual drives keep their disc image and state in
  // there.
  delete main_.data();
  work_.reset();
}

void AppTest::SelectImageFileEntry() {
  auto* drives = Find<QComboBox>("cbDrives");
  // The image file entry is the last one of the list, after however many drives the machine has,
  // so the End key reaches it without an index.
  QTest::keyClick(drives, Qt::Key_End);
  QCOMPARE(drives->currentIndex(), drives->count() - 1);
}

// Goes through the opened list because QComboBox reports a user's choice even when the entry was
// current already, whereas setCurrentIndex() signals nothing if the index stays the same. A list
// with a single entry can be chosen from only in this way.
void AppTest::PickDrive(int index) {
  auto* drives = Find<QComboBox>("cbDrives");
  drives->showPopup();
  QAbstractItemView* list = drives->view();
  QTRY_VERIFY(list->isVisible());
  // visualRect() is in viewport coordinates, so the click below is sent to the viewport as well.
  QRect item = list->visualRect(list->model()->index(index, 0));
  QVERIFY(item.isValid());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
  QTRY_VERIFY(!list->isVisible());
  QCOMPARE(drives->currentIndex(), index);
}

void AppTest::DoubleClick(QAbstractItemView* view, const QModelIndex& index) {
  // Item views lay out their items lazily; until then the rectangle is invalid and a click at its
  // centre would miss the item.
  QTRY_VERIFY(view->visualRect(index).isValid());
  QPoint at = view->visualRect(index).center();
  // The press of the first click is what the view takes the double click's item from.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
}

void AppTest::drivesAndTheImageFileEntry() {
  Open("virtual:dvd+r:WORK/dvd.img;virtual:cd-rom");
  auto* drives = Find<QComboBox>("cbDrives");
  // The last three entries are the two virtual drives and the image file entry. With one real
  // drive the count is 4 and the first virtual drive is entry 1.
  int first = drives->count() - 3;  // drives of the machine itself come first
  QCOMPARE(drives->itemText(first), "virtual:dvd+r:" + work_->filePath("dvd.img") + ": KELBURN  VIRTUAL RECORDER 1.00");
  QVERIFY(drives->itemText(first + 1).startsWith("virtual:cd-rom: "));
  QCOMPARE(drives->itemText(drives->count() - 1), QString("ISOFile: Don't Burn, Save as ISO Image ..."));
  QCOMPARE(drives->currentIndex(), 0);
  QCOMPARE(Find<QComboBox>("cbSpeed")->currentText(), QString("Max"));
  QCOMPARE(Find<QLabel>("lblStatus")->text(), QString("IDLE : "));
  QCOMPARE(Find<QLabel>("lMaxSpeed")->text(), QString("5125 KB/s"));
  QVERIFY(!Find<QPushButton>("btnAbortBurn")->isVisible());
  SelectImageFileEntry();
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  // An existing image can be recorded only to a drive, so with the image file entry chosen Burn
  // stays available and Burn ISO does not.
  QVERIFY(!Find<QPushButton>("btnBurnISO")->isEnabled());
  PickDrive(first);
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  QVERIFY(Find<QPushButton>("btnBurnISO")->isEnabled());
}

void AppTest::withoutDrivesOnlyTheImageFileEntry() {
  Open("");
  // An empty drive list does not hide the optical drives of the machine itself, and with one of
  // them the counts below would not hold.
  if (main_->Engine().DeviceCount() > 0) QSKIP("this machine has optical drives");
  auto* drives = Find<QComboBox>("cbDrives");
  QCOMPARE(drives->count(), 1);
  QVERIFY(!Find<QPushButton>("btnBurn")->isEnabled());
  // Burn ISO needs a drive.
  QString shown;
  // Set up before the click, which does not return until the message box has closed; `shown` is
  // therefore filled when it is compared.
  OnModal([&](QWidget* box) {
    shown = static_cast<QMessageBox*>(box)->text();
    box->close();
  });
  Click("btnBurnISO");
  QCOMPARE(shown, QString("Please select another drive"));
  // Burn was disabled with this sole entry in the list; choosing it from the opened list is what
  // enables the button.
  PickDrive(0);
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
}

void AppTest::dropsAddFilesAndFolders() {
  Open("virtual:dvd+r");
  QDir(work_->path()).mkpath("Photos/2026");
  WriteFile(Disc("Photos/2026/beach.jpg"), 1000, 2);
  WriteFile(Disc("Photos/big.raw"), 2 << 20, 3);
  WriteFile(Disc("notes.txt"), 3 << 20, 4);
  auto* files = Find<QListWidget>("files");
  // The folder's URL ends in a slash, while the list is expected to show the path without it.
  QVERIFY(Drop(files->viewport(), {QUrl::fromLocalFile(Disc("Photos") + "/"), QUrl::fromLocalFile(Disc("notes.txt"))}));
  QCOMPARE(files->count(), 2);
  QCOMPARE(files->item(0)->text(), Disc("Photos"));
  QCOMPARE(files->item(1)->text(), Disc("notes.txt"));
  // The folder counts with what is in it, at every depth: 1,000 bytes in Photos/2026, 2 MiB in
  // Photos and the 3 MiB file make 5,243,880 bytes, shown as 5.00 MB.
  QCOMPARE(main_->EstimatedSizeBytes(), 1000 + (2 << 20) + (3 << 20));
  QCOMPARE(Find<QLabel>("lblSize")->text(), QString("Total Estimated Size: 5.00 MB"));
  // The list takes duplicates.
  QVERIFY(Drop(files->viewport(), {QUrl::fromLocalFile(Disc("notes.txt"))}));
  QCOMPARE(files->count(), 3);
  // The duplicate is counted again: 5 MiB and 3 MiB more.
  QCOMPARE(Find<QLabel>("lblSize")->text(), QString("Total Estimated Size: 8.00 MB"));
  // Nothing but the compilation list takes files.
  QString log = Log();
  QVERIFY(!Drop(Find<QPlainTextEdit>("Memo1")->viewport(), {QUrl::fromLocalFile(Disc("Photos"))}));
  QCOMPARE(files->count(), 3);
  // A text field could take a drop by inserting the address as text, so the log itself is compared
  // too.
  QCOMPARE(Log(), log);
  // Web addresses are no files.
  QVERIFY(!Drop(files->viewport(), {QUrl("https://example.org/x.iso")}));
  QCOMPARE(files->count(), 3);
  QVERIFY(!Drop(main_->findChild<QLineEdit*>("sShellComboBox1"), {QUrl::fromLocalFile(Disc("notes.txt"))}));
}

void AppTest::dragFromTheShellBrowser() {
  Open("virtual:dvd+r");
  auto* list = main_->findChild<kelburn::TShellListView*>("sShellListView1");
  QVERIFY(list);
  QAbstractItemModel* model = list->Icons()->model();
  QModelIndex root = list->Icons()->rootIndex();
  // The wait allows for a model that lists the folder in the background, when the rows are not
  // there at once.
  QTRY_COMPARE(model->rowCount(root), 2);
  QModelIndexList items;
  for (int row = 0; row < model->rowCount(root); ++row) items << model->index(row, 0, root);
  // The same data a drag out of the list would carry, made by the model itself; the caller owns
  // it.
  std::unique_ptr<QMimeData> dragged(model->mimeData(items));
  auto* files = Find<QListWidget>("files");
  QVERIFY(Drop(files->viewport(), dragged->urls()));
  QCOMPARE(files->count(), 2);
  QStringList listed{files->item(0)->text(), files->item(1)->text()};
  // Sorted because the order of the dropped items is not what is tested here.
  listed.sort();
  QCOMPARE(listed, QStringList({home_.filePath("Music"), home_.filePath("song list.txt")}));
  // The song list's 777 bytes; the empty Music folder adds nothing.
  QCOMPARE(main_->EstimatedSizeBytes(), 777);
  // A folder opened in the file list is shown in the path box and the tree too.
  QListView* icons = list->Icons();
  QModelIndex music;
  for (const QModelIndex& index : items)
    if (index.data().toString() == "Music") music = index;
  QVERIFY(music.isValid());
  DoubleClick(icons, music);
  QCOMPARE(main_->findChild<QLineEdit*>("sShellComboBox1")->text(), QDir::toNativeSeparators(home_.filePath("Music")));
  QCOMPARE(list->Root(), home_.filePath("Music"));
  auto* tree = main_->findChild<QTreeView*>("sShellTreeView1");
  QCOMPARE(tree->currentIndex().data().toString(), QString("Music"));
  // The view styles switch the file list between its views.
  auto* style = main_->findChild<QComboBox*>("sComboBox1");
  QCOMPARE(style->currentText(), QString("Icons"));
  QCOMPARE(style->count(), 4);
  // The entries of the style list are addressed by position: 2 is the details view, while 1 is the
  // icon widget again in list mode. The current widget alone would not tell 1 from the icons, so
  // the view mode is checked as well.
  style->setCurrentIndex(2);
  QCOMPARE(list->currentWidget(), static_cast<QWidget*>(list->Details()));
  style->setCurrentIndex(1);
  QCOMPARE(list->currentWidget(), static_cast<QWidget*>(list->Icons()));
  QCOMPARE(list->Icons()->viewMode(), QListView::ListMode);
}

void AppTest::doubleClickRemovesAnItem() {
  Open("virtual:dvd+r");
  WriteFile(Disc("a.bin"), 1 << 20, 5);
  WriteFile(Disc("b.bin"), 2 << 20, 6);
  main_->AddPath(Disc("a.bin"));
  main_->AddPath(Disc("b.bin"));
  auto* files = Find<QListWidget>("files");
  DoubleClick(files, files->model()->index(0, 0));
  QCOMPARE(files->count(), 1);
  // Of the 3 MiB added, the removed a.bin takes 1 MiB with it.
  QCOMPARE(main_->EstimatedSizeBytes(), 2 << 20);
  // A file deleted meanwhile leaves the list and the total as it was.
  QVERIFY(QFile::remove(Disc("b.bin")));
  DoubleClick(files, files->model()->index(0, 0));
  QCOMPARE(files->count(), 0);
  QCOMPARE(main_->EstimatedSizeBytes(), 2 << 20);
  QCOMPARE(Find<QLabel>("lblSize")->text(), QString("Total Estimated Size: 2.00 MB"));
}

void AppTest::clearAllEmptiesListAndLog() {
  Open("virtual:dvd+r");
  WriteFile(Disc("a.bin"), 4096, 7);
  main_->AddPath(Disc("a.bin"));
  Click("btnClearLayout");
  QCOMPARE(Find<QListWidget>("files")->count(), 0);
  QCOMPARE(main_->EstimatedSizeBytes(), 0);
  // With nothing in the list the label holds a single space, neither an empty text nor "0.00 MB".
  QCOMPARE(Find<QLabel>("lblSize")->text(), QString(" "));
  // A refused erase writes a log line; F8 empties the log.
  Click("btnQuickErase");
  // Compares the whole log, so it also shows that clearing the list wrote no line.
  QCOMPARE(Log(), QString(">>> DISC IS NOT ERASABLE."));
  QTest::keyClick(main_, Qt::Key_F8);
  QCOMPARE(Log(), QString());
}

void AppTest::speedListOffersEachMultipleOnce() {
  Open("virtual:dvd+r");
  // 22,160 KB/s is 16 times the DVD unit of 1,385 KB/s, which gives the first multiple expected
  // below.
  QCOMPARE(main_->Engine().MaxWriteSpeed(), 22160);
  auto* speed = Find<QComboBox>("cbSpeed");
  // The list is opened and closed once before its entries are read, so that whatever is filled in
  // on opening is there.
  speed->showPopup();
  speed->hidePopup();
  QStringList items;
  for (int i = 0; i < speed->count(); ++i) items << speed->itemText(i);
  QCOMPARE(items.first(), QString("Max"));
  QCOMPARE(items.value(1), QString("16x (22,160 KB/s)"));
  QCOMPARE(QSet<QString>(items.begin(), items.end()).size(), items.size());
  QRegularExpression form("^(\\d+)x \\(([\\d,]+) KB/s\\)$");
  // One above the highest multiple of 16, so that the strictly falling check in the loop holds for
  // the first entry as well.
  int previous = 17;
  for (const QString& item : items.mid(1)) {
    auto m = form.match(item);
    QVERIFY2(m.hasMatch(), qPrintable(item));
    int multiple = m.captured(1).toInt(), kbs = m.captured(2).remove(',').toInt();
    // The multiple shown is the speed divided by 1,385 and rounded to the nearest whole number.
    // Several speeds may round to the same one, and the falling order shows that it is offered
    // once.
    QCOMPARE(multiple, qRound(kbs / 1385.0));
    QVERIFY(multiple < previous);
    previous = multiple;
  }
  QVERIFY(items.size() > 3);
  // Opening the list again must keep the user's choice, even if the entries are filled in anew.
  speed->setCurrentIndex(2);
  QString chosen = speed->currentText();
  speed->showPopup();
  speed->hidePopup();
  QCOMPARE(speed->currentIndex(), 2);
  QCOMPARE(speed->currentText(), chosen);
}

void AppTest::burnRecordsTheCompilation() {
  Open("virtual:dvd+r:WORK/dvd.img");
  QDir(work_->path()).mkpath("src/Reports");
  // 1,500,000 is no multiple of the 2,048-byte block, so the comparison after the read back also
  // covers a file that ends within a block.
  WriteFile(Disc("src/Reports/q1.pdf"), 1500000, 8);
  WriteFile(Disc("src/Reports/empty.txt"), 0, 9);
  WriteFile(Disc("src/movie.bin"), 9 << 20, 10);
  auto* files = Find<QListWidget>("files");
  QVERIFY(Drop(files->viewport(), {QUrl::fromLocalFile(Disc("src/Reports")), QUrl::fromLocalFile(Disc("src/movie.bin"))}));
  Click("btnBurn");
  // Looked at right after the click, without a wait: the recording runs in the background and its
  // first line is there at once. The pattern spans the whole log, so no other line may have come
  // before.
  QVERIFY2(Log().contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\d >>> WRITING DISC ... $")), qPrintable(Log()));
  // What could disturb a running recording is locked, the drive and the compilation list included.
  // Abort appears, and the button that clears the list stays enabled.
  for (const char* name : {"cbDrives", "cbSpeed", "btnLoad", "btnEject", "btnQuickErase", "sBitBtn1", "btnQuickInfo",
                           "btnOtherOptions", "btnBurnISO", "btnBurn", "files"})
    QVERIFY2(!Find<QWidget>(name)->isEnabled(), name);
  QVERIFY(Find<QPushButton>("btnAbortBurn")->isVisible());
  QVERIFY(Find<QPushButton>("btnClearLayout")->isEnabled());
  QCOMPARE(Find<QLabel>("lMaxSpeed")->text(), QString("22160 kB/s"));
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" >>> WRITE DONE."), kRecordingMs);
  // Started when the poll notices the end, which may be a little after it. The three seconds until
  // the eject are therefore checked as at least 2,900 ms.
  QElapsedTimer sinceDone;
  sinceDone.start();
  QVERIFY2(!Log().contains("ERROR"), qPrintable(Log()));
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  QVERIFY(Find<QWidget>("files")->isEnabled());
  QVERIFY(!Find<QPushButton>("btnAbortBurn")->isVisible());
  QCOMPARE(Find<QProgressBar>("pb")->value(), 0);
  // The idle text differs by state, and the tests compare it exactly: "IDLE : " at the start, "
  // IDLE " after a recording and "IDLE" after an erase.
  QCOMPARE(Find<QLabel>("lblStatus")->text(), QString(" IDLE "));
  QVERIFY(Find<QLabel>("lblSize")->text().contains(" MB"));

  // The disc holds the compilation, byte for byte.
  QString out = Disc("readback");
  // The recorder's backing file holds the plain disc image, so independent readers can open it
  // directly.
  QVERIFY(!Run("7z", {"x", "-y", "-o" + out, Disc("dvd.img")}).isEmpty());
  QCOMPARE(Contents(out + "/Reports/q1.pdf"), Contents(Disc("src/Reports/q1.pdf")));
  QCOMPARE(Contents(out + "/movie.bin"), Contents(Disc("src/movie.bin")));
  // Checked by existence, as comparing contents would not tell an empty file from a missing one.
  QVERIFY(QFileInfo(out + "/Reports/empty.txt").exists());
  // The primary volume descriptor carries the default volume name "My Volume" in capitals.
  QVERIFY(Run("xorriso", {"-indev", "stdio:" + Disc("dvd.img"), "-pvd_info"}).contains("Volume Id    : MY VOLUME"));

  // "Eject after complete": the tray opens one second plus two seconds after the end.
  QVERIFY(main_->Engine().TestUnitReady());
  // Waits for the drive to report not ready, which is how the opened tray shows to the engine.
  QTRY_VERIFY_WITH_TIMEOUT(!main_->Engine().TestUnitReady(), kRecordingMs);
  QVERIFY2(sinceDone.elapsed() >= 2900, qPrintable(QString::number(sinceDone.elapsed())));
  // With the tray open an erase finds no medium.
  Click("btnQuickErase");
  QVERIFY(Log().endsWith(">>> DRIVE NOT READY."));
  Click("btnLoad");
  QVERIFY(main_->Engine().TestUnitReady());
}

void AppTest::burnToAnImageFileAndBurnIso() {
  Open("virtual:dvd+r:WORK/dvd.img");
  WriteFile(Disc("data.bin"), 3 << 20, 11);
  main_->AddPath(Disc("data.bin"));
  SelectImageFileEntry();
  QString image = Disc("compilation");
  OnModal([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    QVERIFY(dialog);
    QCOMPARE(dialog->objectName(), QString("SaveDialog1"));
    Choose(dialog, image);
  });
  Click("btnBurn");
  QVERIFY2(Log().contains(" >>> BUILDING ISO FILE ..."), qPrintable(Log()));
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" >>> WRITE DONE."), kRecordingMs);
  // The dialog was given "compilation" without an extension.
  image += ".iso";  // the save dialog's default extension
  QVERIFY(Run("xorriso", {"-indev", "stdio:" + image, "-find", "/", "-type", "f"}).contains("/data.bin"));
  // The image goes to the disc unchanged.
  QTest::keyClick(Find<QComboBox>("cbDrives"), Qt::Key_Home);
  QVERIFY(Find<QPushButton>("btnBurnISO")->isEnabled());
  OnModal([&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    QCOMPARE(dialog->objectName(), QString("OpenDialog1"));
    Choose(dialog, image);
  });
  Click("btnBurnISO");
  QVERIFY2(Log().contains(" >>> WRITING ISO IMAGE TO DISC ... "), qPrintable(Log()));
  // The log still holds the line of the first run, so the second recording has ended once there
  // are two.
  QTRY_VERIFY_WITH_TIMEOUT(Log().count(" >>> WRITE DONE.") == 2, kRecordingMs);
  QByteArray iso = Contents(image);
  // Only as many bytes as the image has are compared, because the disc may go on behind it.
  QCOMPARE(Contents(Disc("dvd.img")).left(iso.size()), iso);
}

void AppTest::burnWithCancelledSaveDialogDoesNothing() {
  Open("virtual:dvd+r");
  WriteFile(Disc("data.bin"), 4096, 12);
  main_->AddPath(Disc("data.bin"));
  SelectImageFileEntry();
  // Dismisses the save dialog as Cancel does.
  OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
  Click("btnBurn");
  QCOMPARE(Log(), QString());
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  QVERIFY(!Find<QPushButton>("btnAbortBurn")->isVisible());
}

void AppTest::compilationLargerThanTheMedium() {
  Open("virtual:cd-r:WORK/cd.img");
  QFile big(Disc("big.bin"));
  QVERIFY(big.open(QIODevice::WriteOnly));
  QVERIFY(big.resize(qint64(750) << 20));  // sparse: larger than the 702.83 MB of the medium
  big.close();
  main_->AddPath(Disc("big.bin"));
  Click("btnBurn");
  QStringList lines = Log().split('\n');
  // Read without waiting: the size is checked before a recording starts, so both lines are there
  // when the click returns.
  QCOMPARE(lines.size(), 2);
  QVERIFY(lines[0].contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\d >>> Data exceeds the size of the media ... Aborting... $")));
  QCOMPARE(lines[1], QString(">>> Ready "));
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  QVERIFY(!Find<QPushButton>("btnAbortBurn")->isVisible());
  // The refusal comes before the first block reaches the medium, which therefore stays blank.
  QCOMPARE(main_->Engine().BlocksWritten(), 0u);
}

void AppTest::abortEndsWithTheErrorLine() {
  Open("virtual:dvd+r:WORK/dvd.img");
  // Large enough that the recording is still going on when Abort is clicked.
  WriteFile(Disc("large.bin"), 256 << 20, 13);
  main_->AddPath(Disc("large.bin"));
  Click("btnBurn");
  QVERIFY(Log().contains(" >>> WRITING DISC ... "));
  Click("btnAbortBurn");
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" >>> WRITE DONE WITH ERROR (Aborted by user)."), kRecordingMs);
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  QVERIFY(!Find<QPushButton>("btnAbortBurn")->isVisible());
}

void AppTest::closingDuringARecordingEndsTheRunFirst() {
  Open("virtual:dvd+r:WORK/dvd.img");
  WriteFile(Disc("large.bin"), 512 << 20, 14);
  main_->AddPath(Disc("large.bin"));
  Click("btnBurn");
  QVERIFY(Log().contains(" >>> WRITING DISC ... "));
  // Once the volume's header is on the disc the window is closed, while the writer is still at
  // work.
  QTRY_VERIFY_WITH_TIMEOUT(main_->Engine().BlocksWritten() >= 1024 || Log().contains("WRITE DONE"), kRecordingMs);
  // The window accepts the close although a recording is running; its deletion follows later,
  // which the next line waits for.
  QVERIFY(main_->close());
  QTRY_VERIFY(main_.isNull());
  // The run ended before the window went, and the drive keeps what it recorded: the session, not
  // written whole, is open for the next recording to close.
  QFile state(Disc("dvd.img.state"));
  QVERIFY(state.open(QIODevice::ReadOnly));
  QString recorded = QString::fromUtf8(state.readAll());
  // The state file is read after the window is gone, so it shows what the drive was left with.
  QVERIFY2(recorded.contains("session open\ntrack 0 0 "), qPrintable(recorded));
}

void AppTest::closingDuringTheEjectDelay() {
  Open("virtual:dvd+r:WORK/dvd.img");
  WriteFile(Disc("small.bin"), 100000, 18);
  main_->AddPath(Disc("small.bin"));
  Click("btnBurn");
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" >>> WRITE DONE."), kRecordingMs);
  // One second after the end the window waits two more before it ejects: closing it then ends it.
  QTimer::singleShot(1600, main_, [this] { main_->close(); });
  // The close comes 1,600 ms after the end was noticed, between the first second and the eject at
  // about three. The window is the timer's context object, so the call is dropped if the window is
  // already gone.
  QTRY_VERIFY_WITH_TIMEOUT(main_.isNull(), kRecordingMs);
  QVERIFY(Run("xorriso", {"-indev", "stdio:" + Disc("dvd.img"), "-find", "/", "-type", "f"}).contains("/small.bin"));
}

void AppTest::longNamesShortenedOnlyWithJoliet() {
  Open("virtual:dvd+r");
  // 66 characters and the extension make 70, and the folder has 64. With Joliet both are expected
  // to be cut to 60 characters, the extension being kept in addition, so the file name becomes 64
  // long.
  QString longName = QString(66, 'n') + ".txt";
  QString longFolder = QString(64, 'f');
  QDir(work_->path()).mkpath(longFolder);
  WriteFile(Disc(qPrintable(longName)), 10, 15);
  WriteFile(Disc(qPrintable(longFolder + "/" + longName)), 10, 16);
  main_->AddPath(Disc(qPrintable(longName)));
  main_->AddPath(Disc(qPrintable(longFolder)));
  SelectImageFileEntry();
  // The compilation is laid out in the engine before the save dialog asks for a file. Cancelling
  // therefore leaves the names ready to inspect without writing an image.
  auto burnCancelled = [&] {
    OnModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    Click("btnBurn");
  };
  auto names = [&] {
    QStringList all;
    auto& engine = main_->Engine();
    for (uint32_t i = 0; i < engine.FilesCount(); ++i) all << QString::fromStdU16String(engine.FileName(int32_t(i)));
    for (uint32_t i = 0; i < engine.DirsCount(); ++i) all << QString::fromStdU16String(engine.DirName(int32_t(i)));
    // Entries without a name are left out, and sorting makes the comparison independent of the
    // order in which the engine keeps them.
    all.removeAll(QString());
    all.sort();
    return all;
  };
  burnCancelled();
  QString shortened = QString(60, 'n') + ".txt";
  QCOMPARE(Log(), QString());
  // A folder has a directory entry and the entry that links it into its parent.
  QCOMPARE(names(), QStringList({QString(60, 'f'), QString(60, 'f'), shortened, shortened}));
  // Without Joliet the names stay whole.
  forms_.frmOptions->findChild<QCheckBox*>("chkJolietFS")->setChecked(false);
  burnCancelled();
  // The file name comes twice because the file was added on its own and again within the folder.
  QCOMPARE(names(), QStringList({longFolder, longFolder, longName, longName}));
}

void AppTest::eraseQuickly() {
  Open("virtual:cd-rw:WORK/cdrw.img");
  Click("btnQuickErase");
  // The erase runs in the background like a recording, so this line stands alone when the click
  // returns.
  QCOMPARE(Log(), QString(">>> ERASING DISC ..."));
  QVERIFY(!Find<QPushButton>("btnBurn")->isEnabled());
  // Burn is locked during an erase, but unlike a recording it offers no Abort.
  QVERIFY(!Find<QPushButton>("btnAbortBurn")->isVisible());
  QTRY_VERIFY_WITH_TIMEOUT(Log().endsWith(">>> ERASE DONE."), kRecordingMs);
  QCOMPARE(Find<QLabel>("lblStatus")->text(), QString("IDLE"));
  QCOMPARE(Find<QProgressBar>("pb")->value(), 0);
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
}

void AppTest::eraseRefusedByTheDrive() {
  // The file system that holds the disc is full when the recorder saves the blank medium: BLANK
  // fails with a medium error.
  Open("virtual:cd-rw:WORK/cdrw.img?fault=state-full");
  // The medium counts as erasable, so the failure tested here is the drive's and not the refusal
  // that precedes an erase.
  QVERIFY(main_->Engine().Erasable());
  Click("btnQuickErase");
  // Waits for the beginning that both outcomes share; the comparison below then tells them apart
  // at once instead of running into the time limit.
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(">>> ERASE DONE"), kRecordingMs);
  QCOMPARE(Log(), QString(">>> ERASING DISC ...\n>>> ERASE DONE WITH ERROR."));
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
}

void AppTest::eraseOfAMediumThatCannotBeErased() {
  Open("virtual:dvd+r");
  Click("btnQuickErase");
  QCOMPARE(Log(), QString(">>> DISC IS NOT ERASABLE."));
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
}

void AppTest::optionsRoundTrip() {
  Open("virtual:dvd+r");
  auto& engine = main_->Engine();
  // The engine's value before the dialog was ever opened; the dialog must show the same 64.
  QCOMPARE(engine.CacheSize(), 64u);
  // Shows that the dialog came up and its checks ran to the end, since a failed check inside the
  // lambda leaves only the lambda.
  bool looked = false;
  OnModal([&](QWidget* dialog) {
    QCOMPARE(dialog->objectName(), QString("frmOptions"));
    QCOMPARE(dialog->findChild<QLineEdit*>("edtCacheSize")->text(), QString("64"));
    QCOMPARE(dialog->findChild<QLineEdit*>("edtVolumeID")->text(), QString("My Volume"));
    QVERIFY(!dialog->findChild<QCheckBox*>("chkUDFBridge")->isChecked());
    QVERIFY(dialog->findChild<QCheckBox*>("chkJolietFS")->isChecked());
    QVERIFY(dialog->findChild<QCheckBox*>("chkUnderrunProtection")->isChecked());
    QVERIFY(dialog->findChild<QCheckBox*>("sCheckEject")->isChecked());
    dialog->findChild<QCheckBox*>("chkUDFBridge")->setChecked(true);
    dialog->findChild<QCheckBox*>("chkTestWrite")->setChecked(true);
    dialog->findChild<QLineEdit*>("edtVolumeID")->setText("Backup");
    // Text that is no number is taken on closing as a cache size of 2, not as the former 64.
    dialog->findChild<QLineEdit*>("edtCacheSize")->setText("abc");
    looked = true;
    dialog->close();  // closing accepts
  });
  Click("btnOtherOptions");
  QVERIFY(looked);
  QCOMPARE(engine.CacheSize(), 2u);
  QVERIFY(engine.UDFBridge());
  QVERIFY(engine.TestWrite());
  QCOMPARE(QString::fromStdU16String(engine.VolumeIDW()), QString("Backup"));
  // A number is taken as it is.
  OnModal([&](QWidget* dialog) {
    // The second opening shows what the first one left, so the options outlive the dialog's
    // closing.
    QVERIFY(dialog->findChild<QCheckBox*>("chkUDFBridge")->isChecked());
    dialog->findChild<QLineEdit*>("edtCacheSize")->setText("16");
    dialog->findChild<QCheckBox*>("chkUDFBridge")->setChecked(false);
    dialog->close();
  });
  Click("btnOtherOptions");
  QCOMPARE(engine.CacheSize(), 16u);
  QVERIFY(!engine.UDFBridge());
}

void AppTest::bootImageFieldShowsTheProgramFolder() {
  Open("virtual:dvd+r:WORK/dvd.img");
  QString expected = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + "/DosBootimage.IMA");
  QCOMPARE(kelburn::TfrmOptions::DefaultBootImage(), expected);
  // 1,474,560 bytes is 2,880 sectors of 512 bytes, a 1.44 MB floppy. The size matters: the boot
  // entry read back below has to report floppy emulation.
  WriteFile(Disc("floppy.img"), 1474560, 17);
  QString picked;
  OnModal([&](QWidget* dialog) {
    QCOMPARE(dialog->findChild<QLineEdit*>("edtBootImage")->text(), expected);
    // The browse button puts the chosen file into the field.
    OnModal([&](QWidget* files) {
      auto* chooser = qobject_cast<QFileDialog*>(files);
      Choose(chooser, Disc("floppy.img"));
    });
    // The click returns when the inner file dialog has closed. Its handler was set up just before,
    // while the outer one is already stopped, so the two do not take each other's window.
    QTest::mouseClick(dialog->findChild<QToolButton*>("SpeedButton1"), Qt::LeftButton);
    picked = dialog->findChild<QLineEdit*>("edtBootImage")->text();
    dialog->findChild<QCheckBox*>("chkBootImage")->setChecked(true);
    dialog->close();
  });
  Click("btnOtherOptions");
  QCOMPARE(picked, Disc("floppy.img"));
  // A recording to a drive makes the disc bootable from the chosen image.
  WriteFile(Disc("readme.txt"), 100, 19);
  main_->AddPath(Disc("readme.txt"));
  Click("btnBurn");
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" >>> WRITE DONE."), kRecordingMs);
  QString boot = Run("xorriso", {"-indev", "stdio:" + Disc("dvd.img"), "-report_el_torito", "plain"});
  // "fd1.4" is how xorriso names 1.44 MB floppy emulation, and "y" marks the entry as bootable.
  QVERIFY2(boot.contains(QRegularExpression("El Torito boot img : +1 +BIOS +y +fd1.4")), qPrintable(boot));
  QString again;
  OnModal([&](QWidget* dialog) {
    again = dialog->findChild<QLineEdit*>("edtBootImage")->text();
    dialog->close();
  });
  Click("btnOtherOptions");
  // The chosen image was used for the recording, yet the field shows the default path again at the
  // next opening.
  QCOMPARE(again, expected);
}

void AppTest::mediaInformation_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("name");
  // The size as the label shows it, which is the number of 2,048-byte blocks divided by 512:
  // 359,847 / 512 gives 702.83 MB. Read-only media are expected to show 0.00 MB.
  QTest::addColumn<QString>("total");
  QTest::addColumn<bool>("erasable");
  QTest::addColumn<bool>("writable");
  // A blank CD-R has 359,847 blocks.
  QTest::newRow("CD-R") << "cd-r" << "CDR" << "702.83 MB" << false << true;
  QTest::newRow("CD-RW") << "cd-rw" << "CDRW" << "702.83 MB" << true << true;
  QTest::newRow("CD-ROM") << "cd-rom" << "CDROM" << "0.00 MB" << false << false;
  QTest::newRow("DVD-ROM") << "dvd-rom" << "DVDROM" << "0.00 MB" << false << false;
  QTest::newRow("DVD-R") << "dvd-r" << "DVDR" << "4,489.25 MB" << false << true;
  QTest::newRow("DVD-RW") << "dvd-rw" << "DVDRWSR" << "4,488.06 MB" << true << true;
  QTest::newRow("DVD-RW restricted overwrite") << "dvd-rw-ro" << "DVDRWRO" << "4,488.06 MB" << true << true;
  QTest::newRow("DVD+R") << "dvd+r" << "DVDPLUSR" << "4,482.63 MB" << false << true;
  QTest::newRow("DVD+R DL") << "dvd+r-dl" << "DVDPLUSRDL" << "8,152.00 MB" << false << true;
  QTest::newRow("DVD+RW") << "dvd+rw" << "DVDPLUSRW" << "4,482.63 MB" << true << true;
  QTest::newRow("DVD-RAM") << "dvd-ram" << "DVDRAM" << "4,368.56 MB" << true << true;
  QTest::newRow("BD-R") << "bd-r" << "BDRSR" << "23,866.00 MB" << false << true;
  QTest::newRow("BD-RE") << "bd-re" << "BDRE" << "23,866.00 MB" << true << true;
}

void AppTest::mediaInformation() {
  QFETCH(QString, kind);
  QFETCH(QString, name);
  QFETCH(QString, total);
  QFETCH(bool, erasable);
  QFETCH(bool, writable);
  Open("virtual:" + kind);
  // The dialog's state is copied and the dialog closed before anything is compared, so a failed
  // comparison cannot leave it open.
  QMap<QString, QString> labels;
  QMap<QString, bool> boxes;
  OnModal([&](QWidget* dialog) {
    for (QLabel* label : dialog->findChildren<QLabel*>())
      if (label->objectName().startsWith("Label")) labels[label->objectName()] = label->text();
    for (QCheckBox* box : dialog->findChildren<QCheckBox*>()) boxes[box->objectName()] = box->isChecked();
    dialog->close();
  });
  Click("btnQuickInfo");
  QCOMPARE(labels["LabelDiscIs"], name);
  QCOMPARE(labels["LabelTotalBlocksOnDisc"], total);
  QCOMPARE(labels["LabelFreeBlocksOnDisc"], total);  // blank media
  // The speeds begin with a space and may have thousands separators; their values are left open,
  // as they differ by medium.
  QVERIFY(labels["LabelMaxWriteSpeed"].contains(QRegularExpression("^ [\\d,]+ KB/s$")));
  QVERIFY(labels["LabelDeviceMaxReadSpeed"].contains(QRegularExpression("^ [\\d,]+ KB/s$")));
  // The three groups add up to 31 check boxes, so one that is added or removed shows here.
  QCOMPARE(boxes.size(), 5 + 14 + 12);
  QVERIFY(boxes["CheckTestUnitReady"]);
  QCOMPARE(boxes["CheckErasable"], erasable);
  QCOMPARE(boxes["CheckWritable"], writable);
  // The recorder writes CDs and DVDs; it reads no HD DVD.
  QVERIFY(boxes["CheckDC_WRITE_CDR"]);
  QVERIFY(boxes["CheckDC_READ_DVDPLUSR"]);
  QVERIFY(!boxes["CheckDC_READ_HDDVDROM"]);
  QCOMPARE(boxes["CheckDC_UNDERRUNPROTECTION"], true);
}

void AppTest::aboutWindow() {
  Open("virtual:dvd+r");
  Click("sBitBtn1");
  auto* about = forms_.frmInfo;
  QVERIFY(about->isVisible());
  // It is not modal, so the click returns with the window open and no OnModal() handler is needed.
  QVERIFY(!about->isModal());
  QCOMPARE(about->windowTitle(), QString("Kelvane CD DVD Burner"));
  QCOMPARE(about->findChild<QLabel*>("lblVersion")->text(), QString("Version 0.1.0.0"));
  QCOMPARE(about->findChild<QLabel*>("Label4")->text(), QString(kelburn::kMakerSite));
  // The main window stays usable while it is open.
  QVERIFY(main_->isEnabled());
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  // A click on the picture closes it.
  QTest::mouseClick(about->findChild<QWidget*>("Image1"), Qt::LeftButton);
  QVERIFY(!about->isVisible());
  // Without a version of its own the label is empty.
  QApplication::setApplicationVersion("");
  about->show();
  QCOMPARE(about->findChild<QLabel*>("lblVersion")->text(), QString());
  about->close();
  // The version belongs to the whole application, so it is put back for the tests that follow.
  QApplication::setApplicationVersion("0.1.0.0");
}

namespace {

// Whether a copy of the program holds the one-copy lock of `instance`: the lock is an abstract
// socket, which the system lists without anyone having to take it.
bool InstanceHeld(const QString& instance) {
  QFile sockets("/proc/net/unix");
  if (!sockets.open(QIODevice::ReadOnly)) return false;
  // The kernel lists an abstract socket with "@" in place of its leading zero byte. The user's
  // number is part of the name, so different users do not block each other.
  QByteArray name = "@kelburn." + QByteArray::number(getuid()) + ".KelvaneDataBurner." + instance.toUtf8();
  // The space before the name makes the whole last column match, not just the end of a longer
  // name.
  for (const QByteArray& line : sockets.readAll().split('\n'))
    if (line.endsWith(" " + name)) return true;
  return false;
}

}  // namespace

// kelburn-cli records to the window's drive and is stopped in the middle of it
// (interrupt-on-progress.py holds it): the window refuses to record or erase the drive meanwhile,
// and records behind the other program's session once it has ended.
void AppTest::aDriveAnotherProgramRecordsIsRefused() {
  Open("virtual:dvd+r:WORK/dvd.img");
  QVERIFY(QDir(work_->path()).mkpath("long"));
  QFile sparse(Disc("long/long.bin"));
  // 4,000 MiB is 4,194,304,000 bytes, more than a 32-bit int holds, hence the `ll`. It still fits
  // the 4,482.63 MB of the medium.
  QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(4000ll << 20));  // long to record, quick to read
  sparse.close();
  WriteFile(Disc("mine.bin"), 100000, 14);
  QProcess cli;
  // The other program names the same backing file as the window's drive, so both work on one disc.
  cli.start("python3", {KELBURN_SOURCE_DIR "/tests/support/interrupt-on-progress.py", "--hold", "kelburn-cli burn: ", "300",
                        KELBURN_CLI, "burn", "-d", "virtual:dvd+r:" + Disc("dvd.img"), Disc("long")});
  // However the test ends, the stopped recording is let go on to its end.
  auto release = qScopeGuard([&] {
    // Closing the script's input is the signal to let go. The guard is declared after `cli` and so
    // runs before its destructor, which would kill the process; on the normal path the recording
    // has already ended and this changes nothing.
    cli.closeWriteChannel();
    cli.waitForFinished(60000);
  });
  // Waits until the script reports that the recording is stopped midway; before that the drive
  // might not be in use yet.
  QTRY_VERIFY_WITH_TIMEOUT(cli.canReadLine(), 60000);
  QCOMPARE(cli.readLine(), QByteArray("held\n"));
  main_->AddPath(Disc("mine.bin"));
  Click("btnBurn");
  // The whole log is this one line: the refusal comes before any line about writing.
  QCOMPARE(Log(), QString(">>> DRIVE IS IN USE BY ANOTHER PROGRAM."));
  Click("btnQuickErase");
  QVERIFY(Log().endsWith("\n>>> DRIVE IS IN USE BY ANOTHER PROGRAM."));
  QVERIFY(Find<QPushButton>("btnBurn")->isEnabled());
  cli.closeWriteChannel();
  QVERIFY(cli.waitForFinished(60000));
  QVERIFY2(cli.readAll().contains("Aborted by user"), "the other program's recording was stopped");
  Click("btnBurn");
  QTRY_VERIFY_WITH_TIMEOUT(Log().contains(" >>> WRITE DONE."), kRecordingMs);
  // The interrupted recording left the first session, and the window's own is the second.
  QCOMPARE(main_->Engine().SessionsOnDisc(), 2);
}

// The copies of this test have an instance of their own, so that a window the user has open
// changes nothing here.
void AppTest::secondInstanceEndsSilently() {
  // The process number keeps test runs that go on at the same time apart as well.
  QString instance = "test-" + QString::number(QCoreApplication::applicationPid());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The started copies show no window on the user's display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("KELBURN_DRIVES", "virtual:dvd+r");
  env.insert("KELBURN_INSTANCE", instance);
  QProcess first, second;
  first.setProcessEnvironment(env);
  second.setProcessEnvironment(env);
  first.start(KELBURN_PROGRAM, {});
  QVERIFY(first.waitForStarted());
  // A started process need not hold the lock yet. Without this wait the second copy might take it
  // and become the first.
  QTRY_VERIFY_WITH_TIMEOUT(InstanceHeld(instance), 60000);
  second.start(KELBURN_PROGRAM, {});
  QVERIFY(second.waitForFinished(60000));
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  // Finding the lock taken counts as a normal end, with code 0 and nothing on either stream.
  QCOMPARE(second.exitCode(), 0);
  QCOMPARE(second.readAllStandardOutput(), QByteArray());
  QCOMPARE(second.readAllStandardError(), QByteArray());
  QCOMPARE(first.state(), QProcess::Running);
  first.terminate();
  QVERIFY(first.waitForFinished(60000));
  // An abstract socket vanishes with the process that held it, so no leftover file can block the
  // next start.
  QVERIFY(!InstanceHeld(instance));
  // Once the first copy is gone the program starts again and takes the lock.
  QProcess third;
  third.setProcessEnvironment(env);
  third.start(KELBURN_PROGRAM, {});
  QVERIFY(third.waitForStarted());
  QTRY_VERIFY_WITH_TIMEOUT(InstanceHeld(instance), 60000);
  // It goes on running, unlike the second copy, which ended by itself.
  QCOMPARE(third.state(), QProcess::Running);
  third.terminate();
  QVERIFY(third.waitForFinished(60000));
}

// Supplies main() with a QApplication, which the windows need. The class is defined in this source
// file, so the moc output has to be included below it.
QTEST_MAIN(AppTest)
#include "AppTest.moc"
