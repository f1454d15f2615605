// The MMC command layer: one builder per command, and the queries and settings that turn replies
// into the answers the component gives.
#pragma once

#include <cstdint>

#include "drive/DeviceTypes.h"

namespace kel {

// ---- Command builders: each sends one command (waited on while the drive is at work, as the
// TPatience in force says) and answers whether the drive accepted it ----
bool TestUnitReady(TSCSIDevice& d);
bool RezeroUnit(TSCSIDevice& d);
bool Inquiry(TSCSIDevice& d, uint8_t* buffer64);
bool LoadMedium(TSCSIDevice& d, bool Immediate);
bool EjectMedium(TSCSIDevice& d, bool Immediate);
bool LockMedium(TSCSIDevice& d);
bool UnlockMedium(TSCSIDevice& d);
bool FormatUnit(TSCSIDevice& d, uint8_t byte1, const uint8_t* list, uint32_t length);
bool ReadTOC(TSCSIDevice& d, uint8_t format, uint8_t number, bool msf, uint8_t* buffer, uint8_t length);
bool GetConfiguration(TSCSIDevice& d, void* buffer, uint16_t length, uint16_t feature);
// READ DISC STRUCTURE (READ DVD STRUCTURE before BD): `mediaType` 0 asks for a DVD's structure, 1
// for a BD's.
bool ReadDiscStructure(TSCSIDevice& d, uint8_t mediaType, uint8_t format, uint8_t* buffer, uint16_t length);
bool ReadDiscInformation(TSCSIDevice& d, void* buffer, uint16_t length);
bool ReadTrackInformation(TSCSIDevice& d, uint8_t track);
// READ CAPACITY: `blocks` is the last readable block + 1.
bool ReadCapacity(TSCSIDevice& d, uint32_t& blocks);
bool ReserveTrack(TSCSIDevice& d, uint32_t blocks);
bool ModeSelect10(TSCSIDevice& d, uint8_t* buffer, uint16_t length);
bool ModeSense10(TSCSIDevice& d, uint8_t* buffer, uint16_t length, uint8_t page, bool defaults);
bool CloseTrackSession(TSCSIDevice& d, bool Immed, uint8_t function, uint8_t number);
bool CloseTrackOrSession(TSCSIDevice& d, bool CloseTrack, bool Immed, uint8_t number);
// Also fills DeviceBufferSize and DeviceBufferPosition.
bool ReadBufferCapacity(TSCSIDevice& d);
bool SynchronizeCache(TSCSIDevice& d, bool Immed);
bool Blank(TSCSIDevice& d, bool minimal);
bool SetStreaming(TSCSIDevice& d, const uint8_t* descriptor28);
bool SetCDSpeed(TSCSIDevice& d, uint16_t readSpeed, uint16_t writeSpeed);
bool SendDVDStructure(TSCSIDevice& d, uint8_t format, const uint8_t* list, uint16_t length);

// ---- Block transfers, with the throughput bookkeeping of each direction ----
bool Read10(TSCSIDevice& d, uint32_t LBA, uint16_t Count, void* Buffer);
bool Write10(TSCSIDevice& d, uint32_t LBA, uint16_t Count, const void* Buffer, uint32_t Bytes);

void ResetTransferSamples(TSCSIDevice& d);
void AddTransferSample(TSCSIDevice& d, int64_t Ticks, int64_t Bytes);
// Bytes per second over the sample ring.
uint32_t CurrentTransferRate(const TSCSIDevice& d);

// ---- Parameter lists ----
inline constexpr uint8_t kFormatDVDRAM[12] = {0x00, 0x82, 0x00, 0x08, 0x00, 0x22, 0x21, 0x20, 0x00, 0x00, 0x08, 0x00};
inline constexpr uint8_t kFormatDVDPlusRW[12] = {0x00, 0x82, 0x00, 0x08, 0x00, 0x23, 0x05, 0x40, 0x98, 0x00, 0x00, 0x00};
inline constexpr uint8_t kFormatBDRE[12] = {0x00, 0x82, 0x00, 0x08, 0x00, 0x00, 0x02, 0x80, 0xC0, 0x00, 0x10, 0x00};
inline constexpr uint8_t kFormatDVDRWSequential[12] = {0x00, 0xA2, 0x00, 0x08, 0x00, 0x00, 0x03, 0xE8, 0x54, 0x00, 0x00, 0x10};
inline constexpr uint8_t kFormatDVDRWSequentialRetry[12] = {0x00, 0x82, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x54, 0x00, 0x00, 0x10};
inline constexpr uint8_t kFormatDVDRWRestricted[12] = {0x00, 0x82, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x10};
inline constexpr uint8_t kFormatUnitByte1 = 0x11;  // format data, format code 1

// The 28-byte performance descriptor of SET STREAMING.
void MakePerformanceDescriptor(uint32_t endLBA, uint32_t readSize, uint32_t writeSize, uint8_t out[28]);
// The 22-byte time stamp structure (format 0Fh) of SEND DVD STRUCTURE for a UTC time.
void MakeTimestampStructure(const SYSTEMTIME& utc, uint8_t out[22]);

// ---- Selection: a drive of the device list becomes the one every command goes to; its identity
// and capabilities are read ----
bool SelectDevice(TSCSIDevice& d, uint8_t DeviceIndex);
bool SelectDeviceByLetter(TSCSIDevice& d, char DriveLetter);

// ---- Queries and settings ----
bool ReadCapabilities(TSCSIDevice& d);
// Sends TEST UNIT READY; true when the drive answers that it holds no medium.
bool MediumAbsent(TSCSIDevice& d);
TMedium DiscIs(TSCSIDevice& d);
int32_t SessionsOnDisc(TSCSIDevice& d);
// The open session after the complete ones on a medium whose sessions stand apart; false when the
// last session is complete or none was begun.
bool OpenSessionOnDisc(TSCSIDevice& d, TOpenSession& open);
int32_t LastTrackInLastSession(TSCSIDevice& d);
bool Writable(TSCSIDevice& d);
bool Erasable(TSCSIDevice& d);
bool DeviceIsBurner(const TSCSIDevice& d);
// The capabilities read at the selection show no writing, and no feature of writing came either:
// the drive only reads. False when the drive gave no capabilities page, which shows nothing.
bool ReadsOnly(const TSCSIDevice& d);
// Blocks of the first fitting descriptor of READ FORMAT CAPACITIES; 0 when the command fails.
uint32_t ReadFormatCapacities(TSCSIDevice& d);
uint32_t ExistingVolumeSize(TSCSIDevice& d);
uint32_t FreeBlocksOnDisc(TSCSIDevice& d);
uint32_t TotalBlocksOnDisc(TSCSIDevice& d);
// The first block of session `session` (one track per session: its number is its track's), from
// READ TRACK INFORMATION or, where the drive has none, from the TOC.
bool SessionStart(TSCSIDevice& d, uint8_t session, uint32_t& start);
uint16_t DeviceMaxReadSpeed(TSCSIDevice& d);
uint16_t DeviceMaxWriteSpeed(TSCSIDevice& d);
uint16_t ReadSpeed(TSCSIDevice& d);
uint16_t WriteSpeed(TSCSIDevice& d);
uint16_t MaxWriteSpeed(TSCSIDevice& d);
bool SetDeviceSpeed(TSCSIDevice& d, uint16_t ReadSpeed, uint16_t WriteSpeed);
bool UnlockDrive(TSCSIDevice& d);
bool FlushCache(TSCSIDevice& d);
bool SetWriteParameters(TSCSIDevice& d, bool TestWrite, bool BurnProof, TMedium Medium, bool MultiSession);

}  // namespace kel
