// Start-up: the completion channel joined to Qt's event loop and the four windows in their order.
#pragma once

class QObject;

namespace kelburn {

class TfrmMain;
class TfrmOptions;
class TFrmInfos;
class TfrmInfo;

struct TForms {
  TfrmMain* frmMain;
  TfrmOptions* frmOptions;
  TFrmInfos* FrmInfos;
  TfrmInfo* frmInfo;
};

// Delivers the component's completion messages on this thread whenever Qt's loop runs: the queue's
// wake-up descriptor is watched where the system has one; Windows' own message loop serves the
// component's message window.
void JoinCompletionChannel(QObject* parent);
// Main window, options, media information, about; the dialogs belong to the main window.
TForms CreateForms();

}  // namespace kelburn
