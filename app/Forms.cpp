/*
 * Two separate start-up helpers: one ties the component's message queue to Qt's event loop, the
 * other creates the windows and links them together.
 */
#include "Forms.h"

#include <QSocketNotifier>

#include "Info.h"
#include "Infos.h"
#include "Main.h"
#include "Options.h"
#include "component/Component.h"

namespace kelburn {

void JoinCompletionChannel(QObject* parent) {
  int fd = kel::platform::MessageQueueDescriptor();
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, parent);
  notifier->setObjectName("completionChannel");
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { kel::platform::PumpMessages(); });
}

TForms CreateForms() {
  TForms forms{};
  forms.frmMain = new TfrmMain;
  forms.frmOptions = new TfrmOptions(forms.frmMain);
  forms.FrmInfos = new TFrmInfos(forms.frmMain);
  forms.frmInfo = new TfrmInfo(forms.frmMain);
  // The links are made last because the dialogs need the finished main window as their parent.
  forms.frmMain->SetDialogs(forms.frmOptions, forms.FrmInfos, forms.frmInfo);
  return forms;
}

}  // namespace kelburn
