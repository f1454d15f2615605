/*
 * Builds the list of optical drives and carries SCSI commands to the selected one by one of two
 * routes: a transport object per drive, or an ASPI library. EnumerateDevices resets the record,
 * scans through transports and turns to ASPI when that scan is ruled out or opens no drive. The
 * scan sets UsingSPTI and ASPIInitialized, which ExecSCSICommand later reads to choose the route
 * or refuse, so enumeration has to come first. The drive list, the last error, the sense data and
 * the optional log are shared through the one TSCSIDevice record.
 */
#include "drive/SCSILib.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kel {
namespace {

// Serves two numberings that agree on 5: the drive type the host reports for a name, and the
// device type in byte 0 of an INQUIRY reply.
constexpr uint32_t kDriveTypeCDROM = 5;
// Byte 4 is the allocation length, so it has to stay equal to the 64 of SRB_BufLen in
// InquiryRequest.
constexpr uint8_t kInquiryCDB[6] = {op::INQUIRY, 0, 0, 0, 64, 0};

void Log(TSCSIDevice& d, const char* text, size_t n) {
  if (d.fdbg) d.fdbg->Write(text, int64_t(n));
}
void Log(TSCSIDevice& d, const std::string& text) { Log(d, text.data(), text.size()); }
void LogSystemError(TSCSIDevice& d, uint32_t error) {
  char line[48];
  int n = std::snprintf(line, sizeof line, "System Error Code: %u\r\n", error);
  Log(d, line, size_t(n));
}

bool CreateLog(TSCSIDevice& d, const std::string& path) {
  d.fdbg.reset();
  d.fdbg = platform::OpenFile(platform::AnsiToWide(path), platform::FileMode::CreateAlways);
  if (!d.fdbg) return false;
  Log(d, d.VersionText + "\r\n");
  return true;
}

// Everything but the fields the record keeps across enumerations goes back to its initial value.
void ResetRecord(TSCSIDevice& d) {
  auto fresh = std::make_unique<TSCSIDevice>();
  fresh->hWNDFE = d.hWNDFE;
  fresh->BurnProof = d.BurnProof;
  fresh->Host = d.Host;
  fresh->Aspi = d.Aspi;
  fresh->ExtraDrives = std::move(d.ExtraDrives);
  fresh->VersionText = std::move(d.VersionText);
  d = std::move(*fresh);
}

TSRB_ExecSCSICmd InquiryRequest(TSCSIDevice& d) {
  TSRB_ExecSCSICmd srb{};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_Flags = SRB_DIR_IN;
  srb.SRB_BufLen = 64;
  srb.SRB_BufPointer = d.tmpBuffer;
  srb.SRB_SenseLen = 24;
  srb.SRB_CDBLen = 6;
  std::memcpy(srb.CDBByte, kInquiryCDB, sizeof kInquiryCDB);
  return srb;
}

struct InquiryTexts {
  char vendor[9] = {}, product[17] = {}, revision[5] = {};
};

// Control characters of the identification become blanks, as the drive list shows them.
InquiryTexts CleanInquiry(uint8_t* reply, bool ok) {
  InquiryTexts t;
  // The texts stay empty after a failed command or for another device type, so FormatName still
  // yields a name, with blanks in their place.
  if (!ok || reply[0] != kDriveTypeCDROM) return t;
  for (int i = 8; i < 48; ++i)
    if (reply[i] < 0x20) reply[i] = ' ';
  std::memcpy(t.vendor, reply + 8, 8);
  std::memcpy(t.product, reply + 16, 16);
  std::memcpy(t.revision, reply + 32, 4);
  return t;
}

void FormatName(TDeviceEntry& e, int port, int target, int lun, const std::string& where,
                const InquiryTexts& t) {
  std::snprintf(e.Name, sizeof e.Name, "%d:%d:%d,%s: %s %s %s ", port, target, lun, where.c_str(),
                t.vendor, t.product, t.revision);
}

char LetterOf(const std::string& name) {
  return name.size() == 1 || (name.size() == 2 && name[1] == ':') ? name[0] : '?';
}

std::shared_ptr<TTransport> OpenWithFallbacks(TSCSIDevice& d, TDriveHost& host, const std::string& name) {
  std::string why;
  // The attempt number selects how the host opens the drive; for SG devices 0 is read-write, 1
  // read-only and 2 read-only with O_EXCL. Only a failure of the last one reaches OpenFailures.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t error = 0;
    if (auto t = host.Open(name, attempt, error, why)) return t;
    LogSystemError(d, error);
    if (attempt == 2) {
      LogSystemError(d, error);
      d.OpenFailures += name + ": " + why + "\n";
    }
  }
  return nullptr;
}

// One drive of the pass-through scan; `spare` is the next index for a drive without address.
void ScanDrive(TSCSIDevice& d, TDriveHost& host, const std::string& name, int& spare, int& opened) {
  std::shared_ptr<TTransport> t = OpenWithFallbacks(d, host, name);
  if (!t) return;
  // Zeroed first, so a drive that gives no address is not named after the drive scanned before it.
  d.SCSI_ADDRESS = TSCSI_ADDRESS{};
  bool addressed = t->GetAddress(d.SCSI_ADDRESS);
  // Addressed drives fill the list from the front and the others from the back, so both kinds can
  // be met in any order. RenumberSpares closes the gap between them afterwards.
  int index = addressed ? d.NoOfDevices : spare;
  TDeviceEntry& e = d.Devices[index];
  e = TDeviceEntry{};
  e.DriveLetter = LetterOf(name);
  e.DeviceType = kDriveTypeCDROM;
  if (addressed) {
    e.HaId = d.SCSI_ADDRESS.PortNumber;
    e.Target = d.SCSI_ADDRESS.TargetId;
    e.Lun = d.SCSI_ADDRESS.Lun;
    ++d.NoOfDevices;
  } else {
    --spare;
  }
  ++opened;
  d.EntryTransport[index] = t;
  d.EntryPath[index] = name;

  d.DriveLetter = e.DriveLetter;
  // SendPassThrough sends through d.Transport, so the drive is selected for this one INQUIRY and
  // deselected below; EntryTransport keeps the transport for later use.
  d.Transport = t;
  TSRB_ExecSCSICmd srb = InquiryRequest(d);
  bool ok = SendPassThrough(d, srb) == SS_COMP;
  char head[64];
  int n = std::snprintf(head, sizeof head, "%s: %u - ( ", name.c_str(), kDriveTypeCDROM);
  Log(d, head, size_t(std::min(n, int(sizeof head) - 1)));
  InquiryTexts texts = CleanInquiry(d.tmpBuffer, ok);
  FormatName(e, d.SCSI_ADDRESS.PortNumber, d.SCSI_ADDRESS.TargetId, d.SCSI_ADDRESS.Lun,
             e.DriveLetter == '?' ? name : std::string(1, e.DriveLetter), texts);
  Log(d, e.Name, std::strlen(e.Name));
  t->Close();
  d.Transport = nullptr;
}

// The name starts with the entry's new address. Written out rather than patched digit by digit,
// so that adapter numbers of 10 and more read as numbers too (for one digit both are the same).
void RenameAddress(TDeviceEntry& e) {
  const char* rest = std::strchr(e.Name, ',');
  // Built in a second buffer because rest points into e.Name, and snprintf must not read from the
  // array it writes. "0:0:0,D: ..." with HaId 3 becomes "3:0:0,D: ...".
  char name[sizeof e.Name];
  std::snprintf(name, sizeof name, "%d:0:0%s", e.HaId, rest ? rest : ",");
  std::memcpy(e.Name, name, sizeof name);
}

// Drives without an address get adapter numbers above the real ones and go to the end.
void RenumberSpares(TSCSIDevice& d, int spare) {
  // spare went down by one for each drive stored at the back: in a list of 10 it starts at 9 and
  // is 7 after two such drives, so count is 10 - 1 - 7 = 2.
  int count = kMaxDevices - 1 - spare;
  int next = 0;  // with no addressed drive at all, numbering starts at 0
  // Real adapters 0 and 2 give next = 3, so the first drive without address becomes adapter 3 and
  // the second 4.
  for (int i = 0; i < d.NoOfDevices; ++i) next = std::max(next, d.Devices[i].HaId + 1);
  TDeviceEntry entries[kMaxDevices];
  std::shared_ptr<TTransport> transports[kMaxDevices];
  std::string paths[kMaxDevices];
  // All are lifted out before any is put back, since in a nearly full list the target slots
  // overlap the source slots. Going down from the last slot restores the order in which the drives
  // were found.
  for (int k = 0; k < count; ++k) {
    int src = kMaxDevices - 1 - k;
    entries[k] = d.Devices[src];
    transports[k] = std::move(d.EntryTransport[src]);
    paths[k] = std::move(d.EntryPath[src]);
  }
  for (int k = 0; k < count; ++k) {
    int dst = d.NoOfDevices + k;
    entries[k].HaId = uint8_t(next++);
    RenameAddress(entries[k]);
    d.Devices[dst] = entries[k];
    d.EntryTransport[dst] = std::move(transports[k]);
    d.EntryPath[dst] = std::move(paths[k]);
  }
  d.NoOfDevices = uint8_t(d.NoOfDevices + count);
}

bool ScanPassThrough(TSCSIDevice& d, TDriveHost& host) {
  int spare = kMaxDevices - 1;
  int opened = 0;
  for (const std::string& name : host.DriveNames()) {
    // Slots NoOfDevices to spare are free, both included, so equal values still leave room for one
    // drive.
    if (d.NoOfDevices > spare) break;  // the list is full
    uint32_t type = host.DriveType(name);
    if (type == kDriveTypeCDROM) {
      ScanDrive(d, host, name, spare, opened);
    } else {
      Log(d, name + ": ( " + std::to_string(type));
    }
    Log(d, ")\r\n", 3);
  }
  if (opened == 0) return false;
  d.ASPIInitialized = d.UsingSPTI = true;
  RenumberSpares(d, spare);
  return true;
}

// Sends an ASPI block and waits for its completion event.
uint32_t SendAspiAndWait(TAspiLibrary& aspi, TSRB_ExecSCSICmd& srb) {
  // The library reaches this event on the stack through SRB_PostProc, so a pending command must be
  // waited for before the function returns. The value returned is only the library's immediate
  // answer, possibly SS_PENDING; the outcome is in srb.SRB_Status.
  platform::Event done(true);
  srb.SRB_PostProc = &done;
  uint32_t r = aspi.SendASPI32Command(&srb);
  if (r == SS_PENDING) done.Wait(UINT32_MAX);
  done.Reset();
  srb.SRB_PostProc = nullptr;
  return r;
}

char LetterOfAddress(TSCSIDevice& d, TDriveHost& host, const TDeviceEntry& e) {
  for (const std::string& name : host.DriveNames()) {
    uint32_t error = 0;
    std::string why;
    std::shared_ptr<TTransport> t = host.Open(name, 0, error, why);
    if (!t) t = host.Open(name, 1, error, why);
    TSCSI_ADDRESS a{};
    if (t && t->GetAddress(a) && a.PortNumber == e.HaId && a.TargetId == e.Target && a.Lun == e.Lun)
      return LetterOf(name);
  }
  (void)d;
  return '?';
}

void ScanAspiUnit(TSCSIDevice& d, TAspiLibrary& aspi, TDriveHost* host, uint8_t ha, uint8_t target,
                  uint8_t lun) {
  TSRB_ExecSCSICmd srb = InquiryRequest(d);
  srb.SRB_HaId = ha;
  srb.SRB_Target = target;
  srb.SRB_Lun = lun;
  SendAspiAndWait(aspi, srb);
  if (srb.SRB_Status != SS_COMP || d.tmpBuffer[0] != kDriveTypeCDROM) return;
  InquiryTexts texts = CleanInquiry(d.tmpBuffer, true);
  TDeviceEntry& e = d.Devices[d.NoOfDevices];
  e = TDeviceEntry{};
  e.HaId = ha;
  e.Target = target;
  e.Lun = lun;
  e.DeviceType = kDriveTypeCDROM;
  // LetterOfAddress compares HaId, Target and Lun, so they are filled in above. A letter from the
  // disk info below takes precedence: drive number 3 gives 'A' + 3 = 'D'.
  e.DriveLetter = host ? LetterOfAddress(d, *host, e) : '?';
  d.srbdi = TSRB_GetDiskInfo{};
  d.srbdi.SRB_Cmd = SC_GET_DISK_INFO;
  d.srbdi.SRB_HaId = ha;
  d.srbdi.SRB_Target = target;
  d.srbdi.SRB_Lun = lun;
  if (aspi.SendASPI32Command(&d.srbdi) == SS_COMP) e.DriveLetter = char('A' + d.srbdi.SRB_Int13HDriveInfo);
  FormatName(e, ha, target, lun, std::string(1, e.DriveLetter), texts);
  ++d.NoOfDevices;
}

// The system's library belongs to one enumeration; the record never keeps a pointer to it.
TAspiLibrary* ActiveAspi(TSCSIDevice& d) { return d.Aspi ? d.Aspi : d.OwnAspi.get(); }

bool ScanAspi(TSCSIDevice& d, const std::string& path, TDriveHost* host) {
  d.NoOfDevices = 0;
  if (!d.Aspi) d.OwnAspi = SystemAspiLibrary();
  TAspiLibrary* aspi = ActiveAspi(d);
  // The order matters: the library must be loaded before its entry points are checked, and they
  // must be there before one is called.
  if (!aspi || !aspi->Load(path.empty() ? "WNASPI32.DLL" : path) || !aspi->HasEntryPoints() ||
      aspi->GetASPI32SupportInfo() == 0)
    return false;
  d.ASPIInitialized = true;
  TSRB_HAInquiry hai{};
  aspi->SendASPI32Command(&hai);
  int adapters = hai.HA_Count == 0 ? 7 : hai.HA_Count;
  // More units than the list holds are left out.
  for (int ha = 0; ha < adapters; ++ha)
    for (int target = 0; target < 8; ++target)
      for (int lun = 0; lun < 7; ++lun)
        if (d.NoOfDevices < kMaxDevices) ScanAspiUnit(d, *aspi, host, uint8_t(ha), uint8_t(target), uint8_t(lun));
  return true;
}

void StoreSense(TSCSIDevice& d, const TSRB_ExecSCSICmd& srb) {
  std::memcpy(&d.LastSenseInfo, srb.SenseArea, sizeof d.LastSenseInfo);
  // An additional sense code of 0 leaves the last error in place, so a later good command does not
  // wipe it. Code 3Ah with qualifier 00h gives 3Ah * 256 + 0 = 3A00h.
  if (d.LastSenseInfo.AddSenseCode != 0) {
    d.DeviceError = uint16_t(d.LastSenseInfo.AddSenseCode * 256 + d.LastSenseInfo.AddSenQual);
    d.DeviceErrorSense = d.LastSenseInfo;
  }
}

// The part of a data-in buffer the drive did not fill is cleared, so no reply is ever read beyond
// what the drive returned.
void ClearUntransferred(const TSRB_ExecSCSICmd& srb, uint32_t transferred) {
  if ((srb.SRB_Flags & SRB_FLAG_DATA_IN) && srb.SRB_BufPointer && transferred < srb.SRB_BufLen)
    std::memset(srb.SRB_BufPointer + transferred, 0, srb.SRB_BufLen - transferred);
}

}  // namespace

bool EnumerateDevices(TSCSIDevice& d, bool NoInternalASPI, const std::string& ASPIDLLPath,
                      const std::string& LogFileName) {
  // Has to come before CreateLog, because the reset also drops an open log.
  ResetRecord(d);
  d.DoNotUseSPTI = NoInternalASPI;
  d.NoOfDevices = 0;
  // A log that cannot be created leaves logging off; the enumeration goes on.
  if (!LogFileName.empty()) CreateLog(d, LogFileName);
  FillCommandNames(d.cn);
  TDriveHost* host = d.Host;
  if (!host) {
    d.OwnHost = SystemDriveHost(d.ExtraDrives);
    host = d.OwnHost.get();
  }
  if (!d.DoNotUseSPTI && ScanPassThrough(d, *host)) return true;
  return ScanAspi(d, ASPIDLLPath, host);
}

void CloseDevice(TSCSIDevice& d) {
  d.fdbg.reset();
  if (d.Transport) d.Transport->Close();
}

std::string GetDeviceName(const TSCSIDevice& d, uint8_t DeviceIndex) {
  return DeviceIndex < d.NoOfDevices ? std::string(d.Devices[DeviceIndex].Name) : std::string();
}

// Compares whole strings. Only the transport scan fills EntryPath, so drives listed by ASPI are
// not found by path.
int FindDevice(const TSCSIDevice& d, const std::string& path) {
  for (int i = 0; i < d.NoOfDevices; ++i)
    if (d.EntryPath[i] == path) return i;
  return -1;
}

// Holds its own reference, so the drive can be given back even if another is selected meanwhile.
// Without a transport nothing is refused and Held answers true. After a refusal the pointer is
// dropped, so Release cannot end a hold that was never gained.
TExclusiveAccess::TExclusiveAccess(TSCSIDevice& d) : transport_(d.Transport) {
  refused_ = transport_ && !transport_->BeginExclusiveAccess();
  if (refused_) transport_ = nullptr;
}

std::string DriveInUseText(const TSCSIDevice& d) {
  bool selected = d.Transport && d.SelectedDevice < d.NoOfDevices;
  return (selected ? d.EntryPath[d.SelectedDevice] : std::string("the drive")) + " is in use by another program";
}

void TExclusiveAccess::Release() {
  // Emptied before the call, which makes a second Release, such as the destructor's, do nothing.
  if (transport_) std::exchange(transport_, nullptr)->EndExclusiveAccess();
}

uint8_t SendPassThrough(TSCSIDevice& d, TSRB_ExecSCSICmd& srb) {
  TTransferResult r;
  if (!d.Transport) {
    srb.SRB_Status = SS_ERR;
    d.LastTransferred = 0;
    return SS_ERR;
  }
  d.Transport->Send(srb, r);
  d.LastWinError = r.systemError;
  d.LastTransferred = r.transferred;
  ClearUntransferred(srb, r.transferred);
  // TSGIOTransport ignores this Close while it is held exclusively, so the hold lasts across the
  // commands of a run; otherwise it opens its handle again at the next Send.
  if (d.CloseFH) d.Transport->Close();
  return srb.SRB_Status;
}

uint8_t ExecSCSICommand(TSCSIDevice& d, TSRB_ExecSCSICmd& srb) {
  // A 255 in HaID or Target stops the command here. Nothing is sent or logged then, and
  // LastCommand and LastTransferred keep their earlier values.
  if (!d.ASPIInitialized || d.HaID == 255 || d.Target == 255) {
    srb.SRB_Status = SS_ERR;
    return SS_ERR;
  }
  srb.SRB_HaId = d.HaID;
  srb.SRB_Target = d.Target;
  srb.SRB_Lun = d.Lun;
  srb.SRB_SenseLen = 24;
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  d.LastCommand = srb.CDBByte[0];
  d.LastWinError = 0;
  // The transports answer before Send returns; only an ASPI library completes through an event.
  uint32_t r;
  if (d.UsingSPTI) {
    r = SendPassThrough(d, srb);
  } else {
    r = SendAspiAndWait(*ActiveAspi(d), srb);
    // The full buffer length is recorded on this route; on the other one SendPassThrough stores
    // the count the transport reports.
    d.LastTransferred = srb.SRB_BufLen;
  }
  if (d.fdbg) {
    char line[640];
    SYSTEMTIME utc = platform::FileTimeToSystemTime(platform::GetSystemTimeAsFileTime());
    Log(d, line, FormatLogLine(d, srb, utc, line, sizeof line));
  }
  d.TargetBusy = r != SS_PENDING && r != SS_COMP && srb.SRB_TargStat == STATUS_BUSY;
  StoreSense(d, srb);
  return srb.SRB_Status;
}

size_t FormatLogLine(const TSCSIDevice& d, const TSRB_ExecSCSICmd& srb, const SYSTEMTIME& utc,
                     char* out, size_t capacity) {
  size_t n = 0;
  auto put = [&](const char* fmt, auto... args) {
    if (n < capacity) {
      int w = std::snprintf(out + n, capacity - n, fmt, args...);
      // w is the untruncated length, so n is held at capacity - 1, where the final zero stands.
      // Once the line is full, further calls write nothing but that zero, and a capacity of 0
      // writes nothing at all.
      n = std::min(capacity - 1, n + size_t(w > 0 ? w : 0));
    }
  };
  // A buffer off a 4-byte boundary is marked with its address.
  if (reinterpret_cast<uintptr_t>(srb.SRB_BufPointer) % 4 != 0)
    put("- NAL -> %" PRIXPTR " ", reinterpret_cast<uintptr_t>(srb.SRB_BufPointer));
  put("%02d:%02d:%03d %s (%02X) {%02X:%02X} - %X:%X:%X <%02X> [%05X] ", int(utc.wMinute),
      int(utc.wSecond), int(utc.wMilliseconds), srb.CDBByte[0] < 255 ? d.cn[srb.CDBByte[0]] : "",
      unsigned(srb.CDBByte[0]), unsigned(srb.SRB_Flags), unsigned(srb.SRB_CDBLen), unsigned(srb.SRB_HaId),
      unsigned(srb.SRB_Target), unsigned(srb.SRB_Lun), unsigned(srb.SRB_Status), unsigned(srb.SRB_BufLen));
  for (int i = 1; i < 16; ++i) put("%02X ", unsigned(srb.CDBByte[i]));
  put("%s", "| ");
  uint32_t shown = srb.SRB_BufPointer ? std::min<uint32_t>(srb.SRB_BufLen, 100) : 0;
  for (uint32_t i = 0; i < shown; ++i) put("%02X ", unsigned(srb.SRB_BufPointer[i]));
  put("%02X:%02X", unsigned(srb.SenseArea[12]), unsigned(srb.SenseArea[13]));
  if (d.UsingSPTI) put(", %u", d.LastWinError);
  put("%s", "\r\n");
  return n;
}

// ---- Diagnostic log ---------------------------------------------------------------------------------

bool OpenDebugLog(TSCSIDevice& d) { return OpenDebugLogAt(d, platform::DefaultDriveLogPath()); }

// A log file that cannot be created answers false and leaves logging off.
bool OpenDebugLogAt(TSCSIDevice& d, const std::string& path) { return CreateLog(d, path); }

bool CloseDebugLog(TSCSIDevice& d) {
  if (!d.fdbg) return false;
  d.fdbg.reset();
  return true;
}

}  // namespace kel
