// The options dialog: the recording settings the main window copies into the component. Its
// controls are the only store of the settings; closing the dialog counts as accepting them.
#pragma once

#include <QDialog>

class QCheckBox;
class QFileDialog;
class QLineEdit;
class QToolButton;

namespace kel {
class ROVERoderaZav;
}

namespace kelburn {

class TfrmOptions : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmOptions(QWidget* parent);

  // Puts the component's settings into the controls.
  void LoadFrom(kel::ROVERoderaZav& qcdb);
  // Copies the controls into the component (the boot image excepted).
  void ApplyTo(kel::ROVERoderaZav& qcdb) const;

  bool JolietOn() const;
  bool EjectAfterComplete() const;
  bool BootImageOn() const;
  QString BootImagePath() const;
  // The boot image offered when the dialog opens: "DosBootimage.IMA" in the program's folder.
  static QString DefaultBootImage();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void SpeedButton1Click();

  QLineEdit* edtVolumeID;
  QLineEdit* edtCacheSize;
  QCheckBox* chkTestWrite;
  QCheckBox* chkUDFBridge;
  QCheckBox* chkFinalizeDisc;
  QCheckBox* chkJolietFS;
  QCheckBox* chkUnderrunProtection;
  QCheckBox* sCheckEject;
  QCheckBox* chkBootImage;
  QLineEdit* edtBootImage;
  QToolButton* SpeedButton1;
  QFileDialog* OpenDialog1;
};

}  // namespace kelburn
