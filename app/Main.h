// The main window: the compilation list, the drive and speed lists, the commands, the log and the
// progress of the running operation. Every drive and file-system operation goes through the one
// engine component the window owns; the component's completion events run on this thread.
#pragma once

#include <QComboBox>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "component/Component.h"

class QFileDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kelburn {

class TfrmOptions;
class TFrmInfos;
class TfrmInfo;
class TShellBrowser;

// The speed list, which is built anew each time it opens.
class TSpeedBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;
 signals:
  void dropDown();
};

// The compilation list: a drop target for file URLs, from the system's file manager and from the
// shell browser alike.
class TCompilationList : public QListWidget {
  Q_OBJECT
 public:
  using QListWidget::QListWidget;
 signals:
  void pathsDropped(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

class TfrmMain : public QMainWindow {
  Q_OBJECT
 public:
  TfrmMain();
  ~TfrmMain() override;

  // The secondary windows, created after this one.
  void SetDialogs(TfrmOptions* options, TFrmInfos* infos, TfrmInfo* info);
  kel::ROVERoderaZav& Engine() { return *qcdb; }
  int64_t EstimatedSizeBytes() const { return EstimatedSize; }

  // Adds a file or folder to the compilation list, as a drop does.
  void AddPath(const QString& path);
  // Waits `Milliseconds` while the window goes on handling its events.
  static void Delay(int Milliseconds);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildCommandBar(QWidget* bar);
  QWidget* BuildWorkArea();
  QWidget* BuildLogBand();
  QWidget* BuildStatusBar();
  QToolButton* IconButton(QWidget* parent, const char* name, const char* hint, int icon);
  QFileDialog* FileDialog(const char* name, const char* filter, bool save);

  void FormCreate();
  void filesDblClick(QListWidgetItem* item);
  void btnClearLayoutClick();
  void ClearAll1Click();
  void cbDrivesChange();
  void cbSpeedDropDown();
  void btnBurnClick();
  void btnBurnISOClick();
  void btnAbortBurnClick();
  void btnQuickEraseClick();
  void btnLoadClick();
  void btnEjectClick();
  void btnQuickInfoClick();
  void btnOtherOptionsClick();
  void sBitBtn1Click();
  void tmrWriteTimer();
  void tmrEraseTimer();
  void Timer1Timer();
  void qcdbAddFile(const char16_t* Path, kel::WIN32_FIND_DATAW& fd, bool& Skip);
  void qcdbWriteDone(bool WriteFailed);
  void qcdbEraseDone(bool EraseFailed);

  void ApplyOptions();
  void FillCompilation();
  void ApplySpeed();
  void ShowProgress();
  void UpdateControls(bool Enabled);
  void Burn();
  void Log(const QString& line);
  void ShowEstimatedSize();
  bool ImageFileSelected() const;
  // False, after saying so in the log, while another program records or erases the drive: its
  // answers then tell nothing of the medium.
  bool DriveFree();
  void StartedRun(const QString& line);

  // The component's owner stands in for the frame's component base, so that the component makes
  // its completion window and is destroyed with the window.
  kel::TComponent owner_{nullptr};
  kel::ROVERoderaZav* qcdb;
  int64_t EstimatedSize = 0;
  int32_t EraseStep = 2;

  TfrmOptions* frmOptions = nullptr;
  TFrmInfos* FrmInfos = nullptr;
  TfrmInfo* frmInfo = nullptr;

  QComboBox* cbDrives;
  TSpeedBox* cbSpeed;
  QToolButton *btnLoad, *btnEject, *btnQuickErase, *btnQuickInfo, *btnOtherOptions, *sBitBtn1;
  QPushButton *btnAbortBurn, *btnBurnISO, *btnBurn, *btnClearLayout;
  TCompilationList* files;
  TShellBrowser* shell;
  QPlainTextEdit* Memo1;
  QLabel* lMaxSpeed;
  QProgressBar* pbWriteSpeed;
  QLabel *lblStatus, *lblSize;
  QProgressBar *pb, *scs, *dbs;
  QFileDialog *SaveDialog1, *OpenDialog1;
  QTimer tmrWrite, tmrErase, Timer1;
};

}  // namespace kelburn
