// The registers of an interrupted caller as the entry code saved them on
// HandlerStack, and the code-segment slots the entries share with C++.
#ifndef KARVODOS_DOS_ENTRY_FRAME_H
#define KARVODOS_DOS_ENTRY_FRAME_H

#include "dos/far.h"

namespace kd {

struct EntryFrame {
  uint16_t gs, fs, es, ds;
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
  uint32_t eflags;
};
static_assert(sizeof(EntryFrame) == 44);

constexpr uint16_t kCarryFlag = 0x0001;

inline uint16_t CodeSegment() {
  uint16_t cs;
  asm("movw %%cs, %0" : "=r"(cs));
  return cs;
}
// A slot or handler of the code segment, as a far pointer.
template <class T>
FarPointer CodeAddress(T& symbol) {
  return FarPointer{uint16_t(reinterpret_cast<uintptr_t>(&symbol)), CodeSegment()};
}

inline void SetWord(uint32_t* reg, uint16_t value) { *reg = (*reg & 0xFFFF0000u) | value; }

}  // namespace kd

// Defined by entries.S in the code segment; only their addresses are used
// here, never their contents through DS.
extern "C" {
extern uint16_t gSlotDataSegment;
extern uint16_t gSlotCallerSs;
extern uint32_t gSlotCallerEsp;
extern uint32_t gSlotHandlerEsp;
extern uint32_t gSlotOldInt2F;
extern uint32_t gSlotOldInt2D;
extern uint8_t gSlotMultiplexNumber;
extern uint8_t gHookList;
void RedirectorEntry();
void AmisEntry();
int UnloadCall(unsigned number);
extern uint16_t gProgramPsp;
}

#endif
