// kelburn: the desktop recorder. One copy runs at a time; a second one ends at once, silently.
#include <QApplication>
#include <QIcon>
#include <cstdlib>
#include <string>

#include "Forms.h"
#include "Info.h"
#include "Main.h"
#include "component/Component.h"

namespace {

// A copy started with KELBURN_INSTANCE set shares the one-copy rule only with copies of the same
// name, so that a separate copy (a test's) runs beside the user's own.
std::string InstanceName() {
  const char* own = std::getenv("KELBURN_INSTANCE");
  return own && *own ? std::string("KelvaneDataBurner.") + own : std::string("KelvaneDataBurner");
}

}  // namespace

int main(int argc, char** argv) {
  kel::platform::NamedMutex instance(InstanceName());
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
