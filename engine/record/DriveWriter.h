// Recording to the medium in a drive: the write target that readies the medium at the run start,
// programs the drive when the writer starts, writes every packet with its retry rules, and closes
// track and session in the way each kind of medium needs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "drive/DeviceTypes.h"
#include "drive/SCSILib.h"
#include "mmc/SenseRules.h"
#include "record/DriveFailure.h"
#include "stream/CDBurner.h"

namespace kel {

class TDriveTarget final : public TWriteTarget {
 public:
  // Other programs are kept off the drive, and a drive at work is waited on, from here until the
  // run is closed or given up.
  TDriveTarget(TCDFiles& cd, TSCSIDevice& d)
      : cd_(cd), d_(d), access_(d), patience_(d, kDriveAtWork), failure_(cd, d) {}
  // False when another program holds the drive: the run must not start.
  bool Held() const { return access_.Held(); }
  // Before the run starts, with nothing written, on the medium the drive was last found to hold:
  // what the session goes over or behind must allow it. On an overwritable medium the earlier
  // volume must leave free the blocks of the new descriptor set (and of the UDF anchor); on other
  // media an open session that an earlier run left is closed first. False after saying why, the
  // medium unchanged.
  bool MayStart();
  // Run start: write parameters, formatting of DVD-RW media, and where the session begins.
  void SetUp(TCDFiles& cd) override;
  // Writer start: cache, speeds, streaming and the track reservation of DVD-R.
  void Start() override;
  // One packet at a time: each goes to the drive in a WRITE (10) of its own, with its own tries
  // and its place in the buffer polling.
  uint32_t MaxWrite() const override { return kPacketSize; }
  bool Write(const uint8_t* data, uint32_t size) override;
  // Closes track and session (also after a failed write); false when the medium may not hold
  // what was written.
  bool Close() override;

 private:
  bool WriteWithRetries(uint32_t lba, const uint8_t* data, uint32_t size, bool firstPacket);
  bool MayGrowVolume();
  bool CloseOpenSession();
  void HoldDescriptors(const uint8_t* data, uint32_t size);
  bool RewriteStart(const uint8_t* data, uint32_t size);
  bool Commit();
  void FormatUnformattedDVDPlusRW();
  void PollBuffer();
  bool CloseSequence();
  // Closes track and session; `finalize` closes the disc too where the medium allows it.
  bool CloseByMedium(bool finalize);
  bool CloseOther(bool finalize);
  // SYNCHRONIZE CACHE; a refusal fails the recording.
  void Sync(bool immed);
  // The wait for a long operation; one that ends with a medium or hardware error fails the
  // recording.
  bool Await(const std::function<bool()>& query);
  bool AwaitDiscInformation();
  bool CloseWriteOnce(bool anyAccepted);

  TCDFiles& cd_;
  TSCSIDevice& d_;
  TMedium m_ = mtUNKNOWN;
  TExclusiveAccess access_;
  TPatience patience_;
  TDriveFailure failure_;  // the first failure, kept for the caller
  uint32_t p_ = 0;           // the next block address on the medium
  uint32_t written_ = 0;     // blocks of the image written
  // On an overwritable medium the blocks from 16 that make the new volume visible, written last.
  std::vector<uint8_t> descriptors_;
  uint32_t oldSetEnd_ = 0;   // the end of the earlier volume's descriptor set; 0 without one
  int32_t q_ = 0;            // complete sessions before this one
  int32_t bufferPoll_ = 2;   // packets until the drive buffer is read
  bool polling_ = true;
  bool started_ = false;
  bool firstPacket_ = true;
  bool syncFailed_ = false;
};

// Records the prepared compilation to the medium in the drive. False with error number 1 (nothing
// sent, no event) when it is not prepared, and after the write-done report of failure when the
// run was aborted before the writer started.
bool Burn(TCDFiles& cd, TSCSIDevice& d, TObject* component, const TWriteDoneEvent& onWriteDone);
// Records an existing image file unchanged. False with error number 2 (no event) when the file
// cannot be opened.
bool BurnISOImageW(TCDFiles& cd, TSCSIDevice& d, const std::u16string& fileName, TObject* component,
                   const TWriteDoneEvent& onWriteDone);
bool BurnISOImage(TCDFiles& cd, TSCSIDevice& d, std::string_view fileName, TObject* component,
                  const TWriteDoneEvent& onWriteDone);

// The size in blocks of the volume that a new session on the overwritable medium in the drive
// grows; 0 on media whose sessions stand apart (or a blank one).
uint32_t GrownVolumeSize(TSCSIDevice& d);
// The blocks an image file may take: the whole of an overwritable medium, which it overwrites
// from block 0, the free blocks of any other.
uint32_t ImageCapacity(TSCSIDevice& d);

}  // namespace kel
