/*
 * Wraps DOS services in inline assembly, each function loading the registers its call expects and
 * turning the answer into a plain value or far pointer. Where ES or DS is changed, it is saved and
 * restored at once, because compiled code relies on both naming the driver's data segment.
 */
#include "dos/dos_calls.h"

namespace kd {

void DosWrite(const char* text, uint16_t length) {
  uint16_t ax = 0x4000;
  asm volatile("int $0x21" : "+a"(ax) : "b"(uint16_t(1)), "c"(length), "d"(uint16_t(uintptr_t(text)))
               : "memory", "cc");
}

void DosExit(uint8_t code) {
  asm volatile("int $0x21" : : "a"(uint16_t(0x4C00 | code)));
  __builtin_unreachable();
}

void DosStayResident(uint16_t paragraphs) {
  asm volatile("int $0x21" : : "a"(uint16_t(0x3100)), "d"(paragraphs));
  __builtin_unreachable();
}

FarPointer DosListOfLists() {
  uint16_t bx, es;
  asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %1\n\tpopw %%es"
               : "=b"(bx), "=r"(es) : "a"(uint16_t(0x5200)) : "cc");
  return FarPointer{bx, es};
}

FarPointer DosSwappableDataArea() {
  uint16_t si, ds;
  // DS has to reach AX before the pop brings back the driver's own DS.
  asm volatile("pushw %%ds\n\tint $0x21\n\tmovw %%ds, %%ax\n\tpopw %%ds"
               : "=a"(ds), "=S"(si) : "a"(uint16_t(0x5D06)) : "cx", "dx", "cc", "memory");
  return FarPointer{si, ds};
}

uint16_t DosGetPsp() {
  uint16_t bx;
  asm volatile("int $0x21" : "=b"(bx) : "a"(uint16_t(0x6200)) : "cc");
  return bx;
}

void DosSetPsp(uint16_t psp) {
  asm volatile("int $0x21" : : "a"(uint16_t(0x5000)), "b"(psp) : "cc", "memory");
}

uint16_t DosAllocate(uint16_t paragraphs) {
  uint16_t ax = 0x4800;
  bool failed;
  // BX is an in-out operand because a refused request overwrites it with the size of the largest
  // free block.
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed), "+b"(paragraphs) : : "memory");
  return failed ? 0 : ax;
}

void DosFree(uint16_t segment) {
  asm volatile("pushw %%es\n\tmovw %w1, %%es\n\tint $0x21\n\tpopw %%es"
               : : "a"(uint16_t(0x4900)), "r"(segment) : "memory", "cc");
}

void CommandTail(uint16_t psp, char* out, uint16_t bytes) {
  FarPointer tail{0x80, psp};
  uint16_t length = FarRead8(tail);
  if (length > 126) length = 126;
  // Leaves room for the NUL, so bytes must be at least 1; with bytes = 16 at most 15 characters
  // are copied.
  if (length > bytes - 1) length = uint16_t(bytes - 1);
  FarToNear(out, FarAt(tail, 1), length);
  out[length] = 0;
}

bool InterruptsOff() {
  uint32_t flags;
  asm volatile("pushfl\n\tpopl %0\n\tcli" : "=r"(flags) : : "memory");
  return (flags & 0x200) != 0;
}

// Pairs may nest: an inner InterruptsOff answers false, so its restore leaves interrupts disabled.
void InterruptsRestore(bool enabled) {
  if (enabled) asm volatile("sti" : : : "memory");
}

}  // namespace kd
