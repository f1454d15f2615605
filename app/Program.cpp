// kelburn: the desktop recorder. One copy runs at a time; a second one ends at once, silently.
#include <QApplication>
#include <QIcon>

#include "Forms.h"
#include "Info.h"
#include "Main.h"
#include "component/Component.h"

int main(int argc, char** argv) {
  kel::platform::NamedMutex instance("KelvaneDataBurner");
  if (!instance.Held()) return 0;
  QApplication app(argc, argv);
  QApplication::setApplicationName("kelburn");
  QApplication::setApplicationVersion(KELBURN_VERSION);
  QApplication::setWindowIcon(kelburn::ProgramIcon());
  kelburn::JoinCompletionChannel(&app);
  kelburn::TForms forms = kelburn::CreateForms();
  forms.frmMain->show();
  return app.exec();
}
