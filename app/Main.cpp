/*
 * Runs the main window: the user fills a list with paths, picks a drive or the image-file entry,
 * and burns, builds an image or erases. The list only stores paths; btnBurnClick turns them into
 * the component's compilation each time, then applies the options and starts the run. A started
 * run locks the controls and polls progress by timer until the component's completion event
 * unlocks them. The component, the widgets and the timers are shared by all handlers on the one
 * GUI thread. SetDialogs must have been called before the user can act, since the handlers work
 * through those windows.
 */
#include "Main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

#include "Info.h"
#include "Infos.h"
#include "Options.h"
#include "ShellBrowser.h"
#include "Texts.h"

namespace kelburn {

namespace {

// FormCreate adds this entry after the devices, and ImageFileSelected recognises it by that last
// position, not by its text.
constexpr char kImageFileEntry[] = "ISOFile: Don't Burn, Save as ISO Image ...";
constexpr int kNameLimit = 60;
// KB/s for one speed multiple, used to turn a rate into "8x" and back: 8 times 1385 is 11080 KB/s.
constexpr double kCDFactor = 176.46, kDVDFactor = 1385, kBDFactor = 4495.5;

// The size of the file at `path`; -1 when there is none.
int64_t PathFileSize(const QString& path) {
  QFileInfo info(path);
  return info.exists() && !info.isDir() ? info.size() : -1;
}

// The size of a file, or the sizes of every file below a folder; 0 when nothing is there.
int64_t FolderSize(const QString& path) {
  QFileInfo info(path);
  if (!info.exists()) return 0;
  if (!info.isDir()) return info.size();
  int64_t total = 0;
  // Hidden and system files count too. Linked folders are not entered, because the iterator is not
  // told to follow links, so a link back to a parent cannot make the walk endless.
  QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    total += it.fileInfo().size();
  }
  return total;
}

// QFileInfo gives an empty fileName() for a path that ends in a separator, and FillCompilation
// names the disc folder by it. "/home/x/" becomes "/home/x"; a path of one character, such as "/",
// is kept.
QString WithoutTrailingSeparator(QString path) {
  if (path.size() > 1 && (path.endsWith('\\') || path.endsWith('/'))) path.chop(1);
  return path;
}

// The text of a drive list entry: the device name without its address and its closing blank.
QString DriveText(const std::string& deviceName) {
  // For example "1:0:0,DVD-RW " gives "DVD-RW": everything up to the comma goes, then the last
  // character. Without a comma the first six characters are dropped instead.
  QString name = QString::fromLocal8Bit(deviceName);
  qsizetype comma = name.indexOf(',');
  // The address is "h:t:l," (six characters for one-digit numbers); adapters of 10 and more make
  // it longer, and the comma still ends it.
  name = name.mid(comma >= 0 ? comma + 1 : 6);
  if (!name.isEmpty()) name.chop(1);
  return name;
}

// Medium numbers 4 to 12 take the DVD factor and 13 to 19 the BD factor; every other value, 0
// included, falls back to the CD factor.
double ListFactor(kel::TMedium m) {
  if (m >= 4 && m <= 12) return kDVDFactor;
  if (m >= 13 && m <= 19) return kBDFactor;
  return kCDFactor;
}

// A width of 0 leaves the bar's width to its layout. The range of 0 to 100 is only a start;
// ShowProgress sets its own maximums.
QProgressBar* Bar(QWidget* parent, const char* name, int width) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setTextVisible(false);
  bar->setRange(0, 100);
  bar->setValue(0);
  if (width) bar->setFixedWidth(width);
  return bar;
}

QPushButton* TextButton(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  if (hint) button->setToolTip(hint);
  return button;
}

}  // namespace

// The signal goes out before the base class opens the list, so the connected cbSpeedDropDown has
// rebuilt the entries by the time they are shown.
void TSpeedBox::showPopup() {
  emit dropDown();
  QComboBox::showPopup();
}

namespace {
// One local file among the URLs is enough to accept the drag; dropEvent then leaves out the
// others, such as web links.
bool HasFiles(const QMimeData* data) {
  if (!data->hasUrls()) return false;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) return true;
  return false;
}
}  // namespace

void TCompilationList::dragEnterEvent(QDragEnterEvent* event) {
  if (HasFiles(event->mimeData())) event->acceptProposedAction();
}

// Acceptance is needed here as well as on entry: the base list view judges each move by the
// formats its model can take and would refuse the files again.
void TCompilationList::dragMoveEvent(QDragMoveEvent* event) {
  if (HasFiles(event->mimeData())) event->acceptProposedAction();
}

void TCompilationList::dropEvent(QDropEvent* event) {
  if (!HasFiles(event->mimeData())) return;
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths << QDir::toNativeSeparators(url.toLocalFile());
  event->acceptProposedAction();
  // The list adds no items itself. The window receives the paths and passes each to AddPath, so
  // that the size estimate grows together with the list.
  emit pathsDropped(paths);
}

// ---- The window -----------------------------------------------------------------------------------------

TfrmMain::TfrmMain() : qcdb(new kel::ROVERoderaZav(&owner_)), tmrWrite(this), tmrErase(this), Timer1(this) {
  setObjectName("frmMain");
  setWindowTitle("Kelvane CD/DVD Burner ");
  // Closing deletes the window, so it must live on the heap, and code that waits in Delay has to
  // check that the window still exists afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  QFont font = QFontDatabase::families().contains("Tahoma") ? QFont("Tahoma", 8)
                                                             : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  setFont(font);

  // The component's stored settings.
  qcdb->SetReplaceFile(true);
  qcdb->SetVolumeID("My Volume");
  qcdb->SetCacheSize(64);
  qcdb->SetUDFBridge(false);
  // The handlers are set before FormCreate starts the component. The lambdas hold a bare this,
  // which is sound because the component belongs to owner_, a member of this window.
  qcdb->SetOnAddFile([this](kel::TObject*, const char16_t* Path, kel::WIN32_FIND_DATAW& fd, bool& Skip) {
    qcdbAddFile(Path, fd, Skip);
  });
  qcdb->SetOnWriteDone([this](kel::TObject*, uint8_t, bool failed) { qcdbWriteDone(failed); });
  qcdb->SetOnEraseDone([this](kel::TObject*, uint8_t, bool failed) { qcdbEraseDone(failed); });

  auto* central = new QWidget(this);
  central->setObjectName("sPanel1");
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(central);
  bar->setObjectName("pnlCommands");
  BuildCommandBar(bar);
  layout->addWidget(bar);
  auto* divider = new QSplitter(Qt::Vertical, central);
  divider->setObjectName("sSplitter2");
  divider->setChildrenCollapsible(false);
  divider->addWidget(BuildWorkArea());
  divider->addWidget(BuildLogBand());
  divider->setStretchFactor(0, 1);
  divider->setStretchFactor(1, 0);
  // The window's 553 pixels less the command bar (53), the status bar (20) and the log band (61)
  // leave 419 for the work area. The stretch factors then give further height to the work area
  // alone.
  divider->setSizes({553 - 53 - 20 - 61, 61});
  layout->addWidget(divider, 1);
  layout->addWidget(BuildStatusBar());
  setCentralWidget(central);

  tmrWrite.setInterval(50);
  tmrErase.setInterval(200);
  Timer1.setInterval(1000);
  tmrWrite.setObjectName("tmrWrite");
  tmrErase.setObjectName("tmrErase");
  Timer1.setObjectName("Timer1");
  connect(&tmrWrite, &QTimer::timeout, this, &TfrmMain::tmrWriteTimer);
  connect(&tmrErase, &QTimer::timeout, this, &TfrmMain::tmrEraseTimer);
  connect(&Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);

  resize(907, 553);
  move(screen()->availableGeometry().center() - rect().center());
  // Comes last because it fills the drive and speed lists and sets the Burn button, all of which
  // the build methods above must have created.
  FormCreate();
}

TfrmMain::~TfrmMain() {
  // No tick may reach the component while the window is taken apart. The members go in reverse
  // order of declaration, so the timers are gone before owner_ takes the component with it.
  tmrWrite.stop();
  tmrErase.stop();
  Timer1.stop();
}

QToolButton* TfrmMain::IconButton(QWidget* parent, const char* name, const char* hint, int icon) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setToolTip(hint);
  button->setIcon(style()->standardIcon(QStyle::StandardPixmap(icon)));
  button->setIconSize(QSize(24, 24));
  button->setAutoRaise(true);
  button->setFixedSize(34, 34);
  return button;
}

void TfrmMain::BuildCommandBar(QWidget* bar) {
  bar->setFixedHeight(53);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(6, 4, 6, 4);
  row->setSpacing(4);
  auto* driveLabel = new QLabel("Drive : ", bar);
  driveLabel->setObjectName("Label1");
  cbDrives = new QComboBox(bar);
  cbDrives->setObjectName("cbDrives");
  cbDrives->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cbDrives->setMinimumContentsLength(14);
  cbSpeed = new TSpeedBox(bar);
  cbSpeed->setObjectName("cbSpeed");
  cbSpeed->setMinimumContentsLength(9);
  cbSpeed->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  btnLoad = IconButton(bar, "btnLoad", "Load Tray", QStyle::SP_ArrowDown);
  btnEject = IconButton(bar, "btnEject", "Eject Media", QStyle::SP_ArrowUp);
  btnQuickErase = IconButton(bar, "btnQuickErase", "Erase Disc", QStyle::SP_TrashIcon);
  btnQuickInfo = IconButton(bar, "btnQuickInfo", "Media Infos", QStyle::SP_MessageBoxInformation);
  btnOtherOptions = IconButton(bar, "btnOtherOptions", "Options", QStyle::SP_FileDialogDetailedView);
  sBitBtn1 = IconButton(bar, "sBitBtn1", "About this program", QStyle::SP_MessageBoxQuestion);
  btnAbortBurn = TextButton(bar, "btnAbortBurn", "Abort", nullptr);
  QFont bold = btnAbortBurn->font();
  bold.setBold(true);
  btnAbortBurn->setFont(bold);
  btnAbortBurn->setStyleSheet("color: #c00000;");
  // Hidden until StartedRun shows it; qcdbWriteDone hides it again.
  btnAbortBurn->hide();
  btnBurnISO = TextButton(bar, "btnBurnISO", "Burn ISO", "Allows you to burn ISO files to disc");
  btnBurn = TextButton(bar, "btnBurn", "Burn", "Burn Disc");
  btnBurn->setFont(bold);
  for (QPushButton* b : {btnAbortBurn, btnBurnISO, btnBurn}) b->setMinimumSize(72, 32);

  row->addWidget(driveLabel);
  row->addWidget(cbDrives, 3);
  row->addWidget(cbSpeed, 1);
  row->addSpacing(6);
  for (QToolButton* b : {btnLoad, btnEject, btnQuickErase, btnQuickInfo, btnOtherOptions, sBitBtn1}) row->addWidget(b);
  row->addStretch(1);
  row->addWidget(btnAbortBurn);
  row->addWidget(btnBurnISO);
  row->addWidget(btnBurn);

  // activated is emitted for the user's choices only, so filling the list and setting its index in
  // FormCreate does not run cbDrivesChange.
  connect(cbDrives, &QComboBox::activated, this, &TfrmMain::cbDrivesChange);
  connect(cbSpeed, &TSpeedBox::dropDown, this, &TfrmMain::cbSpeedDropDown);
  connect(btnLoad, &QToolButton::clicked, this, &TfrmMain::btnLoadClick);
  connect(btnEject, &QToolButton::clicked, this, &TfrmMain::btnEjectClick);
  connect(btnQuickErase, &QToolButton::clicked, this, &TfrmMain::btnQuickEraseClick);
  connect(btnQuickInfo, &QToolButton::clicked, this, &TfrmMain::btnQuickInfoClick);
  connect(btnOtherOptions, &QToolButton::clicked, this, &TfrmMain::btnOtherOptionsClick);
  connect(sBitBtn1, &QToolButton::clicked, this, &TfrmMain::sBitBtn1Click);
  connect(btnAbortBurn, &QPushButton::clicked, this, &TfrmMain::btnAbortBurnClick);
  connect(btnBurnISO, &QPushButton::clicked, this, &TfrmMain::btnBurnISOClick);
  connect(btnBurn, &QPushButton::clicked, this, &TfrmMain::btnBurnClick);
}

QWidget* TfrmMain::BuildWorkArea() {
  auto* area = new QSplitter(Qt::Horizontal);
  area->setObjectName("sSplitter1");
  area->setChildrenCollapsible(false);
  auto* left = new QWidget(area);
  left->setObjectName("pnlCompilation");
  auto* leftLayout = new QVBoxLayout(left);
  leftLayout->setContentsMargins(4, 4, 2, 2);
  leftLayout->setSpacing(3);
  auto* head = new QHBoxLayout;
  auto* caption = new QLabel("Drag and drop files here:", left);
  caption->setObjectName("Label2");
  btnClearLayout = TextButton(left, "btnClearLayout", "Clear All", "Clear Compilation");
  head->addWidget(caption);
  head->addStretch(1);
  head->addWidget(btnClearLayout);
  leftLayout->addLayout(head);
  files = new TCompilationList(left);
  files->setObjectName("files");
  files->setAcceptDrops(true);
  files->setDropIndicatorShown(false);
  files->setDragDropMode(QAbstractItemView::DropOnly);
  leftLayout->addWidget(files, 1);
  shell = new TShellBrowser(area);
  area->addWidget(left);
  area->addWidget(shell);
  area->setStretchFactor(0, 0);
  area->setStretchFactor(1, 1);
  area->setSizes({337, 907 - 337});

  connect(files, &TCompilationList::pathsDropped, this, [this](const QStringList& paths) {
    for (const QString& path : paths) AddPath(path);
  });
  connect(files, &QListWidget::itemDoubleClicked, this, &TfrmMain::filesDblClick);
  connect(btnClearLayout, &QPushButton::clicked, this, &TfrmMain::btnClearLayoutClick);
  return area;
}

QWidget* TfrmMain::BuildLogBand() {
  auto* band = new QWidget;
  band->setObjectName("pnlLog");
  band->setMinimumHeight(40);
  auto* row = new QHBoxLayout(band);
  row->setContentsMargins(2, 2, 2, 2);
  row->setSpacing(2);
  Memo1 = new QPlainTextEdit(band);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setAcceptDrops(false);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* menu = new QMenu(Memo1);
  menu->setObjectName("PopupMenu1");
  auto* clearAll = new QAction("Clear All", this);
  clearAll->setObjectName("ClearAll1");
  clearAll->setShortcut(QKeySequence(Qt::Key_F8));
  clearAll->setShortcutContext(Qt::WindowShortcut);
  menu->addAction(clearAll);
  // Besides the menu, the window itself gets the action, so that F8 clears the log while the menu
  // is closed.
  addAction(clearAll);
  connect(clearAll, &QAction::triggered, this, &TfrmMain::ClearAll1Click);
  connect(Memo1, &QPlainTextEdit::customContextMenuRequested, this,
          [this, menu](const QPoint& at) { menu->popup(Memo1->mapToGlobal(at)); });
  row->addWidget(Memo1, 1);

  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  lMaxSpeed = new QLabel("5125 KB/s", band);
  lMaxSpeed->setObjectName("lMaxSpeed");
  lMaxSpeed->setAlignment(Qt::AlignCenter);
  pbWriteSpeed = Bar(band, "pbWriteSpeed", 0);
  pbWriteSpeed->setOrientation(Qt::Vertical);
  pbWriteSpeed->setRange(0, 5125);
  column->addWidget(lMaxSpeed);
  column->addWidget(pbWriteSpeed, 1, Qt::AlignHCenter);
  row->addLayout(column);
  return band;
}

QWidget* TfrmMain::BuildStatusBar() {
  auto* status = new QWidget;
  status->setObjectName("sStatusBar1");
  status->setFixedHeight(20);
  auto* row = new QHBoxLayout(status);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(6);
  lblStatus = new QLabel("IDLE : ", status);
  lblStatus->setObjectName("lblStatus");
  lblStatus->setMinimumWidth(140);
  pb = Bar(status, "pb", 140);
  lblSize = new QLabel(status);
  lblSize->setObjectName("lblSize");
  lblSize->setAlignment(Qt::AlignCenter);
  scs = Bar(status, "scs", 96);
  scs->setToolTip("Cache");
  dbs = Bar(status, "dbs", 60);
  dbs->setToolTip("Drive buffer");
  row->addWidget(lblStatus);
  row->addWidget(pb);
  row->addWidget(lblSize, 1);
  row->addWidget(scs);
  row->addWidget(dbs);
  return status;
}

// Saving allows a name that does not exist yet, while opening takes one existing file. The dialogs
// are children of the window, made once and used again for each run.
QFileDialog* TfrmMain::FileDialog(const char* name, const char* filter, bool save) {
  auto* dialog = new QFileDialog(this);
  dialog->setObjectName(name);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::HideNameFilterDetails);
  dialog->setNameFilter(DialogFilter(filter));
  dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  return dialog;
}

void TfrmMain::SetDialogs(TfrmOptions* options, TFrmInfos* infos, TfrmInfo* info) {
  frmOptions = options;
  FrmInfos = infos;
  frmInfo = info;
}

// ---- Creation and the drive list -------------------------------------------------------------------------

void TfrmMain::FormCreate() {
  // Both dialogs and the lists are set up once, before any handler can use them.
  SaveDialog1 = FileDialog("SaveDialog1", "Iso  Files ( *.iso )|*.iso", true);
  SaveDialog1->setDefaultSuffix("iso");
  OpenDialog1 = FileDialog("OpenDialog1", "ISO9660 Image Files (*.iso)|*.ISO|All Files (*.*)|*.*", false);
  EstimatedSize = 0;
  cbSpeed->addItem("Max");
  cbSpeed->setCurrentIndex(0);
  qcdb->InitializeASPI(false, "", "");
  // Devices are added in the component's own order, so a list index is also the device number
  // given to SelectDevice. With two drives, 0 and 1 are devices and 2 is the image entry. Sorting
  // the list or inserting an entry would break this.
  for (int i = 0; i < qcdb->DeviceCount(); ++i) cbDrives->addItem(DriveText(qcdb->GetDeviceName(uint8_t(i))));
  cbDrives->addItem(kImageFileEntry);
  cbDrives->setCurrentIndex(0);
  qcdb->SetVolumeID("My Volume");
  qcdb->SelectDevice(uint8_t(cbDrives->currentIndex()));
  btnBurn->setEnabled(qcdb->DeviceIsBurner());
}

bool TfrmMain::ImageFileSelected() const { return cbDrives->currentIndex() == cbDrives->count() - 1; }

bool TfrmMain::DriveFree() {
  if (!qcdb->DriveInUse()) return true;
  Log(">>> DRIVE IS IN USE BY ANOTHER PROGRAM.");
  return false;
}

void TfrmMain::cbDrivesChange() {
  // The image entry has no device behind it, so the component keeps the drive selected before.
  // Burning an image file to disc needs a real drive, whereas building one needs no burner.
  if (ImageFileSelected()) {
    btnBurnISO->setEnabled(false);
    btnBurn->setEnabled(true);
    return;
  }
  btnBurnISO->setEnabled(true);
  qcdb->SelectDevice(uint8_t(cbDrives->currentIndex()));
  btnBurn->setEnabled(qcdb->DeviceIsBurner());
}

// ---- The compilation list -----------------------------------------------------------------------------------

void TfrmMain::ShowEstimatedSize() {
  // EstimatedSize is in bytes: 734003200 comes out as 700 MB.
  lblSize->setText("Total Estimated Size: " + Grouped(double(EstimatedSize) / 1024 / 1024, 2) + " MB");
}

void TfrmMain::AddPath(const QString& path) {
  QFileInfo info(path);
  // A file that vanished before it was sized adds nothing (not the -1 of "not found").
  EstimatedSize += info.isDir() ? FolderSize(path) : std::max<int64_t>(PathFileSize(path), 0);
  ShowEstimatedSize();
  // The item's text is the only record of the path; FillCompilation and filesDblClick read it
  // back. The same path added twice is listed and counted twice.
  files->addItem(WithoutTrailingSeparator(path));
}

void TfrmMain::filesDblClick(QListWidgetItem* item) {
  if (!item) return;
  QString path = item->text();
  QFileInfo info(path);
  if (info.isDir())
    EstimatedSize -= FolderSize(path);
  else if (info.exists())
    EstimatedSize -= PathFileSize(path);
  ShowEstimatedSize();
  // Deleting an item also takes it out of its list widget, so no separate removal is needed. The
  // text was copied before this point.
  delete item;
}

void TfrmMain::btnClearLayoutClick() {
  files->clear();
  EstimatedSize = 0;
  lblSize->setText(" ");
}

void TfrmMain::ClearAll1Click() { Memo1->clear(); }

void TfrmMain::Log(const QString& line) {
  Memo1->appendPlainText(line);
  Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

// ---- Speeds and options -----------------------------------------------------------------------------------

void TfrmMain::cbSpeedDropDown() {
  // The choice is remembered by position, not by text, because the list is cleared and built anew.
  // If the new list is shorter than that position, "Max" is selected.
  int previous = cbSpeed->currentIndex();
  cbSpeed->clear();
  cbSpeed->addItem("Max");
  double factor = ListFactor(qcdb->DiscIs());
  // The highest multiple to try: 22160 KB/s with the factor 1385 gives 16.
  int n = int(std::nearbyint(qcdb->MaxWriteSpeed() / factor));
  for (int k = n; k >= 1; --k) {
    // Each multiple is really set on the device, and WriteSpeed then tells what it took. If 16x
    // and 12x both end at 11080 KB/s, both give the same "8x" text and findText keeps only the
    // first.
    qcdb->SetDeviceSpeed(0, uint16_t(std::nearbyint(k * factor)));
    uint16_t w = qcdb->WriteSpeed();
    QString item = QString::number(int(std::nearbyint(w / factor))) + "x" + " (" + Grouped(w, 0) + " KB/s)";
    if (cbSpeed->findText(item) < 0) cbSpeed->addItem(item);
  }
  cbSpeed->setCurrentIndex(previous >= 0 && previous < cbSpeed->count() ? previous : 0);
}

void TfrmMain::ApplySpeed() {
  QString item = cbSpeed->currentText();
  // Takes the digits before the "x", so an entry starting with "8x" gives 8. "Max", or text that
  // is no number, gives 0.
  int multiple = item == "Max" ? 0 : ToIntDef(item.left(item.indexOf('x')), 0);
  double factor = qcdb->DiscIs() < 4 ? kCDFactor : kDVDFactor;
  auto v = uint16_t(std::nearbyint(multiple * factor));
  // Opening the speed list leaves the device at the last multiple tried there, so Burn and the
  // erase call this before they start.
  qcdb->SetDeviceSpeed(v, v);
}

void TfrmMain::ApplyOptions() { frmOptions->ApplyTo(*qcdb); }

void TfrmMain::btnOtherOptionsClick() {
  // The dialog first takes over the component's present settings. Its result is not looked at:
  // what it holds on closing goes to the component.
  frmOptions->LoadFrom(*qcdb);
  frmOptions->exec();
  frmOptions->ApplyTo(*qcdb);
}

void TfrmMain::btnQuickInfoClick() {
  // The values must be filled in first, as exec returns only when the dialog closes.
  FrmInfos->Fill(*qcdb);
  FrmInfos->exec();
}

void TfrmMain::sBitBtn1Click() {
  // Shown without blocking the main window, so it may already be open behind others; raise and
  // activateWindow then bring it to the front.
  frmInfo->show();
  frmInfo->raise();
  frmInfo->activateWindow();
}

// ---- Building the compilation and recording ------------------------------------------------------------------

void TfrmMain::FillCompilation() {
  // Whether a path is a folder or a file is asked again here, since it may have changed after the
  // drop. A path that no longer exists is passed over without a log line.
  for (int i = 0; i < files->count(); ++i) {
    QString path = files->item(i)->text();
    QFileInfo info(path);
    if (info.isDir()) {
      // The add-file handler may have shortened the folder's name: the contents go into the
      // folder under the name it was given.
      kel::pDirEntry folder = qcdb->CreateDirW(u"\\", info.fileName().toStdU16String());
      // A string must not be built from a null pointer, so a missing folder or name gives just the
      // backslash. When CreateDirW gave no folder, the test below stops before InsertDirW and logs
      // the path.
      std::u16string name = u"\\" + std::u16string(folder && folder->LongName ? folder->LongName : u"");
      if (!folder ||
          !qcdb->InsertDirW(name, QDir::toNativeSeparators(path).toStdU16String(), u"*.*", true, false))
        Log("Failed or Skipped at ... " + path);
    } else if (info.exists()) {
      qcdb->InsertFileW(u"\\", QDir::toNativeSeparators(path).toStdU16String());
    }
  }
}

void TfrmMain::qcdbAddFile(const char16_t* Path, kel::WIN32_FIND_DATAW& fd, bool& Skip) {
  // Asks the options window directly, so the answer is right even though btnBurnClick fills the
  // compilation before it applies the options.
  if (!frmOptions->JolietOn()) return;
  QString name = QString::fromUtf16(fd.cFileName);
  // A name of exactly 60 characters stays as it is. One of 80 ending in ".mp3" is cut to its first
  // 60 plus ".mp3", 64 in all. Skip is left alone, so nothing is refused here.
  if (name.size() <= kNameLimit) return;
  QString shortened = name.left(kNameLimit);
  if (Path) {
    // The extension of the source file's own name; a dot in a folder above it is no extension.
    QString source = QFileInfo(QString::fromUtf16(Path)).fileName();
    qsizetype dot = source.lastIndexOf('.');
    if (dot >= 0) shortened += source.mid(dot);
  }
  // One place is kept for the closing zero. Clearing the whole field before the copy supplies that
  // zero and leaves no rest of the longer name behind.
  std::u16string text = shortened.left(int(std::size(fd.cFileName)) - 1).toStdU16String();
  std::fill(std::begin(fd.cFileName), std::end(fd.cFileName), u'\0');
  std::copy(text.begin(), text.end(), fd.cFileName);
}

void TfrmMain::btnBurnClick() {
  // The compilation is rebuilt from the list on each click; without this, entries of an earlier
  // burn would still be there.
  qcdb->ClearAll();
  qcdb->SetReplaceFile(true);
  FillCompilation();
  ApplyOptions();
  Burn();
}

// Called only once the component has accepted the job. Completion events arrive through this
// thread's event loop, so qcdbWriteDone cannot run before the controls are locked and the timer is
// going.
void TfrmMain::StartedRun(const QString& line) {
  tmrWrite.start();
  UpdateControls(false);
  Log(TimeStamp() + line);
  btnAbortBurn->show();
}

void TfrmMain::Burn() {
  // The image path skips the drive checks and the speed, as no disc is touched. Cancelling the
  // dialog returns before anything has started or been locked.
  if (ImageFileSelected()) {
    if (SaveDialog1->exec() != QDialog::Accepted || SaveDialog1->selectedFiles().isEmpty()) return;
    QString target = QDir::toNativeSeparators(SaveDialog1->selectedFiles().first());
    qcdb->Prepare();
    if (qcdb->BuildISOImageW(target.toStdU16String()))
      StartedRun(" >>> BUILDING ISO FILE ...");
    else
      Log(">>> BUILDING ISO FAILED. Error: " + QString::fromStdU16String(qcdb->ErrorStringW()));
    return;
  }
  if (!DriveFree()) return;
  ApplySpeed();
  if (frmOptions->BootImageOn()) qcdb->SetBootImage(frmOptions->BootImagePath().toLocal8Bit().toStdString());
  uint16_t speed = qcdb->WriteSpeed();
  lMaxSpeed->setText(QString::number(speed) + " kB/s");
  // At least 1, because a progress bar with the range 0 to 0 turns into a busy indicator.
  pbWriteSpeed->setMaximum(std::max<int>(speed, 1));
  // Must come before ImageSize is read, which the space check below compares with the medium in
  // blocks. An image of exactly the free size passes.
  qcdb->Prepare();
  if (qcdb->ImageSize() > qcdb->FreeBlocksOnDisc()) {
    Log(TimeStamp() + " >>> Data exceeds the size of the media ... Aborting... ");
    // Delay runs the event loop, in which the user may close and so delete this window; the guard
    // turns null then and the log is not touched.
    QPointer<TfrmMain> alive(this);
    Delay(250);
    if (alive) Log(">>> Ready ");
    return;
  }
  if (qcdb->Burn())
    StartedRun(" >>> WRITING DISC ... ");
  else
    Log(">>> WRITE FAILED. Error: " + QString::fromStdU16String(qcdb->ErrorStringW()));
}

void TfrmMain::btnBurnISOClick() {
  if (ImageFileSelected()) {
    QMessageBox::information(this, windowTitle(), "Please select another drive");
    return;
  }
  // The drive is checked before the user is asked for a file. The chosen image is written as it
  // is, so no compilation is filled.
  if (!DriveFree()) return;
  if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty()) return;
  QString image = QDir::toNativeSeparators(OpenDialog1->selectedFiles().first());
  ApplyOptions();
  if (qcdb->BurnISOImageW(image.toStdU16String()))
    StartedRun(" >>> WRITING ISO IMAGE TO DISC ... ");
  else
    Log(">>> WRITE ISO IMAGE START FAILED. Error: " + QString::fromStdU16String(qcdb->ErrorStringW()));
}

// Only makes the request. Unlocking the controls and hiding this button are left to qcdbWriteDone.
void TfrmMain::btnAbortBurnClick() { qcdb->AbortOperation(); }

// ---- Progress and completion --------------------------------------------------------------------------------

void TfrmMain::ShowProgress() {
  // The figures change only while writing or closing the track; the status text is renewed in
  // every state. qcdbWriteDone calls this once more to show the final state.
  uint16_t status = qcdb->ComponentStatus();
  if (status == kel::stWriting || status == kel::stClosingTrack) {
    uint32_t total = qcdb->ImageSize(), done = qcdb->BlocksWritten();
    // The measured rate of the last second: the 16-bit figure saturates on fast drives.
    double kbs = double(qcdb->WriteRate().current) / 1024;
    pb->setMaximum(int(total));
    // QProgressBar ignores a value outside its range, so an overshoot is cut to the maximum here
    // and on the bars below; otherwise the bar would stay at its old value.
    pb->setValue(int(std::min(done, total)));
    // Blocks are 2048 bytes: with 179200 of 358400 written the label reads 350 of 700 MB and
    // 50.00%.
    auto mb = [](uint32_t blocks) { return Grouped(blocks * 2048.0 / 1024 / 1024, 2); };
    if (done == 0) {
      lblSize->setText(mb(done) + "/" + mb(total) + " MB");
    } else {
      double share = total ? double(done) / total * 100 : 0;
      lblSize->setText(mb(done) + "/" + mb(total) + " MB (" + QString::number(share, 'f', 2) + "%) @ " +
                       QString::number(kbs, 'f', 2) + " KB/s");
    }
    pbWriteSpeed->setValue(int(std::min<double>(kbs, pbWriteSpeed->maximum())));
    // CacheSize is in MB and the bar counts bytes: 64 becomes 67108864. From 2048 MB on the
    // product no longer fits the bar's int and is held at INT32_MAX.
    scs->setMaximum(int(std::min<uint64_t>(uint64_t(qcdb->CacheSize()) * 1048576u, INT32_MAX)));
    scs->setValue(int(std::min<uint64_t>(qcdb->CachePosition(), uint64_t(scs->maximum()))));
    dbs->setMaximum(int(std::max<uint32_t>(qcdb->DeviceBufferSize(), 1)));
    dbs->setValue(int(std::min(qcdb->DeviceBufferPosition(), uint32_t(dbs->maximum()))));
  }
  lblStatus->setText(StatusText(status));
}

void TfrmMain::tmrWriteTimer() { ShowProgress(); }

void TfrmMain::qcdbWriteDone(bool WriteFailed) {
  pb->setValue(0);
  btnAbortBurn->hide();
  if (WriteFailed)
    Log(TimeStamp() + " >>> WRITE DONE WITH ERROR (" + QString::fromStdU16String(qcdb->ErrorStringW()) + ").");
  else
    Log(TimeStamp() + " >>> WRITE DONE.");
  UpdateControls(true);
  ShowProgress();
  tmrWrite.stop();
  Timer1.start();
  // Cleared after the last ShowProgress, which may set the rate again.
  pbWriteSpeed->setValue(0);
}

void TfrmMain::Timer1Timer() {
  // Stopped at once so that it fires a single time per run. With the one-second interval and the
  // wait below, the medium comes out about three seconds after completion, whether the write
  // succeeded or not.
  Timer1.stop();
  if (frmOptions->EjectAfterComplete() && !ImageFileSelected()) {
    // The window may be closed while it waits.
    QPointer<TfrmMain> alive(this);
    Delay(2000);
    if (alive) qcdb->EjectMedium(true);
  }
}

// Other handlers may run during the wait, so callers must check their state afterwards. Being
// static, it touches no member and can return even after the window is gone.
void TfrmMain::Delay(int Milliseconds) {
  QDeadlineTimer deadline(Milliseconds);
  while (!deadline.hasExpired()) {
    QEventLoop wait;
    // A coarse timer may fire slightly early; the deadline decides, and the loop waits again for
    // whatever time remains.
    QTimer::singleShot(int(deadline.remainingTime()), &wait, &QEventLoop::quit);
    wait.exec();
  }
}

void TfrmMain::btnQuickEraseClick() {
  if (!DriveFree()) return;
  if (!qcdb->TestUnitReady()) {
    Log(">>> DRIVE NOT READY.");
    return;
  }
  if (!qcdb->Erasable()) {
    Log(">>> DISC IS NOT ERASABLE.");
    return;
  }
  UpdateControls(false);
  ApplySpeed();
  // An earlier write left the maximum at its block count, while tmrEraseTimer counts from 0 to
  // 100.
  pb->setMaximum(100);
  Log(">>> ERASING DISC ...");
  // Another program may have taken the drive since it was asked.
  if (!qcdb->EraseDisc(true)) {
    Log(">>> ERASE FAILED. Error: " + QString::fromStdU16String(qcdb->ErrorStringW()));
    // No completion event follows a start that failed, so the controls locked above are released
    // here.
    UpdateControls(true);
    return;
  }
  tmrErase.start();
}

void TfrmMain::tmrEraseTimer() {
  // The bar swings to and fro and measures nothing. EraseStep begins at 2, so the first climb
  // takes 50 ticks of 200 ms, ten seconds; later passes move by 1. A -1 left from an earlier erase
  // is held at 0 by the clamp and turned to 1 in the same tick.
  pb->setValue(std::clamp(pb->value() + EraseStep, 0, 100));
  if (pb->value() == 100) EraseStep = -1;
  if (pb->value() == 0) EraseStep = 1;
  lblStatus->setText(StatusText(qcdb->ComponentStatus()));
}

void TfrmMain::qcdbEraseDone(bool EraseFailed) {
  tmrErase.stop();
  pb->setValue(0);
  Log(EraseFailed ? ">>> ERASE DONE WITH ERROR." : ">>> ERASE DONE.");
  UpdateControls(true);
  lblStatus->setText("IDLE");
}

void TfrmMain::btnLoadClick() { qcdb->LoadMedium(true); }

void TfrmMain::btnEjectClick() {
  // The flush comes before the tray opens, while the medium is still in the drive.
  qcdb->FlushCache();
  qcdb->EjectMedium(true);
}

void TfrmMain::UpdateControls(bool Enabled) {
  // btnAbortBurn is not in this list, so a running job can still be stopped while the rest is
  // locked.
  for (QWidget* w : std::initializer_list<QWidget*>{cbDrives, cbSpeed, btnLoad, btnEject, btnQuickErase, sBitBtn1,
                                                    btnQuickInfo, btnOtherOptions, btnBurnISO, btnBurn, files})
    w->setEnabled(Enabled);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // A recording or erase still running is stopped; the component waits for its threads when it
  // goes, so the medium is closed before the program ends.
  if (tmrWrite.isActive() || tmrErase.isActive()) qcdb->AbortOperation();
  QMainWindow::closeEvent(event);
}

}  // namespace kelburn
