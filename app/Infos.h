// The media-information dialog: what the selected drive and its medium can do, asked from the
// drive each time the dialog opens. It shows and sets nothing.
#pragma once

#include <QDialog>
#include <map>

class QCheckBox;
class QLabel;

namespace kel {
class ROVERoderaZav;
}

namespace kelburn {

class TFrmInfos : public QDialog {
  Q_OBJECT
 public:
  explicit TFrmInfos(QWidget* parent);
  // Asks the drive for every value shown.
  void Fill(kel::ROVERoderaZav& qcdb);

 private:
  QCheckBox* CheckTestUnitReady;
  QCheckBox* CheckErasable;
  QCheckBox* CheckWritable;
  QCheckBox* CheckDC_TEST_WRITE;
  QCheckBox* CheckDC_UNDERRUNPROTECTION;
  QLabel* LabelDiscIs;
  QLabel* LabelTotalBlocksOnDisc;
  QLabel* LabelFreeBlocksOnDisc;
  QLabel* LabelMaxWriteSpeed;
  QLabel* LabelReadSpeed;
  QLabel* LabelWriteSpeed;
  QLabel* LabelDeviceMaxReadSpeed;
  QLabel* LabelDeviceMaxWriteSpeed;
  // The boxes of the capability grid by capability number.
  std::map<uint8_t, QCheckBox*> capabilities_;
};

}  // namespace kelburn
