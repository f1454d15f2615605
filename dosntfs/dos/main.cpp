// karvodos [-u]: installs the resident NTFS driver, or unloads it.
#include "core/platform.h"
#include "dos/bios_disk.h"
#include "dos/dos_calls.h"
#include "dos/entry_frame.h"
#include "dos/resident.h"
#include "dos/usb.h"

namespace kd {

namespace {

// DOS's console wants CR LF; the driver's texts end lines with LF alone.
void WriteConsole(const char* text) {
  const char* run = text;
  for (const char* p = text;; ++p) {
    if (*p && *p != '\n') continue;
    if (p > run) DosWrite(run, uint16_t(p - run));
    if (!*p) return;
    DosWrite("\r\n", 2);
    run = p + 1;
  }
}

bool AsksForUnload(char* tail) {
  for (char* p = tail; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    char* word = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (p - word == 2 && word[0] == '-' && word[1] == 'u') return true;
  }
  return false;
}

}  // namespace

}  // namespace kd

extern "C" [[noreturn]] void KarvodosMain() {
  using namespace kd;
  gPlatform = Platform{ProbeBiosDisk, ReadBiosSectors, UsbReadBlock, WriteConsole};
  char tail[128];
  CommandTail(gProgramPsp, tail, sizeof tail);
  if (AsksForUnload(tail)) UnloadDriver();
  InstallDriver();
}
