/*
 * Builds the settings dialog and carries its values to and from the engine component. The
 * constructor gives the controls their starting values, LoadFrom replaces most of them with the
 * component's properties, and ApplyTo writes the recording settings back. The eject choice and the
 * boot image take no part in ApplyTo; a caller asks for them through EjectAfterComplete,
 * BootImageOn and BootImagePath. No setting is cached in a member, so the getters answer with what
 * the controls hold at the moment of the call.
 */
#include "Options.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "Texts.h"
#include "component/Component.h"

namespace kelburn {

namespace {

// The parent owns the box, so nobody deletes it by hand; the object name is the key that findChild
// looks for.
QCheckBox* Check(QWidget* parent, const char* name, const char* caption, bool on) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  box->setChecked(on);
  return box;
}

QLineEdit* Field(QWidget* parent, const char* name, const char* text) {
  auto* field = new QLineEdit(text, parent);
  field->setObjectName(name);
  return field;
}

}  // namespace

TfrmOptions::TfrmOptions(QWidget* parent) : QDialog(parent) {
  setObjectName("frmOptions");
  setWindowTitle("Options");
  // Passing the flags explicitly replaces the default set, so the title and close button have to
  // be asked for by name. The fixed-size hint goes with setFixedSize at the end.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* group = new QGroupBox(this);
  group->setObjectName("GroupBox1");
  chkTestWrite = Check(group, "chkTestWrite", "Test Write", false);
  chkUDFBridge = Check(group, "chkUDFBridge", "UDF Bridge", false);
  chkFinalizeDisc = Check(group, "chkFinalizeDisc", "Finalize Disc", false);
  chkJolietFS = Check(group, "chkJolietFS", "Joliet File System", true);
  chkUnderrunProtection = Check(group, "chkUnderrunProtection", "Underrun Protection", true);
  sCheckEject = Check(group, "sCheckEject", "Eject after complete", true);
  auto* checks = new QVBoxLayout(group);
  for (QCheckBox* box : {chkTestWrite, chkUDFBridge, chkFinalizeDisc, chkJolietFS, chkUnderrunProtection, sCheckEject})
    checks->addWidget(box);

  edtVolumeID = Field(this, "edtVolumeID", "My Volume");
  edtCacheSize = Field(this, "edtCacheSize", "2");
  chkBootImage = Check(this, "chkBootImage", "Boot Image", false);
  edtBootImage = Field(this, "edtBootImage", "");
  // The path can't be typed: it changes only through LoadFrom, showEvent and the file dialog.
  edtBootImage->setReadOnly(true);
  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setText("...");
  connect(SpeedButton1, &QToolButton::clicked, this, &TfrmOptions::SpeedButton1Click);

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setOption(QFileDialog::HideNameFilterDetails);
  // DialogFilter turns this pair into "All Files (*.*) (*)". Hiding the filter details drops the
  // last bracket, which leaves "All Files (*.*)" for the user to read.
  OpenDialog1->setNameFilter(DialogFilter("All Files (*.*)|*.*"));
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);

  auto* right = new QGridLayout;
  auto* volumeLabel = new QLabel("Volume Label:", this);
  volumeLabel->setObjectName("Label1");
  auto* cacheLabel = new QLabel("Cache Size (MB):", this);
  cacheLabel->setObjectName("Label2");
  right->addWidget(volumeLabel, 0, 0, 1, 2);
  right->addWidget(edtVolumeID, 1, 0, 1, 2);
  right->addWidget(cacheLabel, 2, 0, 1, 2);
  right->addWidget(edtCacheSize, 3, 0, 1, 2);
  right->addWidget(chkBootImage, 4, 0, 1, 2);
  right->addWidget(edtBootImage, 5, 0);
  right->addWidget(SpeedButton1, 5, 1);
  // Row 6 holds no widget and takes the spare height, which keeps the rows above it together at
  // the top.
  right->setRowStretch(6, 1);

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(group, 2);
  layout->addLayout(right, 3);
  setFixedSize(420, 196);
}

// The eject box has no counterpart here and keeps its state.
void TfrmOptions::LoadFrom(kel::ROVERoderaZav& qcdb) {
  chkTestWrite->setChecked(qcdb.TestWrite());
  chkUDFBridge->setChecked(qcdb.UDFBridge());
  chkFinalizeDisc->setChecked(qcdb.FinalizeDisc());
  chkJolietFS->setChecked(qcdb.JolietFileSystem());
  chkUnderrunProtection->setChecked(qcdb.BurnProof());
  edtVolumeID->setText(QString::fromStdU16String(qcdb.VolumeIDW()));
  edtCacheSize->setText(QString::number(qcdb.CacheSize()));
  edtBootImage->setText(QString::fromLocal8Bit(qcdb.BootImage()));
  // A stored path ticks the box, while an empty one leaves the tick as it was.
  if (!edtBootImage->text().isEmpty()) chkBootImage->setChecked(true);
}

void TfrmOptions::ApplyTo(kel::ROVERoderaZav& qcdb) const {
  qcdb.SetTestWrite(chkTestWrite->isChecked());
  qcdb.SetUDFBridge(chkUDFBridge->isChecked());
  qcdb.SetFinalizeDisc(chkFinalizeDisc->isChecked());
  qcdb.SetJolietFileSystem(chkJolietFS->isChecked());
  qcdb.SetBurnProof(chkUnderrunProtection->isChecked());
  qcdb.SetVolumeIDW(edtVolumeID->text().toStdU16String());
  // ToIntDef trims blanks, so " 8 " gives 8; an empty field or "abc" gives 2, the value the field
  // starts with.
  qcdb.SetCacheSize(uint32_t(ToIntDef(edtCacheSize->text(), 2)));
}

bool TfrmOptions::JolietOn() const { return chkJolietFS->isChecked(); }
bool TfrmOptions::EjectAfterComplete() const { return sCheckEject->isChecked(); }
bool TfrmOptions::BootImageOn() const { return chkBootImage->isChecked(); }
QString TfrmOptions::BootImagePath() const { return edtBootImage->text(); }

// The application object must exist before this is called, because the folder comes from it.
// Whether the file is there is not checked.
QString TfrmOptions::DefaultBootImage() {
  return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + "/DosBootimage.IMA");
}

// Each showing puts the default path back over one picked earlier or set by LoadFrom. The tick box
// is left alone, so a path in the field does not mean that the boot image is on.
void TfrmOptions::showEvent(QShowEvent* event) {
  edtBootImage->setText(DefaultBootImage());
  QDialog::showEvent(event);
}

// Starts at the current path; cancelling leaves that path in place.
void TfrmOptions::SpeedButton1Click() {
  OpenDialog1->selectFile(edtBootImage->text());
  if (OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty())
    edtBootImage->setText(QDir::toNativeSeparators(OpenDialog1->selectedFiles().first()));
}

}  // namespace kelburn
