// The DOS and BIOS services the program calls, one wrapper each.
#ifndef KARVODOS_DOS_DOS_CALLS_H
#define KARVODOS_DOS_DOS_CALLS_H

#include "dos/far.h"

namespace kd {

// int 21h
void DosWrite(const char* text, uint16_t length);  // AH=40h to standard output
[[noreturn]] void DosExit(uint8_t code);           // AH=4Ch
[[noreturn]] void DosStayResident(uint16_t paragraphs);  // AH=31h, AL=0
FarPointer DosListOfLists();                       // AH=52h
FarPointer DosSwappableDataArea();                 // AX=5D06h
uint16_t DosGetPsp();                              // AH=62h
void DosSetPsp(uint16_t psp);                      // AH=50h
uint16_t DosAllocate(uint16_t paragraphs);         // AH=48h: segment, 0 when refused
void DosFree(uint16_t segment);                    // AH=49h

// The text of the program's command tail (PSP:80h), NUL-terminated.
void CommandTail(uint16_t psp, char* out, uint16_t bytes);

// Disables interrupts and answers whether they were enabled.
bool InterruptsOff();
void InterruptsRestore(bool enabled);

}  // namespace kd

#endif
