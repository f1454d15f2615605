/*
 * Takes the driver from program start to residency and out again. Installation looks for an
 * earlier copy, gathers DOS's tables, finds volumes on BIOS and USB disks, and hooks int 2Fh and
 * int 2Dh only when there is something to serve. Unloading involves two copies: the newly started
 * one finds the resident one by its AMIS signature and calls it, and UnloadResident then undoes
 * the hooks and drive entries from inside. The old vectors and the handler stack pointer live in
 * code-segment slots, which are written through far pointers.
 */
#include "dos/resident.h"

#include "core/dos_layout.h"
#include "core/drive_letters.h"
#include "core/driver_state.h"
#include "core/partitions.h"
#include "core/platform.h"
#include "core/usb_events.h"
#include "core/volume_list.h"
#include "dos/dos_calls.h"
#include "dos/entry_frame.h"
#include "dos/resident_constants.h"
#include "dos/usb.h"

extern "C" const char SignatureText[8] = "VEDAREV";
// End of the zero-initialised data: HandlerStack grows down towards it.
extern "C" uint8_t __bss_end[];

namespace kd {

FarPointer ListOfLists;
FarPointer SwappableDataArea;
uint16_t CompanionPresent;
FarPointer CompanionCallback;
uint16_t CompanionWord;
uint8_t UnloadLock;

namespace {

constexpr uint8_t kAmisInterrupt = 0x2D;
constexpr uint8_t kMultiplexInterrupt = 0x2F;
constexpr uint16_t kPspTerminateAddress = 0x0A;
constexpr uint16_t kPspParent = 0x16;
constexpr uint8_t kStackPattern = 0xA5;
constexpr uint32_t kStackSlack = 64;

FarPointer gCdsArray;

void ReadFarCds(uint32_t index, uint8_t* entry) {
  FarToNear(entry, FarAt(gCdsArray, uint16_t(index * cds::kEntryBytes)), cds::kEntryBytes);
}
void WriteFarCds(uint32_t index, const uint8_t* entry) {
  NearToFar(FarAt(gCdsArray, uint16_t(index * cds::kEntryBytes)), entry, cds::kEntryBytes);
}

struct AmisAnswer {
  uint8_t al;
  FarPointer signature;  // DX:DI
};

// AH carries the multiplex number and AL function 00h. AL comes back as 0 for a free number and
// FFh for one in use, with DX:DI pointing to the owner's signature.
AmisAnswer AmisInstallationCheck(uint8_t number) {
  uint16_t ax = uint16_t(number << 8), dx = 0, di = 0;
  asm volatile("pushl %%ebp\n\tint $0x2D\n\tpopl %%ebp"
               : "+a"(ax), "+d"(dx), "+D"(di) : : "ebx", "ecx", "esi", "memory", "cc");
  return AmisAnswer{uint8_t(ax), FarPointer{di, dx}};
}

bool IsOurSignature(FarPointer text) {
  // All eight bytes count, the closing NUL included, so a longer text with the same beginning does
  // not match.
  for (uint16_t i = 0; i < sizeof SignatureText; ++i)
    if (FarRead8(FarAt(text, i)) != uint8_t(SignatureText[i])) return false;
  return true;
}

// The multiplex number of a resident copy, or 0.
uint8_t FindResidentCopy() {
  // The search stops at 1, which leaves 0 free to mean that no copy answered.
  for (unsigned n = 255; n >= 1; --n) {
    AmisAnswer a = AmisInstallationCheck(uint8_t(n));
    if (a.al == 0xFF && IsOurSignature(a.signature)) return uint8_t(n);
  }
  return 0;
}

uint8_t FreeMultiplexNumber() {
  for (unsigned n = 1; n <= 255; ++n)
    if (AmisInstallationCheck(uint8_t(n)).al == 0) return uint8_t(n);
  return 0;
}

// Has to run before this copy hooks int 2Fh, so that the answer can only come from a companion
// already resident. Without one CX does not hold the answer value and the companion fields stay as
// they were. AnswerHandshake covers the opposite load order.
void CompanionHandshake() {
  uint16_t ax = 0x1100, bx = 0, cx = KARVODOS_HANDSHAKE_REQUEST, dx = 0, si = 0;
  asm volatile("pushl %%ebp\n\tint $0x2F\n\tpopl %%ebp"
               : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si) : : "edi", "memory", "cc");
  if (cx != KARVODOS_HANDSHAKE_ANSWER) return;
  CompanionCallback = FarPointer{bx, dx};
  CompanionWord = si;
  CompanionPresent = 1;
}

FarPointer VectorAddress(uint8_t number) { return FarPointer{uint16_t(number * 4), 0}; }

// Vectors are written directly with interrupts off, so no interrupt ever
// sees half a vector.
void WriteVector(uint8_t number, FarPointer handler) {
  bool enabled = InterruptsOff();
  FarWritePointer(VectorAddress(number), handler);
  InterruptsRestore(enabled);
}

bool SamePointer(FarPointer a, FarPointer b) { return a.offset == b.offset && a.segment == b.segment; }

void WriteSlotPointer(uint32_t& slot, FarPointer value) { FarWritePointer(CodeAddress(slot), value); }

// The part of the stack installation did not reach gets a pattern, so the
// deepest use by the handlers can be read from memory later.
__attribute__((noinline)) void MarkStack() {
  uint32_t esp;
  asm volatile("movl %%esp, %0" : "=r"(esp));
  uint8_t* low = __bss_end;
  // The slack keeps the fill away from the stack that the FillBytes call itself uses just below
  // ESP.
  uint8_t* high = reinterpret_cast<uint8_t*>(uintptr_t(esp - kStackSlack));
  if (high > low) FillBytes(low, kStackPattern, uint32_t(high - low));
}

uint16_t ResidentParagraphs() {
  // Counts from the PSP to the top of the 64 KB data segment, where the stack lies, plus 16
  // paragraphs to spare. With the PSP at 1000h and DS = 1200h, bytes is 11FFEh, and 11FFh + 10h
  // gives 120Fh paragraphs.
  uint32_t bytes = (uint32_t(DataSegment()) << 4) + 0xFFFE - (uint32_t(gProgramPsp) << 4);
  return uint16_t((bytes >> 4) + 16);
}

void ReportUsbStatus(uint16_t status) {
  if (status == kUsbOk) Print("USB support successfully initialized\n");
  else if (status == kUsbTooManyDrivers) Print("Error. Too many high-level drivers installed.\n");
  else if (status == kUsbNoHostDriver) Print("Error. USB Driver not installed.\n");
  else Print("Unprovided error.\n");
}

// Every failed installation leaves through here, because the host driver must not keep calling
// into memory that DOS frees at exit.
[[noreturn]] void EndInstallation(const char* text, uint8_t code) {
  NeutraliseUsbCallback();
  Print(text);
  DosExit(code);
}

}  // namespace

void InstallDriver() {
  uint32_t esp;
  asm volatile("movl %%esp, %0" : "=r"(esp));
  // The handlers' stack starts at this function's depth, rounded down to a multiple of 4 (FFF6h
  // becomes FFF4h). Its frame may be overwritten later, since InstallDriver never returns. The
  // upper half is cleared so that the slot holds a valid 32-bit ESP.
  FarWrite16(CodeAddress(gSlotHandlerEsp), uint16_t(esp & ~3u));
  FarWrite16(FarAt(CodeAddress(gSlotHandlerEsp), 2), 0);
  uint16_t paragraphs = ResidentParagraphs();
  Print("NTFS Filesystem Driver for DR-DOS. Version 1.200 .\n");
  Print("\n Usage: karvodos.exe [-u]\n\n");
  if (FindResidentCopy()) EndInstallation("\nDriver has already installed, exiting...\n", 2);
  uint8_t number = FreeMultiplexNumber();
  if (!number) EndInstallation("\nUnused multiplex entry not found, terminated abnormaly...\n", 1);
  FarWrite8(CodeAddress(gSlotMultiplexNumber), number);
  SwappableDataArea = DosSwappableDataArea();
  ListOfLists = DosListOfLists();
  gCdsArray = FarReadPointer(FarAt(ListOfLists, uint16_t(lol::kCdsArray)));
  gDos = DosTables{FarRead8(FarAt(ListOfLists, uint16_t(lol::kBlockDevices))),
                   FarRead8(FarAt(ListOfLists, uint16_t(lol::kLastDrive))), ReadFarCds, WriteFarCds};
  if (!ResetDriverState()) EndInstallation("\nNo NTFS Volumes Found, exiting...\n", 2);
  uint16_t found = ScanBiosDisks();
  if (found) AssignDriveLetters(0, found, kStopBeforeZ);
  Print("\nSearch for USB HDD devices...\n\n");
  uint16_t status = UsbInit();
  // Devices the host driver reported during the registration.
  ProcessUsbEvents();
  ReportUsbStatus(status);
  if ((UsbDeviceCount == 0 && found == 0) || VolumeCount == 0)
    EndInstallation("\nNo NTFS Volumes Found, exiting...\n", 2);
  CompanionHandshake();
  // Both old vectors are saved before either is replaced: int 2Fh calls the driver passes on need
  // the previous handler, and unloading puts both back.
  WriteSlotPointer(gSlotOldInt2F, FarReadPointer(VectorAddress(kMultiplexInterrupt)));
  WriteSlotPointer(gSlotOldInt2D, FarReadPointer(VectorAddress(kAmisInterrupt)));
  WriteVector(kMultiplexInterrupt, CodeAddress(RedirectorEntry));
  WriteVector(kAmisInterrupt, CodeAddress(AmisEntry));
  MarkStack();
  DosStayResident(paragraphs);
}

void UnloadDriver() {
  uint8_t number = FindResidentCopy();
  if (!number) {
    Print("Driver not loaded. Exiting ...\n");
    DosExit(0);
  }
  // Assumes refusal; only a nonzero answer from the resident copy clears the lock. The exit code
  // is 1 when refused, and 0 when unloaded or when no copy was loaded.
  UnloadLock = 1;
  if (UnloadCall(number)) UnloadLock = 0;
  if (UnloadLock) {
    Print("Driver locked. Can't unload. Exiting ...\n");
    DosExit(1);
  }
  Print("Driver NTFS successfully unloaded ...\n");
  DosExit(0);
}

}  // namespace kd

// AMIS function 02h in the resident copy, on HandlerStack: unhooks the
// driver when nobody hooked the vectors after it. Answers 1 when the
// caller has to end the resident copy.
extern "C" int UnloadResident(kd::EntryFrame* frame) {
  using namespace kd;
  UnloadLock = 1;
  FarPointer unloadReturn{uint16_t(frame->edx), uint16_t(frame->ebx)};
  // Both vectors must still lead here. If another program hooked one later, restoring the old
  // value would cut that program out of the chain, so nothing is changed.
  if (!SamePointer(FarReadPointer(VectorAddress(kMultiplexInterrupt)), CodeAddress(RedirectorEntry)) ||
      !SamePointer(FarReadPointer(VectorAddress(kAmisInterrupt)), CodeAddress(AmisEntry)))
    return 0;
  uint8_t entry[cds::kEntryBytes];
  for (uint32_t i = 0; i < kDriveCount; ++i) {
    if (DriveTable[i] != kDriveOwned) continue;
    ReadFarCds(i, entry);
    // With its flags zero the entry is no longer a valid drive to DOS, which then stops sending
    // requests for it.
    Put16(entry + cds::kFlags, 0);
    WriteFarCds(i, entry);
    DriveTable[i] = 0;
  }
  NeutraliseUsbCallback();
  FarPointer psp{0, gProgramPsp};
  // When the resident copy is terminated, DOS continues at the address in its PSP, here BX:DX as
  // supplied by the unloading program.
  FarWritePointer(FarAt(psp, kPspTerminateAddress), unloadReturn);
  // The unloading program becomes the parent, so DOS makes it current again afterwards. Its PSP
  // has to be read before DosSetPsp switches to the resident copy, which would otherwise become
  // its own parent.
  FarWrite16(FarAt(psp, kPspParent), DosGetPsp());
  DosSetPsp(gProgramPsp);
  WriteVector(kMultiplexInterrupt, FarReadPointer(CodeAddress(gSlotOldInt2F)));
  WriteVector(kAmisInterrupt, FarReadPointer(CodeAddress(gSlotOldInt2D)));
  UnloadLock = 0;
  return 1;
}
