// The records that travel between the engine and a drive: the request block, sense data, the
// device list entry, and the MMC replies and mode pages the engine keeps, laid out byte for byte
// as the drive sends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kel {

// ---- Big-endian fields ------------------------------------------------------------------------

inline uint16_t GetBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint16_t SwapBE16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint32_t SwapBE32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

#pragma pack(push, 1)

// Fixed-format sense data.
struct TSENSE {
  uint8_t ErrorCode, SegmentNum, SenseKey;
  uint8_t InfoByte0, InfoByte1, InfoByte2, InfoByte3;
  uint8_t AddSenLen;
  uint8_t ComSpecInf0, ComSpecInf1, ComSpecInf2, ComSpecInf3;
  uint8_t AddSenseCode, AddSenQual, FieldRepUCode;
  uint8_t SenKeySpec15, SenKeySpec16, SenKeySpec17;
  uint8_t AddSenseBytes[14];
};
static_assert(sizeof(TSENSE) == 32);

inline constexpr uint8_t SRB_DIR_NONE = 0x40;  // event notification, no data
inline constexpr uint8_t SRB_DIR_IN = 0x48;
inline constexpr uint8_t SRB_DIR_OUT = 0x50;
inline constexpr uint8_t SRB_FLAG_DATA_IN = 0x08;
inline constexpr uint8_t SRB_FLAG_DATA_OUT = 0x10;

inline constexpr uint8_t SS_PENDING = 0;
inline constexpr uint8_t SS_COMP = 1;
inline constexpr uint8_t SS_ERR = 4;
inline constexpr uint8_t SC_EXEC_SCSI_CMD = 2;
inline constexpr uint8_t SC_GET_DISK_INFO = 6;
inline constexpr uint8_t STATUS_CHECK_CONDITION = 0x02;
inline constexpr uint8_t STATUS_BUSY = 0x08;

// The request block every command travels in. Its two pointers are 32-bit in the ASPI layout; on
// a 64-bit build they are native pointers, which widens the record as a 64-bit ASPI library
// takes it.
struct TSRB_ExecSCSICmd {
  uint8_t SRB_Cmd, SRB_Status, SRB_HaId, SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target, SRB_Lun;
  uint16_t SRB_Rsvd1;
  uint32_t SRB_BufLen;
  uint8_t* SRB_BufPointer;
  uint8_t SRB_SenseLen, SRB_CDBLen, SRB_HaStat, SRB_TargStat;
  void* SRB_PostProc;
  uint8_t SRB_Rsvd2[20];
  uint8_t CDBByte[16];
  uint8_t SenseArea[32];
};
static_assert(sizeof(TSRB_ExecSCSICmd) == 96 + 2 * (sizeof(void*) - 4));
static_assert(offsetof(TSRB_ExecSCSICmd, CDBByte) == 48 + 2 * (sizeof(void*) - 4));
// The 32-bit libraries found in the field take exactly this layout.
static_assert(sizeof(void*) != 4 ||
              (offsetof(TSRB_ExecSCSICmd, SRB_Target) == 8 && offsetof(TSRB_ExecSCSICmd, SRB_BufLen) == 12 &&
               offsetof(TSRB_ExecSCSICmd, SRB_BufPointer) == 16 && offsetof(TSRB_ExecSCSICmd, SRB_SenseLen) == 20 &&
               offsetof(TSRB_ExecSCSICmd, SRB_TargStat) == 23 && offsetof(TSRB_ExecSCSICmd, SRB_PostProc) == 24 &&
               offsetof(TSRB_ExecSCSICmd, SRB_Rsvd2) == 28 && offsetof(TSRB_ExecSCSICmd, CDBByte) == 48 &&
               offsetof(TSRB_ExecSCSICmd, SenseArea) == 64));

struct TSRB_HAInquiry {
  uint8_t SRB_Cmd, SRB_Status, SRB_HaId, SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t HA_Count;
  uint8_t HA_Rest[51];
};
static_assert(sizeof(TSRB_HAInquiry) == 60);

struct TSRB_GetDiskInfo {
  uint8_t SRB_Cmd, SRB_Status, SRB_HaId, SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target, SRB_Lun, SRB_DriveFlags, SRB_Int13HDriveInfo, SRB_Heads, SRB_Sectors;
  uint8_t SRB_Rsvd1[10];
};
static_assert(offsetof(TSRB_GetDiskInfo, SRB_Target) == 8 && offsetof(TSRB_GetDiskInfo, SRB_Int13HDriveInfo) == 11);

struct TSCSI_ADDRESS {
  uint32_t Length;
  uint8_t PortNumber, PathId, TargetId, Lun;
};

// READ DISC INFORMATION reply.
struct TDiscInformation {
  uint16_t DataLen;
  uint8_t info;  // bit 4 erasable, bits 3-2 state of last session, bits 1-0 disc status
  uint8_t FirstTrack, Sessions, FirstTrackOfLastSession, LastTrackOfLastSession;
  uint8_t info2, DiscType;
  uint8_t Resvd1, Resvd2, Resvd3;
  uint32_t DiscIdentification;
  uint8_t Resvd4[48];
};
static_assert(sizeof(TDiscInformation) == 64);

// READ TRACK INFORMATION reply; after a successful read the length and the 32-bit fields are in
// host order.
struct TTrackInformation {
  uint16_t DataLength;
  uint8_t TrackNumber, SessionNumber, Reserved1;
  uint8_t info1;
  uint8_t info2;  // bit 4 fixed packet
  uint8_t Reserved2;
  uint32_t TrackStartAddress, NextWritableAddress, FreeBlocks, FixedPacketSize, TrackSize,
      LastRecordedAddress;
  uint8_t TrackNumber2, SessionNumber2, Res3, Res4, Res5, Res6;
};
static_assert(sizeof(TTrackInformation) == 38);

// GET CONFIGURATION reply head with the first feature descriptor.
struct TConfigHeader {
  uint32_t DataLength;
  uint16_t Reseverd1;
  uint16_t CurrentProfile;
  uint16_t FeatureCode;
  uint8_t Version, AdditionalLength;
  uint8_t info;
  uint8_t OtherData[101];
};
static_assert(sizeof(TConfigHeader) == 114);

// Capabilities page 2Ah (64 bytes kept) and the two device maxima in host order.
struct TModePage2A {
  uint8_t PageCode, PageLen;
  uint8_t ReadInfo, WriteInfo, OtherInfo;
  uint8_t CDDASupported, Lock, SepChanVol;
  uint16_t MaxReadSpeed, NumVolLevels, BufferSize, CurReadSpeed;
  uint8_t Reserved16, BCK;
  uint16_t MaxWriteSpeed, CurWriteSpeed;
  uint8_t Others[42];
  uint16_t DeviceMaxReadSpeed, DeviceMaxWriteSpeed;
};
static_assert(offsetof(TModePage2A, DeviceMaxReadSpeed) == 64);

// Write parameters page 05h.
struct TModePage05 {
  uint8_t PageCode, PageLen;
  uint8_t WriteType;  // bit 6 BUFE, bit 5 LS_V, bit 4 test write, bits 3-0 write type
  uint8_t TrackMode;  // bits 7-6 multi-session, bit 5 fixed packet, bits 3-0 track mode
  uint8_t DBType, LinkSize, Res6, Init_App_Code, SessionFormat, Res9;
  uint32_t PacketSize;    // big-endian
  uint16_t PauseLength;   // big-endian
  uint8_t MediaCatNo[16];
  uint8_t ISRC[16];
  uint8_t SubHeader[4];
  uint8_t Vendors[20];
};
static_assert(sizeof(TModePage05) == 72);

#pragma pack(pop)

struct TDeviceEntry {
  char DriveLetter = '?';
  uint8_t DeviceType = 0;
  uint8_t HaId = 0, Target = 0, Lun = 0;
  // 128 bytes on the systems of drive letters; drive URLs and device paths need more room.
  char Name[512] = {};
};

enum TMedium : uint8_t {
  mtUNKNOWN, mtCDROM, mtCDR, mtCDRW, mtDVDROM, mtDVDR, mtDVDRAM, mtDVDRW, mtDVDRWRO, mtDVDRWSR,
  mtDVDPLUSRW, mtDVDPLUSR, mtDVDPLUSRDL, mtBDROM, mtBDRSR, mtBDRRR, mtBDRE, mtHDDVDROM, mtHDDVDR,
  mtHDDVDRAM, mtDDCDROM, mtDDCDR, mtDDCDRW,
};
inline constexpr int kMediumCount = 23;
// The name of each kind without its "mt" prefix.
const char* MediumName(TMedium m);

struct TDC {
  bool Read_CDR, Read_CDRW, Read_Method2, Read_DVDR, Read_DVDRW, Read_DVDRAM, Read_DVDPLUSR,
      Read_DVDPLUSRDL, Read_DVDPLUSRW, Read_DVDROM, Read_BDROM, Read_BDR, Read_BDRE, Read_HDDVDROM,
      Read_HDDVDR, Read_HDDVDRAM;
  bool Write_CDR, Write_CDRW, Write_DVDR, Write_DVDRW, Write_DVDRAM, Write_DVDPLUSR,
      Write_DVDPLUSRDL, Write_DVDPLUSRW, Write_BDR, Write_BDRE, Write_HDDVDR, Write_HDDVDRAM;
  bool TestWrite, UnderRunProtection;
};

// Operation codes the engine sends.
namespace op {
inline constexpr uint8_t TEST_UNIT_READY = 0x00, REZERO_UNIT = 0x01, REQUEST_SENSE = 0x03,
                         FORMAT_UNIT = 0x04, INQUIRY = 0x12, START_STOP_UNIT = 0x1B,
                         PREVENT_ALLOW = 0x1E, READ_FORMAT_CAPACITIES = 0x23, READ_CAPACITY = 0x25,
                         READ_10 = 0x28, WRITE_10 = 0x2A, SYNCHRONIZE_CACHE = 0x35,
                         READ_TOC = 0x43, GET_CONFIGURATION = 0x46,
                         READ_DISC_INFORMATION = 0x51, READ_TRACK_INFORMATION = 0x52,
                         RESERVE_TRACK = 0x53, MODE_SELECT_10 = 0x55, MODE_SENSE_10 = 0x5A,
                         CLOSE_TRACK_SESSION = 0x5B, READ_BUFFER_CAPACITY = 0x5C, BLANK = 0xA1,
                         READ_DISC_STRUCTURE = 0xAD, SET_STREAMING = 0xB6, SET_CD_SPEED = 0xBB,
                         SEND_DVD_STRUCTURE = 0xBF;
}  // namespace op

// The command names of the log, blank-padded to 22 characters; empty for codes without a name.
using TCommandNames = char[255][23];
void FillCommandNames(TCommandNames& cn);

}  // namespace kel
