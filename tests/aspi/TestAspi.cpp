// An ASPI library for the tests, so the whole ASPI path runs where there is no ASPI driver. Its
// one adapter holds the drives of KELBURN_ASPI_DRIVES ("[LETTER=]URL;...", virtual recorders
// as a rule) as targets 0, 1, ... with LUN 0; a drive given a letter reports it as its disk info.
// Commands complete through the caller's event, as a driver's do. KELBURN_ASPI_MODE, read when
// the library is loaded, chooses how:
//   (empty)  every command is done when the call returns, which still answers "pending";
//   async    the call returns "pending" at once and the command completes on a thread of its own
//            a little later, as a driver completes it from its interrupt;
//   busy     as the empty mode, but each WRITE (10) is first refused with target status BUSY,
//            returned at once, and carried out when it is sent again.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drive/transports/Transport.h"

namespace {

struct Unit {
  char letter = 0;
  std::shared_ptr<kel::TTransport> drive;
};

std::vector<Unit> OpenUnits() {
  std::vector<Unit> units;
  const char* list = std::getenv("KELBURN_ASPI_DRIVES");
  for (std::string name : kel::SplitDriveList(list ? list : "")) {
    Unit u;
    if (name.size() > 2 && name[1] == '=') {
      u.letter = name[0];
      name.erase(0, 2);
    }
    uint32_t error = 0;
    std::string why;
    u.drive = kel::OpenDriveURL(name, error, why);
    if (u.drive) units.push_back(std::move(u));
  }
  return units;
}

std::vector<Unit>& Units() {
  static std::vector<Unit> units = OpenUnits();
  return units;
}

enum class Mode { Immediate, Async, Busy };

Mode ReadMode() {
  const char* mode = std::getenv("KELBURN_ASPI_MODE");
  std::string m = mode ? mode : "";
  return m == "async" ? Mode::Async : m == "busy" ? Mode::Busy : Mode::Immediate;
}

Mode CurrentMode() {
  static Mode mode = ReadMode();
  return mode;
}

constexpr DWORD kAsyncDelayMs = 2;
constexpr uint8_t kWrite10 = 0x2A;

struct Completion {
  Unit* unit;
  kel::TSRB_ExecSCSICmd* srb;
  HMODULE library;
};

void Complete(Unit& u, kel::TSRB_ExecSCSICmd& srb) {
  kel::TTransferResult result;
  u.drive->Send(srb, result);
  SetEvent(static_cast<HANDLE>(srb.SRB_PostProc));
}

// The thread holds a reference to the library, so the library stays loaded until the thread's
// last instruction.
DWORD WINAPI CompleteLater(void* param) {
  Completion c = *static_cast<Completion*>(param);
  delete static_cast<Completion*>(param);
  Sleep(kAsyncDelayMs);
  Complete(*c.unit, *c.srb);
  FreeLibraryAndExitThread(c.library, 0);
}

DWORD CompleteOnAnotherThread(Unit& u, kel::TSRB_ExecSCSICmd& srb) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CompleteLater), &self);
  srb.SRB_Status = kel::SS_PENDING;
  HANDLE thread = CreateThread(nullptr, 0, CompleteLater, new Completion{&u, &srb, self}, 0, nullptr);
  if (!thread) {
    FreeLibrary(self);
    Complete(u, srb);
  } else {
    CloseHandle(thread);
  }
  return kel::SS_PENDING;
}

// Whether the next WRITE (10) is refused: every one is, once.
bool RefuseThisWrite(const kel::TSRB_ExecSCSICmd& srb) {
  static bool refused = false;
  if (CurrentMode() != Mode::Busy || srb.CDBByte[0] != kWrite10) return false;
  refused = !refused;
  return refused;
}

constexpr uint8_t kHostAdapterInquiry = 0;
constexpr uint8_t kNoDevice = 0x82;
constexpr uint8_t kInvalidCommand = 0x80;

Unit* Find(uint8_t ha, uint8_t target, uint8_t lun) {
  return ha == 0 && lun == 0 && target < Units().size() ? &Units()[target] : nullptr;
}

DWORD Execute(kel::TSRB_ExecSCSICmd& srb) {
  Unit* u = Find(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  if (!u) return srb.SRB_Status = kNoDevice;
  if (RefuseThisWrite(srb)) {
    srb.SRB_TargStat = kel::STATUS_BUSY;
    return srb.SRB_Status = kel::SS_ERR;
  }
  if (CurrentMode() == Mode::Async) return CompleteOnAnotherThread(*u, srb);
  Complete(*u, srb);
  return kel::SS_PENDING;
}

DWORD DiskInfo(kel::TSRB_GetDiskInfo& srb) {
  Unit* u = Find(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  if (!u) return srb.SRB_Status = kNoDevice;
  if (!u->letter) return srb.SRB_Status = kInvalidCommand;
  srb.SRB_Int13HDriveInfo = uint8_t(u->letter - 'A');
  return srb.SRB_Status = kel::SS_COMP;
}

}  // namespace

extern "C" __declspec(dllexport) DWORD GetASPI32SupportInfo() {
  return Units().empty() ? 0 : (DWORD(kel::SS_COMP) << 8) | 1;
}

extern "C" __declspec(dllexport) DWORD SendASPI32Command(void* block) {
  switch (static_cast<uint8_t*>(block)[0]) {
    case kHostAdapterInquiry: {
      auto& srb = *static_cast<kel::TSRB_HAInquiry*>(block);
      srb.HA_Count = 1;
      return srb.SRB_Status = kel::SS_COMP;
    }
    case kel::SC_EXEC_SCSI_CMD: return Execute(*static_cast<kel::TSRB_ExecSCSICmd*>(block));
    case kel::SC_GET_DISK_INFO: return DiskInfo(*static_cast<kel::TSRB_GetDiskInfo*>(block));
    default: return static_cast<uint8_t*>(block)[1] = kInvalidCommand;
  }
}
