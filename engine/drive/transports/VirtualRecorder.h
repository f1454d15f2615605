// An MMC recorder in this process: a drive that answers the MMC commands of a CD, DVD and BD
// recorder for one medium of a chosen kind, keeping the recorded blocks in a sparse backing file
// of 2048-byte blocks and the medium's state (sessions, tracks, formatting) in a small state file
// beside it, so that a disc recorded by one process is found again by the next.
//
// Programs share the medium as they share a drive: through locks on the backing file. A recording
// or an erase holds it exclusively from its start to its end (BeginExclusiveAccess), and so does a
// recorder with changes not yet in its state file; every other command on the medium takes a
// shared lock for its own time and first reads again what another program may have changed. A
// command that cannot have its lock answers as a drive another program holds: it is not delivered
// (platform::kErrorInUse).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/transports/Transport.h"
#include "platform/Platform.h"
#include "platform/RoomAhead.h"

namespace kel {

struct TVirtualMediumState;

enum class TVirtualKind { CDROM, CDR, CDRW, DVDROM, DVDR, DVDRW, DVDRWRO, DVDPLUSR, DVDPLUSRDL, DVDPLUSRW, DVDRAM, BDR, BDRE };
// "cd-rom", "cd-r", ... "bd-re", as drive URLs spell them.
bool ParseVirtualKind(std::string_view text, TVirtualKind& kind);
const char* VirtualKindName(TVirtualKind kind);

// Misbehaviour on request, for rehearsing what real drives do. Faults "at a block" come with the
// first WRITE (10) that covers the block; a drive at work (not ready or busy) also with the first
// READ (10).
struct TVirtualFaults {
  uint32_t busyCommands = 0;       // the next N commands end with status BUSY
  int64_t writeErrorLBA = -1;      // a WRITE (10) covering this block fails with 03/0C/00
  int64_t readErrorLBA = -1;       // a READ (10) covering this block fails with 03/11/00
  int64_t streamingLostLBA = -1;   // a WRITE (10) covering this block fails with 03/0C/09
  bool powerCalibrationError = false;  // the first WRITE (10) fails with 03/73/03
  int64_t removedAtLBA = -1;       // the medium is taken out at this block: 02/3A/00 from then on
  int64_t notReadyAtLBA = -1;      // from this block, the next notReadyCommands answer 02/04/01
  uint32_t notReadyCommands = 0;
  int64_t busyAtLBA = -1;          // from this block, the next busyAtCommands answer BUSY
  uint32_t busyAtCommands = 0;
  int64_t noSenseLBA = -1;         // a WRITE (10) covering this block fails without sense data
  int64_t goneAtLBA = -1;          // the drive vanishes at this block: no command arrives any more
  // The program is killed at this block (as kill -9 or a crash ends it): it dies the moment the
  // write reaches the drive, which keeps what it recorded before.
  int64_t killedAtLBA = -1;
  // The same three at the first CLOSE TRACK/SESSION instead of at a block.
  bool removedAtClose = false, goneAtClose = false, killedAtClose = false;
  bool noGetConfiguration = false; // the drive predates GET CONFIGURATION
  bool readOnly = false;           // a BD-ROM drive: it reads every medium and writes none
  bool atipReadable = true;        // READ TOC format 4 answers on CD-R/RW
  bool noBurnProof = false;        // no buffer-underrun protection
  uint32_t longOperationMs = 0;    // BLANK, FORMAT UNIT and closing take this long
  bool detached = false;           // the drive is gone: commands are no longer delivered
  // What read-only drives and the drives of virtual machines often lack (05/24/00, 05/20/00):
  bool noModeDefaults = false;       // MODE SENSE answers current values only
  bool noTrackInformation = false;   // no READ TRACK INFORMATION
  bool noFormatCapacities = false;   // no READ FORMAT CAPACITIES
  // Of the computer, not the drive: saving the medium's state fails as on a full file system.
  bool stateFull = false;
};

// The faults of a drive URL's "fault=" option: a comma-separated list of write-error@LBA,
// read-error@LBA, streaming-lost@LBA, power-calibration, removed@LBA, not-ready:N@LBA,
// busy:N@LBA, no-sense@LBA, gone@LBA, killed@LBA, no-get-configuration, read-only and state-full,
// where removed, gone and killed also take "@close" for the first CLOSE TRACK/SESSION. False (with
// the reason) for anything else.
bool ParseVirtualFaults(std::string_view text, TVirtualFaults& faults, std::string& why);

class TVirtualRecorder final : public TTransport {
 public:
  // The medium recorded at `path`, or a new blank medium of `kind` when the path does not exist
  // (its files are made when it is first recorded, never by reading it). An empty path gives a
  // new blank medium in temporary files that go with the recorder. nullptr (with the reason) when
  // the files cannot be used, or when the state file is a symbolic link.
  static std::shared_ptr<TVirtualRecorder> Open(TVirtualKind kind, const std::string& path, std::string& why);
  ~TVirtualRecorder() override;

  uint8_t Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) override;
  bool BeginExclusiveAccess() override;
  void EndExclusiveAccess() override;

  TVirtualFaults& Faults() { return faults_; }
  // Takes the medium out of the closed tray (as a user pulling a cartridge would) or puts it back.
  void RemoveMedium() { present_ = false; }
  void InsertMedium() { present_ = true; }

 private:
  struct Track {
    uint32_t start = 0;
    uint32_t size = 0;  // reserved size; 0 for a track that grows with each write
    uint32_t recorded = 0;
    bool closed = false;
  };
  struct Session {
    std::vector<Track> tracks;
    bool closed = false;
  };
  // What a test write may change, kept aside while it plays on a copy.
  struct Recorded {
    std::vector<Session> sessions;
    bool finalized = false;
    uint32_t highWater = 0;
  };
  struct Reply;  // the outcome of one command
  enum class Lock { None, Shared, Exclusive };
  enum class Taken { Yes, InUse, WriteProtected, Unreadable };

  TVirtualRecorder(TVirtualKind kind, std::string path, bool temporary);
  bool Load(std::string& why);
  bool CreateState(std::string& why);
  bool ReadMedium(const std::optional<std::string>& text, std::string& why);
  bool ReadStateText(std::optional<std::string>& text, std::string& why);
  std::string StatePath() const { return path_ + ".state"; }
  std::string StateDamage(uint32_t line, const std::string& what) const;
  bool Restore(const TVirtualMediumState& state, std::string& why);
  std::string StateText() const;
  bool SaveState();
  void MakeBlank();
  bool ClearBlocks();
  // The lock on the medium for a command or a run; its release when nothing keeps it.
  Taken Take(bool exclusive);
  bool OpenBlocks(bool write);
  bool Refresh();
  void LetGo();

  // Medium classes.
  bool IsROM() const;
  bool IsOverwritable() const;
  bool IsSequential() const { return !IsROM() && !IsOverwritable(); }
  bool IsCD() const;
  bool IsBD() const;
  bool IsDVD() const;
  bool IsRewritable() const;
  bool CanSimulate() const;
  void BeginSimulation();
  void EndSimulation();
  uint16_t CurrentProfile() const;  // 0 without a medium
  uint32_t Capacity() const;

  // Sequential addressing.
  Session* OpenSession();
  Track* OpenTrack();
  uint32_t TrackCount() const;
  uint32_t NextTrackStart() const;
  bool HasInvisibleTrack() const;
  uint32_t RecordedEnd() const;
  uint32_t SessionGap(size_t closedSessions) const;

  // Commands: those about the drive itself (false for any other), those about the medium.
  bool AnswerForTheDrive(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void AnswerForTheMedium(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  bool ChangesMedium(uint8_t code) const;
  void Inquiry(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ModeSense(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ModeSelect(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r);
  void GetConfiguration(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ReadDiscInformation(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ReadTrackInformation(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ReadTOC(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ReadDiscStructure(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ReadCapacity(uint8_t* data, uint32_t length, Reply& r);
  void ReadFormatCapacities(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void FormatUnit(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r);
  void BlankMedium(const uint8_t* cdb, Reply& r);
  // The not-ready and busy faults of a block: true when this command was answered so.
  bool AtWorkAt(uint32_t lba, uint32_t count, Reply& r);
  void Write(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r);
  void Read(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r);
  void ReserveTrack(const uint8_t* cdb, Reply& r);
  void CloseTrackSession(const uint8_t* cdb, Reply& r);
  void SetSpeeds(uint32_t read, uint32_t write);
  void SetStreaming(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r);
  void SendDVDStructure(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r);
  void StartStop(const uint8_t* cdb, Reply& r);
  void ReadBufferCapacity(uint8_t* data, uint32_t length, Reply& r);
  size_t BuildPage(uint8_t page, uint8_t control, uint8_t* out);
  void StartLongOperation(bool immediate);
  bool LongOperationRunning() const;
  bool TestWriting() const { return (page05_[2] & 0x10) != 0; }
  bool Finalizing() const { return (page05_[3] & 0xC0) == 0; }

  TVirtualKind kind_;
  std::string path_;
  bool temporary_;
  std::unique_ptr<platform::File> blocks_;  // nullptr while the medium has never been recorded
  bool writable_ = false;                   // `blocks_` is open for writing
  Lock lock_ = Lock::None;                  // what `blocks_` holds
  bool held_ = false;                       // a recording or an erase holds the drive
  // The state file's text as last read or written (none: no state file): a different one tells
  // that another program changed the medium.
  std::optional<std::string> stateText_;
  std::unique_ptr<platform::RoomAhead> room_;  // in `blocks_`, ahead of the writes
  int64_t filePosition_ = -1;  // where the backing file stands; -1 when not known
  TVirtualFaults faults_;
  uint16_t profile_ = 0;
  bool formatted_ = true;
  bool finalized_ = false;
  uint32_t romBlocks_ = 0;   // the size of a pressed disc's content
  uint32_t highWater_ = 0;   // end of the recorded part of an overwritable medium
  std::vector<Session> sessions_;
  std::optional<Recorded> real_;  // the medium itself while a test write simulates
  bool present_ = true;
  bool locked_ = false;
  bool dirty_ = false;
  uint32_t notReadyLeft_ = 0;
  uint32_t longUntil_ = 0;
  bool longRunning_ = false;
  uint16_t readSpeed_ = 0, writeSpeed_ = 0;
  uint8_t page05_[52] = {};
  uint8_t lastSense_[18] = {};
};

}  // namespace kel
