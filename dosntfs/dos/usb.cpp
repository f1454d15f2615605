#include "dos/usb.h"

#include "dos/dos_calls.h"
#include "dos/entry_frame.h"

extern "C" void UsbEventEntry();

namespace kd {

namespace {

constexpr uint32_t kUsbSignature = 0x55534244;  // "USBD"
constexpr uint8_t kRegister = 0x05;
constexpr uint8_t kExecute = 0x09;
constexpr uint16_t kDataIn = 0x80;
constexpr uint16_t kRegisterMode = 2;
constexpr uint8_t kRead10 = 0x28;
constexpr uint16_t kBlockBytes = 512;
constexpr uint16_t kCommandBytes = 10;
constexpr uint8_t kNotRegistered = 0;
constexpr uint8_t kRegistrationFailed = 0xFF;

struct UsbRequestBlock {
  uint8_t function;
  uint8_t handle;
  uint16_t device;
  uint32_t pointer;       // callback (offset, segment), or the command block's linear address
  uint16_t commandLength;
  uint16_t zero;
  uint16_t status;
  uint16_t direction;
  uint32_t buffer;
  uint32_t length;
  uint8_t pad[8];
};
static_assert(sizeof(UsbRequestBlock) == 32);

alignas(16) UsbRequestBlock gUsbRequestBlock;
uint8_t gCommandBlock[16];
uint8_t UsbHandle;
// A paragraph outside the program holding a far jump to UsbEventEntry; the
// host driver calls it, and it outlives the program.
uint16_t gCallbackStub;

uint16_t CallHostDriver() {
  gUsbRequestBlock.status = kUsbNoHostDriver;
  uint16_t segment = uint16_t(DataSegment() + (uintptr_t(&gUsbRequestBlock) >> 4));
  uint32_t eax = kUsbSignature;
  asm volatile("pushw %%es\n\tpushl %%ebp\n\tmovw %w1, %%es\n\tint $0x2F\n\tpopl %%ebp\n\tpopw %%es"
               : "+a"(eax), "+d"(segment) : : "ebx", "ecx", "esi", "edi", "memory", "cc");
  return gUsbRequestBlock.status;
}

// The stub's memory is given to DOS itself (MCB owner 8) so that ending the
// program does not free it under the host driver.
FarPointer CallbackAddress() {
  if (!gCallbackStub) {
    gCallbackStub = DosAllocate(1);
    if (!gCallbackStub) return FarPointer{uint16_t(uintptr_t(&UsbEventEntry)), CodeSegment()};
    FarWrite16(FarPointer{1, uint16_t(gCallbackStub - 1)}, 8);
  }
  FarPointer stub{0, gCallbackStub};
  FarWrite8(stub, 0xEA);  // jmp far
  FarWritePointer(FarAt(stub, 1), FarPointer{uint16_t(uintptr_t(&UsbEventEntry)), CodeSegment()});
  return stub;
}

}  // namespace

uint16_t UsbInit() {
  if (UsbHandle != kNotRegistered) return UsbHandle == kRegistrationFailed ? kUsbNoHostDriver : kUsbOk;
  FillBytes(&gUsbRequestBlock, 0, sizeof gUsbRequestBlock);
  gUsbRequestBlock.function = kRegister;
  FarPointer callback = CallbackAddress();
  gUsbRequestBlock.pointer = callback.offset | (uint32_t(callback.segment) << 16);
  gUsbRequestBlock.direction = kRegisterMode;
  uint16_t status = CallHostDriver();
  UsbHandle = status == kUsbOk ? gUsbRequestBlock.handle : kRegistrationFailed;
  // Nobody took the callback: its stub is given back.
  if (status != kUsbOk && gCallbackStub) {
    DosFree(gCallbackStub);
    gCallbackStub = 0;
  }
  return status;
}

int UsbReadBlock(uint16_t address, uint32_t lba, void* buffer) {
  if (UsbHandle == kNotRegistered || UsbHandle == kRegistrationFailed) return kUsbNoHostDriver;
  FillBytes(gCommandBlock, 0, sizeof gCommandBlock);
  gCommandBlock[0] = kRead10;
  for (int i = 0; i < 4; ++i) gCommandBlock[2 + i] = uint8_t(lba >> (24 - 8 * i));
  gCommandBlock[8] = 1;
  FillBytes(&gUsbRequestBlock, 0, sizeof gUsbRequestBlock);
  gUsbRequestBlock.function = kExecute;
  gUsbRequestBlock.handle = UsbHandle;
  gUsbRequestBlock.device = address;
  gUsbRequestBlock.pointer = LinearAddress(FarOf(gCommandBlock));
  gUsbRequestBlock.commandLength = kCommandBytes;
  gUsbRequestBlock.direction = kDataIn;
  gUsbRequestBlock.buffer = LinearAddress(FarOf(buffer));
  gUsbRequestBlock.length = kBlockBytes;
  return CallHostDriver();
}

void NeutraliseUsbCallback() {
  if (gCallbackStub) FarWrite8(FarPointer{0, gCallbackStub}, 0xCB);  // retf
}

}  // namespace kd
