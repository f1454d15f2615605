// An ASPI library for the tests, so the whole ASPI path runs where there is no ASPI driver. Its
// one adapter holds the drives of KELBURN_ASPI_DRIVES ("[LETTER=]URL;...", virtual recorders
// as a rule) as targets 0, 1, ... with LUN 0; a drive given a letter reports it as its disk info.
// Commands complete through the caller's event, as a driver's do.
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

constexpr uint8_t kHostAdapterInquiry = 0;
constexpr uint8_t kNoDevice = 0x82;
constexpr uint8_t kInvalidCommand = 0x80;

Unit* Find(uint8_t ha, uint8_t target, uint8_t lun) {
  return ha == 0 && lun == 0 && target < Units().size() ? &Units()[target] : nullptr;
}

DWORD Execute(kel::TSRB_ExecSCSICmd& srb) {
  Unit* u = Find(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  if (!u) return srb.SRB_Status = kNoDevice;
  kel::TTransferResult result;
  u->drive->Send(srb, result);
  SetEvent(static_cast<HANDLE>(srb.SRB_PostProc));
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
