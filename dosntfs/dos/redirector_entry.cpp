// The C++ half of RedirectorEntry: DOS's far structures are copied into
// near buffers for the core's handlers and the answers copied back.
#include "core/dos_layout.h"
#include "core/redirector.h"
#include "core/results.h"
#include "dos/entry_frame.h"
#include "dos/resident.h"
#include "dos/resident_constants.h"

namespace kd {

namespace {

constexpr uint16_t kDecrementSftReference = 0x1208;
constexpr uint16_t kCallerFlags = 4;  // above IP and CS of the int

uint8_t gSda[sda::kBytes];
FarPointer gSftFar;
FarPointer gReadTarget;

bool UsesSft(uint8_t function) {
  return function == kCloseFile || function == kReadFile || function == kOpenFile ||
         function == kSeekFromEnd || function == kExtendedOpen;
}

bool UsesFindBlock(uint8_t function) { return function == kFindFirst || function == kFindNext; }

uint16_t DecrementSftReference(uint8_t* sft) {
  NearToFar(gSftFar, sft, sft::kBytes);
  uint16_t ax = kDecrementSftReference;
  uint16_t segment = gSftFar.segment;
  uint32_t di = gSftFar.offset;
  asm volatile("pushw %%es\n\tpushl %%ebp\n\tmovw %w1, %%es\n\tint $0x2F\n\tpopl %%ebp\n\tpopw %%es"
               : "+a"(ax), "+d"(segment), "+D"(di) : : "ebx", "ecx", "esi", "memory", "cc");
  FarToNear(sft, gSftFar, sft::kBytes);
  return ax;
}

void StoreRead(RedirectorRequest*, uint32_t offset, const uint8_t* bytes, uint32_t n) {
  NearToFar(FarAt(gReadTarget, uint16_t(offset)), bytes, uint16_t(n));
}

// The callback and the arguments are read from memory, never from the
// stack the arguments are pushed on.
FarPointer gCompanionTarget;
uint16_t gCompanionArgs[8];

// CompanionNotify: a far call with the C calling convention (arguments
// pushed last first, removed by the caller); the companion runs on
// HandlerStack and keeps SI, DI, BP and DS as C code does.
void NotifyCompanion(const CompanionNames* names, uint16_t flag) {
  gCompanionTarget = CompanionCallback;
  uint16_t ds = DataSegment();
  bool hasLong = names->longLength != 0;
  uint16_t args[8] = {hasLong ? uint16_t(uintptr_t(names->longName)) : uint16_t(0), hasLong ? ds : uint16_t(0),
                      names->longLength, uint16_t(uintptr_t(names->shortFcb)), ds, names->shortLength,
                      CompanionWord, flag};
  CopyBytes(gCompanionArgs, args, sizeof args);
  asm volatile(
      "pushw %%es\n\t"
      "pushw 14+%[args]\n\tpushw 12+%[args]\n\tpushw 10+%[args]\n\tpushw 8+%[args]\n\t"
      "pushw 6+%[args]\n\tpushw 4+%[args]\n\tpushw 2+%[args]\n\tpushw %[args]\n\t"
      "lcallw *%[target]\n\t"
      "addw $16, %%sp\n\tpopw %%es"
      :
      : [args] "m"(gCompanionArgs), [target] "m"(gCompanionTarget)
      : "eax", "ebx", "ecx", "edx", "memory", "cc");
}

// The companion handshake answered from the resident copy: the companion
// loaded second makes the link.
void AnswerHandshake(EntryFrame* f) {
  CompanionCallback = FarPointer{uint16_t(f->ebx), uint16_t(f->edx)};
  CompanionWord = uint16_t(f->esi);
  CompanionPresent = 1;
  SetWord(&f->ecx, KARVODOS_HANDSHAKE_ANSWER);
}

void SetCallerCarry(bool carry) {
  FarPointer flags{uint16_t(FarRead16(CodeAddress(gSlotCallerEsp)) + kCallerFlags),
                   FarRead16(CodeAddress(gSlotCallerSs))};
  uint16_t value = FarRead16(flags);
  FarWrite16(flags, carry ? uint16_t(value | kCarryFlag) : uint16_t(value & ~kCarryFlag));
}

}  // namespace

}  // namespace kd

// Answers an int 2Fh AH=11h call: 0 when answered (the frame holds the
// registers to return), 1 when the previous handler has to take it with
// the registers as received.
extern "C" int RedirectorCall(kd::EntryFrame* f) {
  using namespace kd;
  gDosServices = DosServices{DecrementSftReference, StoreRead, CompanionPresent ? NotifyCompanion : nullptr};
  uint8_t function = uint8_t(f->eax);
  RedirectorRegs regs{uint16_t(f->eax), uint16_t(f->ebx), uint16_t(f->ecx),
                      uint16_t(f->edx), uint16_t(f->esi), uint16_t(f->edi)};
  uint8_t sft[sft::kBytes];
  uint8_t cdsEntry[cds::kEntryBytes];
  uint8_t findBlock[find::kBytes];
  FarPointer esdi{uint16_t(f->edi), f->es};
  FarToNear(gSda, SwappableDataArea, sda::kBytes);
  FarPointer dta = FarReadPointer(FarAt(SwappableDataArea, uint16_t(sda::kDta)));
  gSftFar = esdi;
  gReadTarget = dta;
  if (UsesSft(function)) FarToNear(sft, esdi, sft::kBytes);
  if (function == kDiskSpace) FarToNear(cdsEntry, esdi, cds::kEntryBytes);
  if (UsesFindBlock(function)) FarToNear(findBlock, dta, find::kBytes);
  RedirectorRequest rq{function, regs, gSda, sft, cdsEntry, findBlock};
  int r = HandleRedirector(&rq);
  if (r == kPassOn) return 1;
  if (UsesSft(function)) NearToFar(esdi, sft, sft::kBytes);
  if (UsesFindBlock(function)) NearToFar(dta, findBlock, find::kBytes);
  if (function == kFindFirst)
    NearToFar(FarAt(SwappableDataArea, uint16_t(sda::kFirstName)), gSda + sda::kFirstName, sda::kFirstNameBytes);
  SetWord(&f->eax, r == kOk ? rq.regs.ax : uint16_t(r));
  SetWord(&f->ebx, rq.regs.bx);
  SetWord(&f->ecx, rq.regs.cx);
  SetWord(&f->edx, rq.regs.dx);
  SetWord(&f->esi, rq.regs.si);
  SetWord(&f->edi, rq.regs.di);
  if (function == kInstallationCheck && regs.cx == KARVODOS_HANDSHAKE_REQUEST) AnswerHandshake(f);
  SetCallerCarry(r != kOk);
  return 0;
}
