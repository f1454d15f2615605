// An emulated PC for the real karvodos.exe: an x86 in real mode (Unicorn)
// with a small model of DOS 4.0+ and the BIOS around it. The model answers
// the int 21h services the program uses, keeps the List of Lists, a CDS
// array, an SDA and SFTs at their DOS offsets, PSPs and memory blocks with
// their MCBs, ends the int 2Dh and int 2Fh chains in stubs whose calls it
// records, serves int 13h with extensions over disk image files, and can
// stand in for the USB host driver and a long-name companion.
#ifndef KARVODOS_TESTS_DOS_DOS_MACHINE_H
#define KARVODOS_TESTS_DOS_DOS_MACHINE_H

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kdemu {

struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
  bool operator==(const Regs&) const = default;
};

// What reached the end of an interrupt chain (the handler that was there
// before the driver).
struct ChainCall {
  uint8_t interrupt;
  Regs regs;
  uint16_t flags;
};

// One CompanionNotify call as the companion saw it.
struct CompanionCall {
  std::vector<uint16_t> words;   // the eight argument words, first argument first
  std::u16string longName;
  std::string shortName;         // 11-character form
};

struct RunResult {
  int exitCode = -1;          // AL of int 21h AH=4Ch, -1 when the program stayed resident
  bool resident = false;
  uint16_t residentParagraphs = 0;
  std::string output;         // what went to standard output
};

struct CallResult {
  Regs regs;
  bool carry = false;
  bool passedOn = false;      // the handler before the driver's took the call
  Regs passedRegs;            // the registers it received
};

class DosMachine {
 public:
  static constexpr uint16_t kDosSegment = 0xB000;   // LoL, CDS, SDA, SFTs, find block, stack
  static constexpr uint16_t kReadSegment = 0xA000;  // a 64 KB read buffer of a caller
  static constexpr uint16_t kStubSegment = 0xF000;
  static constexpr uint16_t kLol = 0x0100, kCds = 0x0200, kSda = 0x0C00, kSft = 0x1000, kFind = 0x2000;
  static constexpr uint16_t kSftBytes = 0x40;
  static constexpr uint8_t kBlockDevices = 3;

  explicit DosMachine(uint8_t lastDrive = 26);
  ~DosMachine();

  void AttachDisk(const std::string& image, uint16_t sectorSize);
  void AttachUsbDevice(uint16_t address, const std::string& image);
  void EnableUsbHostDriver(bool tooManyDrivers = false) { usbHost_ = true; usbTooMany_ = tooManyDrivers; }
  void EnableCompanion(uint16_t word) { companion_ = true; companionWord_ = word; }
  void TakeMultiplexNumbers(uint8_t from, uint8_t to);

  // Loads and runs karvodos.exe with the command tail until it ends or
  // stays resident.
  RunResult Run(const std::string& exe, const std::string& tail);

  // An int 2Fh call as DOS makes it, on a DOS stack holding `stackWord` at
  // its top (the open mode of an open).
  CallResult Int2F(const Regs& regs, uint16_t stackWord = 0) { return Int(0x2F, regs, stackWord); }
  CallResult Int(uint8_t number, const Regs& regs, uint16_t stackWord = 0);
  // The USB host driver reports an event through the registered callback.
  void UsbEvent(uint16_t address, uint16_t event);
  // Another program hooks int 2Fh after the driver (its handler chains on).
  void HookInt2FAfterDriver();

  uint32_t Vector(uint8_t n);
  uint32_t OriginalVector(uint8_t n) const { return (uint32_t(kStubSegment) << 16) | uint16_t(n * 2); }
  uint16_t CdsFlags(char letter);
  void SetRequestPath(const std::string& path);   // SDA first file name
  uint8_t* Memory(uint16_t segment, uint16_t offset);
  uint32_t Linear(uint16_t segment, uint16_t offset) const { return (uint32_t(segment) << 4) + offset; }
  // Memory blocks (segment after the MCB) with their owners.
  std::map<uint16_t, uint16_t> Blocks();
  uint16_t residentPsp() const { return residentPsp_; }
  const std::vector<ChainCall>& chainCalls() const { return chain_; }
  const std::vector<uint32_t>& usbReads() const { return usbReads_; }
  const std::vector<CompanionCall>& companionCalls() const { return companionCalls_; }
  const std::vector<uint8_t>& stdoutBytes() const { return stdout_; }
  std::string TakeOutput();
  uint16_t usbHandle() const { return 0x42; }
  uint32_t usbCallback() const { return usbCallback_; }

 private:
  friend struct Hooks;
  void Interrupt(uint32_t number);
  void Stub(uint64_t address);
  void Int21();
  void Int13();
  bool UsbHostDriver();
  void ReportPendingUsbDevice();
  // A far call from the host into the machine (never from inside a hook).
  void FarCall(uint16_t segment, uint16_t offset, Regs regs);
  uint16_t Allocate(uint16_t paragraphs, uint16_t owner);
  void Resize(uint16_t segment, uint16_t paragraphs);
  void FreeOwnedBy(uint16_t psp);
  void Free(uint16_t segment);
  void Merge();
  void Terminate(uint8_t code);
  void WriteMcbs();
  uint16_t Reg(int id);
  void SetReg(int id, uint16_t v);
  void SetCarry(bool carry);      // in the FLAGS the stub's iret will pop
  Regs ReadRegs();
  void WriteRegs(const Regs& r);
  bool ReadDisk(size_t disk, uint64_t lba, uint32_t count, uint32_t linear);

  std::vector<uint8_t> memory_;
  uc_engine* uc_ = nullptr;
  uc_hook intrHook_{}, stubHook_{};
  struct Disk {
    int fd;
    uint16_t sectorSize;
    uint64_t sectors;
  };
  std::vector<Disk> disks_;
  std::map<uint16_t, int> usb_;
  struct Block {
    uint16_t segment;      // first paragraph after the MCB
    uint16_t paragraphs;
    uint16_t owner;        // 0 free; read back from the MCB, which programs may change
  };
  std::vector<Block> blocks_;
  uint16_t currentPsp_ = 0;
  uint16_t runPsp_ = 0;      // the program Run started
  uint16_t residentPsp_ = 0;
  RunResult* run_ = nullptr;
  bool stopped_ = false;
  std::string output_;
  std::vector<uint8_t> stdout_;
  std::vector<ChainCall> chain_;
  std::set<uint8_t> takenMultiplex_;
  bool usbHost_ = false, usbTooMany_ = false;
  uint32_t usbCallback_ = 0;
  std::vector<uint32_t> usbReads_;
  bool companion_ = false;
  uint16_t companionWord_ = 0;
  std::vector<CompanionCall> companionCalls_;
  uint8_t lastDrive_;
  std::vector<uint16_t> usbPending_;
};

}  // namespace kdemu

#endif
