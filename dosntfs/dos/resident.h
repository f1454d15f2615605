// Start-up, residency and unload of the driver.
#ifndef KARVODOS_DOS_RESIDENT_H
#define KARVODOS_DOS_RESIDENT_H

#include "dos/far.h"

namespace kd {

extern FarPointer ListOfLists;
extern FarPointer SwappableDataArea;
extern uint16_t CompanionPresent;
extern FarPointer CompanionCallback;
extern uint16_t CompanionWord;
extern uint8_t UnloadLock;

// Never return: they end the program, resident or not, with its exit code.
[[noreturn]] void InstallDriver();
[[noreturn]] void UnloadDriver();

}  // namespace kd

#endif
