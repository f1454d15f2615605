// The records of drive access: the drive-access state that the component holds for the selected
// drive, with the recording options that its settings act on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drive/SCSIDefs.h"
#include "drive/transports/Transport.h"
#include "platform/Platform.h"
#include "tree/TreeTypes.h"

namespace kel {

struct TWaitPolicy;

inline constexpr int kMaxDevices = 26;
inline constexpr int kSampleSlots = 64;

// The system handle of the selected drive lives in its transport (Transport below), which opens
// it on the first command and gives it up when CloseFH asks.
struct TSCSIDevice {
  platform::HWND hWNDFE = nullptr;  // receiver of the erase completion; nil calls the handler directly
  alignas(16) uint8_t tmpBuffer[65536] = {};
  TCommandNames cn = {};
  TSCSI_ADDRESS SCSI_ADDRESS = {};
  TDeviceEntry Devices[kMaxDevices];
  uint8_t NoOfDevices = 0;
  char DriveLetter = '?';
  uint8_t DeviceType = 255;
  uint32_t LastWinError = 0;
  bool CloseFH = false;
  bool DoNotUseSPTI = false;
  bool ASPIInitialized = false;
  bool UsingSPTI = false;
  TSRB_GetDiskInfo srbdi = {};
  uint8_t SelectedDevice = 0;
  uint8_t HaID = 255, Target = 255, Lun = 255;
  char Vendor[9] = {};
  char ProductID[17] = {};
  TMedium Medium = mtUNKNOWN;
  TSENSE LastSenseInfo = {};
  bool TargetBusy = false;
  bool BurnProof = true;
  std::unique_ptr<platform::File> fdbg;
  uint16_t DeviceError = 0;
  // The answer that last set DeviceError: its sense key tells what kind of error the number is,
  // and its information field may name the block.
  TSENSE DeviceErrorSense = {};
  uint32_t DeviceBufferSize = 0, DeviceBufferPosition = 0;
  alignas(8) TTrackInformation TrackInformation = {};
  alignas(8) TDiscInformation DiscInformation = {};
  alignas(8) TDiscInformation BGFDI = {};
  alignas(8) TConfigHeader ConfigHeader = {};
  double bmWStart = 0, bmWStop = 0, bmWTotal = 0, bmWSize = 0;
  uint8_t bmWCounter = 0;
  uint16_t bmWriteSpeed = 0, bmAvgWriteSpeed = 0;
  double bmRStart = 0, bmRStop = 0, bmRTotal = 0, bmRSize = 0;
  uint8_t bmRCounter = 0;
  uint16_t bmAvgReadSpeed = 0, bmReadSpeed = 0;
  alignas(8) TModePage2A ModePage2A = {};
  TDC dc = {};
  char ErrStr[257] = {};
  char16_t ErrStrW[257] = {};
  TEraseDoneEvent cbEraseDone;
  bool QuickErase = false;
  alignas(8) TModePage05 ModePage05 = {};
  uint16_t WriteSpeed = 0, ReadSpeed = 0;
  bool TestWrite = false;
  bool FinalizeDisc = false;
  int64_t qTime[kSampleSlots] = {};
  int64_t qBytes[kSampleSlots] = {};
  int32_t qIndex = 0;
  double QPFreq = 0;

  // ---- Transports (this system's additions; all survive EnumerateDevices) ----
  // Where the device list looks for drives; the system's when null.
  TDriveHost* Host = nullptr;
  // The ASPI library; the system's when null.
  TAspiLibrary* Aspi = nullptr;
  // Drive URLs added through the engine, scanned after KELBURN_DRIVES.
  std::vector<std::string> ExtraDrives;
  // The engine's version text, the first line of every log.
  std::string VersionText;

  // ---- Per enumeration ----
  std::shared_ptr<TTransport> EntryTransport[kMaxDevices];
  std::string EntryPath[kMaxDevices];   // the device path or URL of each entry
  std::unique_ptr<TDriveHost> OwnHost;  // the system's host while it is used
  std::unique_ptr<TAspiLibrary> OwnAspi;
  std::string OpenFailures;  // one line per drive that could not be opened
  // The transport of the selected drive.
  std::shared_ptr<TTransport> Transport;
  // The operation code of the last command sent.
  uint8_t LastCommand = 0;
  // Data bytes the last command moved; replies are never read beyond them.
  uint32_t LastTransferred = 0;
  // The first-use speed of Read10/Write10 is taken once per selection.
  bool bmRSeeded = false, bmWSeeded = false;
  // The selected drive refused the default values of page 2Ah; its current values stand in for
  // them without asking again.
  bool CapabilityDefaultsRefused = false;
  // The last DiscIs had no current profile: the drive refused GET CONFIGURATION in both lengths,
  // and the kind came from other answers or stayed unknown.
  bool ProfileRefused = false;
  // How a drive that answers that it is at work is waited on (while recording or erasing); every
  // command answers at once when null.
  const TWaitPolicy* Patience = nullptr;
  // The drive stayed at work through a whole wait and has not answered otherwise since: it is not
  // waited on again until it does.
  bool PatienceSpent = false;
};

// A session that a recording began on a sequential medium and never closed: a run that failed, was
// stopped, or lost its drive or its program on the way.
struct TOpenSession {
  uint32_t number = 0;    // counted with the complete sessions before it
  uint32_t start = 0;     // its first block
  uint32_t recorded = 0;  // blocks recorded in it
};

}  // namespace kel
