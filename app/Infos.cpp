/*
 * Builds a fixed panel of boxes and labels once and refreshes it from the drive on request. While
 * the constructor lays out the grid from kRows it also records each box in capabilities_ under its
 * capability number. Fill can then walk that map and ask the drive about each number without
 * knowing the layout. A new medium therefore needs only a new row in the table.
 */
#include "Infos.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Texts.h"
#include "component/Component.h"

namespace kelburn {

namespace {

// A check box that only shows its state.
QCheckBox* Shown(QWidget* parent, const QString& name, const QString& caption) {
  // The box ignores mouse and keyboard instead of being disabled, so it is not greyed out and its
  // state stays easy to read.
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  box->setAttribute(Qt::WA_TransparentForMouseEvents);
  box->setFocusPolicy(Qt::NoFocus);
  return box;
}

// Only write is tested for 0 when the grid is built, so each row needs a real read number.
struct MediumRow {
  const char* caption;
  const char* name;  // the box names are CheckDC_READ_<name> and CheckDC_WRITE_<name>
  uint8_t read, write;  // capability numbers; 0 for none
};

// The order here is the order on screen, not that of the numbers. Each number must be unique and
// differ from 41 and 42: a repeated one would replace the earlier box in capabilities_, and Fill
// would no longer update that box.
constexpr MediumRow kRows[] = {
    {"CDR ", "CDR", 1, 21},           {"CDRW", "CDRW", 2, 22},
    {"DVD RAM", "DVDRAM", 3, 23},     {"DVDR", "DVDR", 4, 24},
    {"DVDRW", "DVDRW", 5, 25},        {"DVD+R", "DVDPLUSR", 6, 26},
    {"DVD+R DL", "DVDPLUSRDL", 8, 28}, {"DVD+ RW", "DVDPLUSRW", 7, 27},
    {"HD DVD ROM", "HDDVDROM", 9, 0}, {"HD DVD R", "HDDVDR", 10, 29},
    {"HD DVD RAM", "HDDVDRAM", 11, 30}, {"BD ROM", "BDROM", 12, 0},
    {"BDR", "BDR", 13, 31},           {"BDRE", "BDRE", 14, 32},
};

constexpr uint8_t kTestWrite = 41, kUnderrunProtection = 42;

// A block is 2048 bytes, so 512 of them make one MB: 358400 blocks give 700 MB. Dividing by a
// double keeps the decimals.
QString Megabytes(uint32_t blocks) { return Grouped(blocks / 512.0, 2) + " MB"; }
QString Speed(uint16_t kbs) { return " " + Grouped(kbs, 0) + " KB/s"; }

}  // namespace

TFrmInfos::TFrmInfos(QWidget* parent) : QDialog(parent) {
  setObjectName("FrmInfos");
  setWindowTitle("Infos");
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* state = new QGroupBox(this);
  state->setObjectName("sPanel1");
  CheckTestUnitReady = Shown(state, "CheckTestUnitReady", "Device is ready and media is present");
  CheckErasable = Shown(state, "CheckErasable", "DISC Erasable");
  CheckWritable = Shown(state, "CheckWritable", "DISC Writable");
  CheckDC_TEST_WRITE = Shown(state, "CheckDC_TEST_WRITE", "Test Write");
  CheckDC_UNDERRUNPROTECTION = Shown(state, "CheckDC_UNDERRUNPROTECTION", "UNDERRUN PROTECTION");
  auto* stateLayout = new QVBoxLayout(state);
  for (QCheckBox* box : {CheckTestUnitReady, CheckErasable, CheckWritable, CheckDC_TEST_WRITE, CheckDC_UNDERRUNPROTECTION})
    stateLayout->addWidget(box);

  auto* values = new QGroupBox(this);
  values->setObjectName("sPanel2");
  auto* valuesLayout = new QGridLayout(values);
  valuesLayout->setVerticalSpacing(3);
  struct Pair {
    const char* caption;
    const char* name;
    QLabel** label;
  };
  // Each entry holds the address of a label member, so the loop below both creates the label and
  // stores it where Fill finds it.
  const Pair pairs[] = {
      {"Disc in drive:", "LabelDiscIs", &LabelDiscIs},
      {"Total Size:", "LabelTotalBlocksOnDisc", &LabelTotalBlocksOnDisc},
      {"Free size:", "LabelFreeBlocksOnDisc", &LabelFreeBlocksOnDisc},
      {"Max write speed:", "LabelMaxWriteSpeed", &LabelMaxWriteSpeed},
      {"Read speed:", "LabelReadSpeed", &LabelReadSpeed},
      {"Write speed:", "LabelWriteSpeed", &LabelWriteSpeed},
      {"Device Max Read Speed:", "LabelDeviceMaxReadSpeed", &LabelDeviceMaxReadSpeed},
      {"Device Max Write Speed:", "LabelDeviceMaxWriteSpeed", &LabelDeviceMaxWriteSpeed},
  };
  int row = 0;
  for (const Pair& p : pairs) {
    valuesLayout->addWidget(new QLabel(p.caption, values), row, 0);
    *p.label = new QLabel(values);
    (*p.label)->setObjectName(p.name);
    valuesLayout->addWidget(*p.label, row++, 1);
  }
  valuesLayout->setColumnStretch(1, 1);

  auto* grid = new QGroupBox(this);
  grid->setObjectName("sPanel3");
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setVerticalSpacing(1);
  gridLayout->addWidget(new QLabel("Read", grid), 0, 1);
  gridLayout->addWidget(new QLabel("Write", grid), 0, 2);
  // Row 0 holds the two headings, so the media start at 1.
  row = 1;
  for (const MediumRow& r : kRows) {
    gridLayout->addWidget(new QLabel(r.caption, grid), row, 0);
    QCheckBox* read = Shown(grid, QString("CheckDC_READ_") + r.name, "");
    capabilities_[r.read] = read;
    gridLayout->addWidget(read, row, 1);
    if (r.write) {
      QCheckBox* write = Shown(grid, QString("CheckDC_WRITE_") + r.name, "");
      capabilities_[r.write] = write;
      gridLayout->addWidget(write, row, 2);
    }
    ++row;
  }
  // The empty row after the last medium takes the spare height and keeps the rows above close
  // together.
  gridLayout->setRowStretch(row, 1);
  // These two boxes sit in the state panel but are registered like the grid's, so Fill can reach
  // them by number.
  capabilities_[kTestWrite] = CheckDC_TEST_WRITE;
  capabilities_[kUnderrunProtection] = CheckDC_UNDERRUNPROTECTION;

  auto* left = new QVBoxLayout;
  left->addWidget(state);
  left->addWidget(values, 1);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 3);
  layout->addWidget(grid, 2);
  setFixedSize(608, 353);
}

void TFrmInfos::Fill(kel::ROVERoderaZav& qcdb) {
  // The answer does not decide whether the rest is asked: with no medium ready, the remaining
  // values are still requested and show whatever the component returns.
  CheckTestUnitReady->setChecked(qcdb.TestUnitReady());
  LabelDiscIs->setText(MediumText(qcdb.DiscIs()));
  CheckErasable->setChecked(qcdb.Erasable());
  CheckWritable->setChecked(qcdb.Writable());
  LabelTotalBlocksOnDisc->setText(Megabytes(qcdb.TotalBlocksOnDisc()));
  LabelFreeBlocksOnDisc->setText(Megabytes(qcdb.FreeBlocksOnDisc()));
  LabelMaxWriteSpeed->setText(Speed(qcdb.MaxWriteSpeed()));
  LabelReadSpeed->setText(Speed(qcdb.ReadSpeed()));
  LabelWriteSpeed->setText(Speed(qcdb.WriteSpeed()));
  LabelDeviceMaxReadSpeed->setText(Speed(qcdb.DeviceMaxReadSpeed()));
  LabelDeviceMaxWriteSpeed->setText(Speed(qcdb.DeviceMaxWriteSpeed()));
  // Test write and underrun protection first, then the grid in capability order.
  for (uint8_t id : {kTestWrite, kUnderrunProtection}) capabilities_[id]->setChecked(qcdb.DeviceCan(id));
  for (auto& [id, box] : capabilities_)
    if (id != kTestWrite && id != kUnderrunProtection) box->setChecked(qcdb.DeviceCan(id));
}

}  // namespace kelburn
