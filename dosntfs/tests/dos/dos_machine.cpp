/*
 * Emulates a small real-mode DOS PC on unicorn, enough to run MZ programs and then call the
 * interrupts they leave hooked. Run loads a program and emulates it until it ends or stays
 * resident; Int and FarCall enter guest code with a stack that returns to a stop stub. An int in
 * guest code goes through Interrupt, which follows the guest's own vector table; a call passed
 * down the chain ends in a stub, where Stub serves DOS, disk, multiplex and USB host requests
 * before the iret runs. Host and guest share the bytes of memory_, and disks and USB devices read
 * from image files.
 */
#include "dos_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kdemu {

namespace {

// FFFF:FFFF is linear 0xFFFF0 + 0xFFFF = 0x10FFEF, so the first byte at any segment:offset lies
// inside this size, including the part above 1 MB.
constexpr uint32_t kMemoryBytes = 0x110000;
constexpr uint16_t kArenaStart = 0x0800;
constexpr uint16_t kArenaEnd = 0xA000;
constexpr uint16_t kShellPsp = 0x0700;
// Offsets in kStubSegment. The 256 vector stubs take 0 to 0x1FF at two bytes each, so the special
// entries lie above them.
constexpr uint16_t kReturnStub = 0x0300;
constexpr uint16_t kCompanionEntry = 0x0310;
constexpr uint16_t kUsbReportStub = 0x0318;
constexpr uint16_t kOtherHook = 0x0320;
constexpr uint16_t kOtherHookTarget = 0x0330;
// Both stacks lie in kDosSegment: Int starts at the top, FarCall 0x1FF0 bytes lower.
constexpr uint16_t kCallStack = 0xFFF0;
constexpr uint16_t kNestedStack = 0xE000;
constexpr uint16_t kHandshakeRequest = 0x4C4E;
constexpr uint16_t kHandshakeAnswer = 0x4E4C;
constexpr uint32_t kUsbSignature = 0x55534244;
// Ends a guest that never reaches a stop stub. Reaching the count is no error to uc_emu_start, so
// UC_ERR_OK alone does not prove that the guest finished.
constexpr uint64_t kInstructionLimit = 200000000;

// Byte by byte, because guest structures are little-endian and their fields may lie at odd
// addresses.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (uint32_t(Le16(p + 2)) << 16); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)); Put16(p + 2, uint16_t(v >> 16)); }

}  // namespace

// Unicorn calls plain functions with a user pointer; these turn that pointer back into the
// machine. It is the address given in the constructor, so the object must stay where it was built.
struct Hooks {
  static void Interrupt(uc_engine*, uint32_t number, void* self) {
    static_cast<DosMachine*>(self)->Interrupt(number);
  }
  static void Code(uc_engine*, uint64_t address, uint32_t, void* self) {
    static_cast<DosMachine*>(self)->Stub(address);
  }
};

DosMachine::DosMachine(uint8_t lastDrive) : memory_(kMemoryBytes), lastDrive_(lastDrive) {
  if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK) throw std::runtime_error("unicorn");
  // The guest runs directly on the storage of memory_, so pointers from Memory() see guest writes
  // at once. The vector must not be resized while the engine is open.
  uc_mem_map_ptr(uc_, 0, kMemoryBytes, UC_PROT_ALL, memory_.data());
  // Every vector ends in an iret stub of its own; the code hook answers
  // the services just before the iret runs.
  for (uint32_t n = 0; n < 256; ++n) {
    uint8_t stub[2] = {0xCF, 0x90};
    uc_mem_write(uc_, Linear(kStubSegment, uint16_t(n * 2)), stub, 2);
    uint32_t vector = OriginalVector(uint8_t(n));
    uc_mem_write(uc_, n * 4, &vector, 4);
  }
  uint8_t retf = 0xCB;
  uc_mem_write(uc_, Linear(kStubSegment, kCompanionEntry), &retf, 1);
  uint8_t iret = 0xCF;
  uc_mem_write(uc_, Linear(kStubSegment, kUsbReportStub), &iret, 1);
  const uint8_t jumpOn[] = {0x2E, 0xFF, 0x2E, uint8_t(kOtherHookTarget), uint8_t(kOtherHookTarget >> 8)};
  uc_mem_write(uc_, Linear(kStubSegment, kOtherHook), jumpOn, sizeof jumpOn);
  uc_hook_add(uc_, &intrHook_, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::Interrupt), this, 1, 0);
  // The range ends just below kOtherHook: the return, companion and report stubs are served by
  // Stub, while the jump at kOtherHook runs as ordinary guest code.
  uc_hook_add(uc_, &stubHook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::Code), this,
              Linear(kStubSegment, 0), Linear(kStubSegment, kOtherHook) - 1);
  // List of Lists, CDS array (A: to C: physical), SDA.
  uint8_t* lol = Memory(kDosSegment, kLol);
  Put16(lol + 0x16, kCds);
  Put16(lol + 0x18, kDosSegment);
  lol[0x20] = kBlockDevices;
  lol[0x21] = lastDrive_;
  for (uint32_t i = 0; i < lastDrive_; ++i) {
    uint8_t* e = Memory(kDosSegment, uint16_t(kCds + i * 0x58));
    e[0] = uint8_t('A' + i);
    e[1] = ':';
    e[2] = '\\';
    // Offset 43h of an entry holds the drive's flags. Letters past the block devices get 0, which
    // leaves them free for a program to claim; CdsFlags reads the word back.
    Put16(e + 0x43, i < kBlockDevices ? 0x4000 : 0);
  }
  Put16(Memory(kDosSegment, kSda + 0x0C), kFind);
  Put16(Memory(kDosSegment, kSda + 0x0E), kDosSegment);
  // One free block covers the whole arena. Its MCB takes the paragraph at 0x0800, so the block
  // starts at 0x0801 with 0x97FF paragraphs and ends at 0xA000.
  blocks_.push_back(Block{uint16_t(kArenaStart + 1), uint16_t(kArenaEnd - kArenaStart - 1), 0});
  WriteMcbs();
  // Terminate takes a parent's SS:SP from its PSP, so the shell needs a value there before any DOS
  // call has stored one.
  Put32(Memory(kShellPsp, 0x2E), (uint32_t(kDosSegment) << 16) | kCallStack);
}

DosMachine::~DosMachine() {
  for (const Disk& d : disks_) close(d.fd);
  for (auto& [address, fd] : usb_) close(fd);
  uc_close(uc_);
}

// The order of the calls gives the BIOS drive numbers: the first image is 80h, the next 81h. An
// incomplete sector at the end of the image is not counted, and sectorSize must not be 0.
void DosMachine::AttachDisk(const std::string& image, uint16_t sectorSize) {
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  disks_.push_back(Disk{fd, sectorSize, uint64_t(lseek(fd, 0, SEEK_END)) / sectorSize});
}

void DosMachine::AttachUsbDevice(uint16_t address, const std::string& image) {
  int fd = open(image.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  usb_[address] = fd;
}

void DosMachine::TakeMultiplexNumbers(uint8_t from, uint8_t to) {
  // The counter is wider than uint8_t so that the loop also ends when to is 255.
  for (unsigned n = from; n <= to; ++n) takenMultiplex_.insert(uint8_t(n));
}

// The pointer runs on linearly: a structure that crosses offset 0xFFFF continues in the next bytes
// of memory and does not wrap to the start of the segment.
uint8_t* DosMachine::Memory(uint16_t segment, uint16_t offset) { return memory_.data() + Linear(segment, offset); }

uint16_t DosMachine::Reg(int id) {
  uint16_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void DosMachine::SetReg(int id, uint16_t v) { uc_reg_write(uc_, id, &v); }

Regs DosMachine::ReadRegs() {
  return Regs{Reg(UC_X86_REG_AX), Reg(UC_X86_REG_BX), Reg(UC_X86_REG_CX), Reg(UC_X86_REG_DX), Reg(UC_X86_REG_SI),
              Reg(UC_X86_REG_DI), Reg(UC_X86_REG_BP), Reg(UC_X86_REG_DS), Reg(UC_X86_REG_ES)};
}

void DosMachine::WriteRegs(const Regs& r) {
  SetReg(UC_X86_REG_AX, r.ax);
  SetReg(UC_X86_REG_BX, r.bx);
  SetReg(UC_X86_REG_CX, r.cx);
  SetReg(UC_X86_REG_DX, r.dx);
  SetReg(UC_X86_REG_SI, r.si);
  SetReg(UC_X86_REG_DI, r.di);
  SetReg(UC_X86_REG_BP, r.bp);
  SetReg(UC_X86_REG_DS, r.ds);
  SetReg(UC_X86_REG_ES, r.es);
}

// uc_emu_start takes the linear address of CS:IP in real mode.

// In a stub the caller's FLAGS lie at SS:SP+4, under its IP and CS.
void DosMachine::SetCarry(bool carry) {
  uint8_t* flags = Memory(Reg(UC_X86_REG_SS), uint16_t(Reg(UC_X86_REG_SP) + 4));
  Put16(flags, carry ? uint16_t(Le16(flags) | 1) : uint16_t(Le16(flags) & ~1));
}

// The CPU's part of an int: unicorn hands the interrupt over instead of
// going through the vector table.
void DosMachine::Interrupt(uint32_t number) {
  uint16_t sp = uint16_t(Reg(UC_X86_REG_SP) - 6);
  uint8_t* frame = Memory(Reg(UC_X86_REG_SS), sp);
  Put16(frame, Reg(UC_X86_REG_IP));
  Put16(frame + 2, Reg(UC_X86_REG_CS));
  Put16(frame + 4, Reg(UC_X86_REG_FLAGS));
  SetReg(UC_X86_REG_SP, sp);
  // Clears the trap and interrupt flags, as the CPU does on an int. The frame already holds the
  // old FLAGS, so the iret brings them back.
  SetReg(UC_X86_REG_FLAGS, uint16_t(Reg(UC_X86_REG_FLAGS) & ~0x0300));
  // Read from guest memory at each interrupt, so handlers that a program has installed are entered
  // first.
  uint32_t vector = Vector(uint8_t(number));
  SetReg(UC_X86_REG_CS, uint16_t(vector >> 16));
  SetReg(UC_X86_REG_IP, uint16_t(vector));
}

uint32_t DosMachine::Vector(uint8_t n) { return Le32(Memory(0, uint16_t(n * 4))); }

// Runs before each instruction in the watched range, so changes to registers and stack take effect
// in the iret or retf that follows. The offset alone selects the service.
void DosMachine::Stub(uint64_t address) {
  uint16_t offset = uint16_t(address - Linear(kStubSegment, 0));
  // Int, FarCall and Run put this address where the guest code returns to, so reaching it means
  // that the call is over.
  if (offset == kReturnStub) {
    uc_emu_stop(uc_);
    return;
  }
  if (offset == kUsbReportStub) return ReportPendingUsbDevice();
  if (offset == kCompanionEntry) {
    // C calling convention: the arguments lie above the return address;
    // the names are valid only during the call.
    CompanionCall call;
    for (uint16_t i = 0; i < 8; ++i)
      call.words.push_back(Le16(Memory(Reg(UC_X86_REG_SS), uint16_t(Reg(UC_X86_REG_SP) + 4 + 2 * i))));
    // The words are a far pointer to the UTF-16 long name (offset, segment), its length in
    // characters, and a far pointer to the 11-byte short name. Both names are copied here.
    const uint8_t* name = Memory(call.words[1], call.words[0]);
    for (uint16_t i = 0; i < call.words[2]; ++i) call.longName += char16_t(Le16(name + 2 * i));
    call.shortName.assign(reinterpret_cast<const char*>(Memory(call.words[4], call.words[3])), 11);
    companionCalls_.push_back(call);
    return;
  }
  // Vector stubs lie at even offsets below 0x200: offset 0x42 belongs to int 21h. The filler byte
  // at an odd offset has no service.
  if (offset >= 0x200 || offset % 2) return;
  uint8_t n = uint8_t(offset / 2);
  if (n == 0x21) return Int21();
  if (n == 0x13) return Int13();
  // Coming this far means that the hooked handlers passed the call on. It is recorded first, with
  // the registers as they arrived, and the branches below take the entry off again when the
  // machine answers an int 2Fh itself.
  if (n == 0x2F || n == 0x2D) chain_.push_back(ChainCall{n, ReadRegs(), Le16(Memory(Reg(UC_X86_REG_SS), uint16_t(Reg(UC_X86_REG_SP) + 4)))});
  if (n == 0x2D) {
    uint8_t number = uint8_t(Reg(UC_X86_REG_AX) >> 8);
    // AL = 0 asks whether a multiplex number is in use. AL = FFh says yes, and DX:DI points to the
    // signature of the other program; for a free number AX stays as it is.
    if (uint8_t(Reg(UC_X86_REG_AX)) == 0 && takenMultiplex_.count(number)) {
      const char other[] = "OTHERTSR";
      std::memcpy(Memory(kDosSegment, 0x3000), other, sizeof other);
      SetReg(UC_X86_REG_AX, uint16_t(Reg(UC_X86_REG_AX) | 0xFF));
      SetReg(UC_X86_REG_DX, kDosSegment);
      SetReg(UC_X86_REG_DI, 0x3000);
    }
    return;
  }
  if (n != 0x2F) return;
  // The USB signature fills all 32 bits of EAX, so the 16-bit Reg would not do.
  uint32_t eax = 0;
  uc_reg_read(uc_, UC_X86_REG_EAX, &eax);
  if (eax == kUsbSignature) {
    if (UsbHostDriver()) chain_.pop_back();
    return;
  }
  uint16_t ax = uint16_t(eax);
  // Takes one reference off the file table entry at ES:DI and returns the old count in AX. A count
  // of 3 becomes 2; a count of 1 becomes FFFFh instead of 0, which marks the entry as still being
  // closed.
  if (ax == 0x1208) {
    chain_.pop_back();
    uint8_t* sft = Memory(Reg(UC_X86_REG_ES), Reg(UC_X86_REG_DI));
    uint16_t count = Le16(sft);
    SetReg(UC_X86_REG_AX, count);
    Put16(sft, count == 1 ? 0xFFFF : uint16_t(count - 1));
    return;
  }
  // Answered only while a companion is switched on; otherwise the entry stays in chain_ and the
  // call counts as passed on. DX:BX is the far entry whose calls are collected in companionCalls_.
  if (ax == 0x1100 && Reg(UC_X86_REG_CX) == kHandshakeRequest && companion_) {
    chain_.pop_back();
    SetReg(UC_X86_REG_AX, 0x00FF);
    SetReg(UC_X86_REG_CX, kHandshakeAnswer);
    SetReg(UC_X86_REG_DX, kStubSegment);
    SetReg(UC_X86_REG_BX, kCompanionEntry);
    SetReg(UC_X86_REG_SI, companionWord_);
  }
}

// Keeps the SS:SP of each call in the current PSP (+2Eh), as DOS does: a
// terminating child returns to its parent on the stack kept there.
void DosMachine::Int21() {
  uint16_t ax = Reg(UC_X86_REG_AX);
  uint8_t ah = uint8_t(ax >> 8);
  Put16(Memory(currentPsp_, 0x2E), Reg(UC_X86_REG_SP));
  Put16(Memory(currentPsp_, 0x30), Reg(UC_X86_REG_SS));
  switch (ah) {
    case 0x40: {
      uint16_t n = Reg(UC_X86_REG_CX);
      const uint8_t* text = Memory(Reg(UC_X86_REG_DS), Reg(UC_X86_REG_DX));
      // Only handle 1 is captured: stdout_ keeps the raw bytes, output_ leaves out carriage
      // returns. Writes to other handles report full success and leave nothing behind.
      if (Reg(UC_X86_REG_BX) == 1) {
        stdout_.insert(stdout_.end(), text, text + n);
        for (uint16_t i = 0; i < n; ++i)
          if (text[i] != '\r') output_ += char(text[i]);
      }
      SetReg(UC_X86_REG_AX, n);
      SetCarry(false);
      return;
    }
    case 0x4C:
      return Terminate(uint8_t(ax));
    case 0x31:
      // DX counts paragraphs from the PSP on. The block shrinks to that size and keeps its owner,
      // so the resident part survives later allocations.
      Resize(currentPsp_, Reg(UC_X86_REG_DX));
      residentPsp_ = currentPsp_;
      if (run_) {
        run_->resident = true;
        run_->residentParagraphs = Reg(UC_X86_REG_DX);
      }
      stopped_ = true;
      uc_emu_stop(uc_);
      return;
    case 0x52:
      SetReg(UC_X86_REG_ES, kDosSegment);
      SetReg(UC_X86_REG_BX, kLol);
      return;
    case 0x5D:
      if (uint8_t(ax) == 0x06) {
        SetReg(UC_X86_REG_DS, kDosSegment);
        SetReg(UC_X86_REG_SI, kSda);
        SetReg(UC_X86_REG_CX, 0x2E3);
        SetReg(UC_X86_REG_DX, 0x80);
        SetCarry(false);
      }
      return;
    case 0x62:
      SetReg(UC_X86_REG_BX, currentPsp_);
      return;
    case 0x50:
      currentPsp_ = Reg(UC_X86_REG_BX);
      return;
    case 0x49:
      Free(Reg(UC_X86_REG_ES));
      SetCarry(false);
      return;
    case 0x48: {
      uint16_t segment = Allocate(Reg(UC_X86_REG_BX), currentPsp_);
      // Allocate returns 0 when no block fits; the program then sees error 8, insufficient memory,
      // with carry set.
      SetReg(UC_X86_REG_AX, segment ? segment : 8);
      SetCarry(segment == 0);
      return;
    }
    default:
      throw std::runtime_error("int 21h function not modelled: " + std::to_string(ah));
  }
}

// Frees all blocks of the current process first. The program started by Run then stops the
// emulation, while a child started by it goes back to its parent inside the guest.
void DosMachine::Terminate(uint8_t code) {
  uint16_t psp = currentPsp_;
  FreeOwnedBy(psp);
  if (psp == runPsp_) {
    if (run_) run_->exitCode = code;
    currentPsp_ = kShellPsp;
    stopped_ = true;
    uc_emu_stop(uc_);
    return;
  }
  // A child ends: back to its parent, at the terminate address, on the
  // parent's stack of its last DOS call.
  uint16_t parent = Le16(Memory(psp, 0x16));
  uint32_t terminate = Le32(Memory(psp, 0x0A));
  currentPsp_ = parent;
  uint16_t sp = Le16(Memory(parent, 0x2E)), ss = Le16(Memory(parent, 0x30));
  SetReg(UC_X86_REG_SS, ss);
  SetReg(UC_X86_REG_SP, sp);
  // The parent's saved SP points at the iret frame of its last DOS call. Overwriting that frame
  // makes the iret of this stub go to the terminate address, with interrupts enabled.
  uint8_t* frame = Memory(ss, sp);
  Put16(frame, uint16_t(terminate));
  Put16(frame + 2, uint16_t(terminate >> 16));
  Put16(frame + 4, 0x0202);
}

// Copies whole sectors into guest memory at a linear address. Returns false when the range leaves
// the disk or guest memory, or when the file yields fewer bytes. The index must be valid; Int13
// checks it through present.
bool DosMachine::ReadDisk(size_t disk, uint64_t lba, uint32_t count, uint32_t linear) {
  const Disk& d = disks_[disk];
  size_t bytes = size_t(count) * d.sectorSize;
  if (lba + count > d.sectors || linear + bytes > kMemoryBytes) return false;
  return pread(d.fd, memory_.data() + linear, bytes, off_t(lba * d.sectorSize)) == ssize_t(bytes);
}

void DosMachine::Int13() {
  uint8_t ah = uint8_t(Reg(UC_X86_REG_AX) >> 8);
  uint8_t drive = uint8_t(Reg(UC_X86_REG_DX));
  // Below 80h this wraps to a huge value, so index may be used only when present is true.
  size_t index = size_t(drive) - 0x80;
  bool present = drive >= 0x80 && index < disks_.size();
  bool ok = false;
  if (ah == 0x15) {
    SetReg(UC_X86_REG_AX, present ? 0x0300 : 0x0000);
    ok = true;
  } else if (ah == 0x41 && present && Reg(UC_X86_REG_BX) == 0x55AA) {
    SetReg(UC_X86_REG_BX, 0xAA55);
    SetReg(UC_X86_REG_AX, 0x3000);
    SetReg(UC_X86_REG_CX, 0x0001);
    ok = true;
  } else if (ah == 0x48 && present) {
    uint8_t* p = Memory(Reg(UC_X86_REG_DS), Reg(UC_X86_REG_SI));
    // Clears bytes 2 to 19h, so the fields not set below read as 0 in the 1Ah-byte result.
    std::memset(p + 2, 0, 0x18);
    Put16(p, 0x1A);
    Put32(p + 0x10, uint32_t(disks_[index].sectors));
    Put16(p + 0x18, disks_[index].sectorSize);
    ok = true;
  } else if (ah == 0x42 && present) {
    const uint8_t* dap = Memory(Reg(UC_X86_REG_DS), Reg(UC_X86_REG_SI));
    // The address packet holds the sector count at +2, the buffer as offset and segment at +4 and
    // +6, and a 64-bit LBA at +8.
    uint64_t lba = Le32(dap + 8) | (uint64_t(Le32(dap + 12)) << 32);
    ok = ReadDisk(index, lba, Le16(dap + 2), Linear(Le16(dap + 6), Le16(dap + 4)));
  }
  // AH = 1 reports an invalid request; failed reads and unknown functions share this answer.
  if (!ok) SetReg(UC_X86_REG_AX, 0x0100);
  SetCarry(!ok);
}

// The USB host driver's calls (request block at ES:0): true when answered.
bool DosMachine::UsbHostDriver() {
  if (!usbHost_) return false;
  uint8_t* rb = Memory(Reg(UC_X86_REG_ES), 0);
  // Registers the caller: its far callback comes in at +4, its handle goes out in byte 1, and the
  // status at +0Ch is 0 for success or 3 when the host takes no more clients.
  if (rb[0] == 0x05) {
    if (usbTooMany_) {
      Put16(rb + 0x0C, 3);
      return true;
    }
    usbCallback_ = Le32(rb + 4);
    rb[1] = uint8_t(usbHandle());
    Put16(rb + 0x0C, 0);
    // Devices already present are reported before the call returns.
    for (auto& [address, fd] : usb_) usbPending_.push_back(address);
    ReportPendingUsbDevice();
    return true;
  }
  if (rb[0] == 0x09) {
    // Unlike the callback, these are linear addresses and index memory_ directly.
    uint32_t command = Le32(rb + 4), buffer = Le32(rb + 0x10);
    const uint8_t* cdb = memory_.data() + command;
    // The command block is SCSI, so its LBA is big-endian, unlike the rest of the request: bytes
    // 00 00 01 02 give 0x102 = 258.
    uint32_t lba = (uint32_t(cdb[2]) << 24) | (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
    auto device = usb_.find(Le16(rb + 2));
    // Accepts one form of transfer: READ(10) of a single 512-byte block, with the registered
    // handle and an attached device. The order matters, as device is dereferenced only after it
    // was found.
    bool ok = rb[1] == usbHandle() && cdb[0] == 0x28 && cdb[8] == 1 && Le32(rb + 0x14) == 512 &&
              device != usb_.end() && buffer + 512 <= kMemoryBytes &&
              pread(device->second, memory_.data() + buffer, 512, off_t(lba) * 512) == 512;
    // Recorded even when the read fails, so usbReads_ lists attempts.
    usbReads_.push_back(lba);
    Put16(rb + 0x0C, ok ? 0 : 4);
    return true;
  }
  Put16(rb + 0x0C, 1);
  return true;
}

// Makes the iret of the stub being served enter the callback with AX =
// device address and BX = 1 (attached); the callback's far return comes to
// the report stub, which reports the next device the same way or returns
// to the caller of the host driver through the frame left below.
void DosMachine::ReportPendingUsbDevice() {
  if (usbPending_.empty()) return;
  // Ten bytes: an iret frame of six for the callback, then a far return address of four. From SP =
  // S the iret leaves S - 4 and the callback's retf leaves S, so the report stub finds the
  // caller's frame exactly as this call did.
  uint16_t sp = uint16_t(Reg(UC_X86_REG_SP) - 10);
  uint8_t* frame = Memory(Reg(UC_X86_REG_SS), sp);
  uint16_t flags = Le16(frame + 10 + 4);
  Put16(frame, uint16_t(usbCallback_));
  Put16(frame + 2, uint16_t(usbCallback_ >> 16));
  Put16(frame + 4, flags);
  Put16(frame + 6, kUsbReportStub);
  Put16(frame + 8, kStubSegment);
  SetReg(UC_X86_REG_SP, sp);
  SetReg(UC_X86_REG_AX, usbPending_.front());
  SetReg(UC_X86_REG_BX, 1);
  usbPending_.erase(usbPending_.begin());
}

// Calls a guest routine that ends in a far return. The return address on the stack is kReturnStub,
// where Stub stops the emulation. Registers the routine changes stay in the engine and are not
// handed back.
void DosMachine::FarCall(uint16_t segment, uint16_t offset, Regs regs) {
  uint16_t top = uint16_t(kNestedStack - 4);
  Put16(Memory(kDosSegment, top), kReturnStub);
  Put16(Memory(kDosSegment, uint16_t(top + 2)), kStubSegment);
  SetReg(UC_X86_REG_SS, kDosSegment);
  SetReg(UC_X86_REG_SP, top);
  WriteRegs(regs);
  SetReg(UC_X86_REG_CS, segment);
  uc_err e = uc_emu_start(uc_, Linear(segment, offset), 0, 0, kInstructionLimit);
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("far call: ") + uc_strerror(e));
}

// Enters the registered callback directly, as the host driver would on a later event. A program
// must have registered one first, since usbCallback_ is the address called.
void DosMachine::UsbEvent(uint16_t address, uint16_t event) {
  Regs r;
  r.ax = address;
  r.bx = event;
  r.ds = r.es = kDosSegment;
  FarCall(uint16_t(usbCallback_ >> 16), uint16_t(usbCallback_), r);
}

// Puts a hook that only jumps on in front of the present int 2Fh handler, so the driver is no
// longer first in the chain. The old vector has to be saved before it is replaced; otherwise the
// hook would jump to itself.
void DosMachine::HookInt2FAfterDriver() {
  Put32(Memory(kStubSegment, kOtherHookTarget), Vector(0x2F));
  Put32(Memory(0, 0x2F * 4), (uint32_t(kStubSegment) << 16) | kOtherHook);
}

// Issues an interrupt from outside the guest. stackWord lies at 0xFFEE and the iret frame at
// 0xFFE8, so a handler finds the word right above the saved FLAGS, and a proper iret leaves SP at
// 0xFFEE.
CallResult DosMachine::Int(uint8_t number, const Regs& regs, uint16_t stackWord) {
  uint16_t sp = uint16_t(kCallStack - 2);
  Put16(Memory(kDosSegment, sp), stackWord);
  sp = uint16_t(sp - 6);
  uint8_t* frame = Memory(kDosSegment, sp);
  Put16(frame, kReturnStub);
  Put16(frame + 2, kStubSegment);
  Put16(frame + 4, 0x0202);
  SetReg(UC_X86_REG_SS, kDosSegment);
  SetReg(UC_X86_REG_SP, sp);
  // Clears the upper half of EAX. Left-over bits of 5553h there would turn a plain AX of 4244h
  // into the USB signature.
  uint32_t eax = regs.ax;
  uc_reg_write(uc_, UC_X86_REG_EAX, &eax);
  WriteRegs(regs);
  SetReg(UC_X86_REG_FLAGS, 0x0002);
  uint32_t vector = Vector(number);
  SetReg(UC_X86_REG_CS, uint16_t(vector >> 16));
  size_t before = chain_.size();
  uc_err e = uc_emu_start(uc_, Linear(uint16_t(vector >> 16), uint16_t(vector)), 0, 0, kInstructionLimit);
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("interrupt call: ") + uc_strerror(e));
  CallResult r;
  r.regs = ReadRegs();
  r.carry = (Reg(UC_X86_REG_FLAGS) & 1) != 0;
  // Looks only at entries added by this call and for this interrupt; nested calls of other
  // interrupts are skipped. When there are several, the last one gives passedRegs.
  for (size_t i = before; i < chain_.size(); ++i)
    if (chain_[i].interrupt == number) {
      r.passedOn = true;
      r.passedRegs = chain_[i].regs;
    }
  if (Reg(UC_X86_REG_SS) != kDosSegment || Reg(UC_X86_REG_SP) != kCallStack - 2)
    throw std::runtime_error("the interrupt returned on another stack");
  return r;
}

uint16_t DosMachine::CdsFlags(char letter) { return Le16(Memory(kDosSegment, uint16_t(kCds + (letter - 'A') * 0x58 + 0x43))); }

void DosMachine::SetRequestPath(const std::string& path) {
  uint8_t* name = Memory(kDosSegment, kSda + 0x9E);
  std::memset(name, 0, 128);
  // At most 127 bytes are copied into the 128 cleared ones, so the path ends in a zero even when
  // it is cut.
  std::memcpy(name, path.data(), std::min<size_t>(path.size(), 127));
}

std::string DosMachine::TakeOutput() {
  std::string out = output_;
  output_.clear();
  return out;
}

// Memory blocks: MCBs in guest memory (programs may change their owner),
// the list here says where they are.
void DosMachine::WriteMcbs() {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    uint8_t* mcb = Memory(uint16_t(blocks_[i].segment - 1), 0);
    mcb[0] = i + 1 == blocks_.size() ? 'Z' : 'M';
    Put16(mcb + 1, blocks_[i].owner);
    Put16(mcb + 3, blocks_[i].paragraphs);
  }
}

// Takes the owners from the MCBs into the list, then returns the owned blocks as segment to owner.
// The allocator methods call it first for that side effect alone.
std::map<uint16_t, uint16_t> DosMachine::Blocks() {
  std::map<uint16_t, uint16_t> out;
  for (Block& b : blocks_) {
    b.owner = Le16(Memory(uint16_t(b.segment - 1), 1));
    if (b.owner) out[b.segment] = b.owner;
  }
  return out;
}

// First fit; returns the block's segment, or 0 when none is large enough. An owner of 0 leaves the
// block free.
uint16_t DosMachine::Allocate(uint16_t paragraphs, uint16_t owner) {
  Blocks();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    if (b.owner || b.paragraphs < paragraphs) continue;
    // The rest needs a paragraph for its own MCB and at least one to hold. Taking 0x100 from
    // 0x97FF at 0x0801 leaves 0x96FE at 0x0902. With just one paragraph over, the block is handed
    // out whole.
    if (b.paragraphs > paragraphs + 1) {
      Block rest{uint16_t(b.segment + paragraphs + 1), uint16_t(b.paragraphs - paragraphs - 1), 0};
      b.paragraphs = paragraphs;
      blocks_.insert(blocks_.begin() + long(i) + 1, rest);
    }
    // The insert may have moved the list's storage, so b is no longer used here.
    blocks_[i].owner = owner;
    WriteMcbs();
    return blocks_[i].segment;
  }
  return 0;
}

// Shrinks a block or leaves it as it is; growing throws. The part cut off stays a block of its own
// until the next Merge, even when a free block follows.
void DosMachine::Resize(uint16_t segment, uint16_t paragraphs) {
  Blocks();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    if (b.segment != segment) continue;
    if (paragraphs > b.paragraphs) throw std::runtime_error("resize beyond the block");
    if (b.paragraphs > paragraphs + 1) {
      Block rest{uint16_t(b.segment + paragraphs + 1), uint16_t(b.paragraphs - paragraphs - 1), 0};
      b.paragraphs = paragraphs;
      blocks_.insert(blocks_.begin() + long(i) + 1, rest);
    }
    WriteMcbs();
    return;
  }
  throw std::runtime_error("resize of no block");
}

void DosMachine::Free(uint16_t segment) {
  Blocks();
  for (Block& b : blocks_)
    if (b.segment == segment) b.owner = 0;
  Merge();
}

void DosMachine::FreeOwnedBy(uint16_t psp) {
  Blocks();
  for (Block& b : blocks_)
    if (b.owner == psp) b.owner = 0;
  Merge();
}

// Joins neighbouring free blocks and writes all MCBs, which also carries the owners changed by
// Free and FreeOwnedBy to the guest.
void DosMachine::Merge() {
  for (size_t i = 0; i + 1 < blocks_.size();) {
    if (!blocks_[i].owner && !blocks_[i + 1].owner) {
      // The MCB of the second block becomes usable too: 0x100 + 0x96FE + 1 = 0x97FF. The index
      // stays, so a run of several free blocks melts into one.
      blocks_[i].paragraphs = uint16_t(blocks_[i].paragraphs + blocks_[i + 1].paragraphs + 1);
      blocks_.erase(blocks_.begin() + long(i) + 1);
    } else {
      ++i;
    }
  }
  WriteMcbs();
}

RunResult DosMachine::Run(const std::string& exe, const std::string& tail) {
  std::ifstream in(exe, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 0x20 || file[0] != 'M' || file[1] != 'Z') throw std::runtime_error("not an MZ program");
  const uint8_t* h = file.data();
  // The header counts 512-byte pages and the bytes used in the last one, where 0 means a full
  // page. Three pages with 100 bytes in the last give 1536 - 412 = 1124.
  uint32_t fileBytes = Le16(h + 4) * 512u - (Le16(h + 2) ? 512u - Le16(h + 2) : 0);
  uint32_t header = Le16(h + 8) * 16u;
  uint32_t image = fileBytes - header;
  // 0x10 paragraphs for the PSP, the image rounded up, and the minimum extra memory the header
  // asks for.
  uint16_t paragraphs = uint16_t(0x10 + (image + 15) / 16 + Le16(h + 0x0A));
  // A program owns its own block, but the segment is known only after the allocation. The owner is
  // therefore written into the MCB below, and the next Blocks() picks it up.
  uint16_t psp = Allocate(paragraphs, 0);
  if (!psp) throw std::runtime_error("no memory for the program");
  Put16(Memory(uint16_t(psp - 1), 1), psp);
  std::memset(Memory(psp, 0), 0, 0x100);
  Put16(Memory(psp, 0), 0x20CD);
  Put16(Memory(psp, 2), uint16_t(psp + paragraphs));
  Put32(Memory(psp, 0x0A), (uint32_t(kStubSegment) << 16) | kReturnStub);
  Put16(Memory(psp, 0x16), kShellPsp);
  // The command tail starts with a blank, as DOS passes it. Its length byte leaves out the closing
  // carriage return; up to 126 characters, blank included, fit in the PSP.
  std::string t = tail.empty() ? "" : " " + tail;
  *Memory(psp, 0x80) = uint8_t(t.size());
  std::memcpy(Memory(psp, 0x81), t.data(), t.size());
  *Memory(psp, uint16_t(0x81 + t.size())) = '\r';
  uint16_t load = uint16_t(psp + 0x10);
  // Through unicorn, so that code translated from this memory before is
  // dropped.
  uc_mem_write(uc_, Linear(load, 0), file.data() + header, image);
  RunResult result;
  // Lets the DOS calls fill in the exit code or resident size. It points to a local, so it is
  // cleared as soon as the emulation returns, before anything can throw below.
  run_ = &result;
  runPsp_ = currentPsp_ = psp;
  stopped_ = false;
  Regs r;
  r.ds = r.es = psp;
  WriteRegs(r);
  SetReg(UC_X86_REG_SS, uint16_t(load + Le16(h + 0x0E)));
  SetReg(UC_X86_REG_SP, Le16(h + 0x10));
  SetReg(UC_X86_REG_CS, uint16_t(load + Le16(h + 0x16)));
  SetReg(UC_X86_REG_FLAGS, 0x0202);
  uc_err e = uc_emu_start(uc_, Linear(uint16_t(load + Le16(h + 0x16)), Le16(h + 0x14)), 0, 0, kInstructionLimit);
  run_ = nullptr;
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("run: ") + uc_strerror(e));
  // Set only by the ending of this program or by its staying resident. Still false here, it means
  // that the instruction limit ran out or the code stopped in some other way.
  if (!stopped_) throw std::runtime_error("the program neither ended nor stayed resident");
  result.output = TakeOutput();
  return result;
}

}  // namespace kdemu
