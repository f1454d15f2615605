#include "drive/transports/VirtualRecorder.h"

// What the model does of each command, by the rules MMC gives the medium kinds, and what it
// refuses the way a drive does (CHECK CONDITION with the sense shown):
// - WRITE (10): sequential media only at the next writable address (05/21/02 elsewhere), within a
//   reserved track (05/21/00); overwritable media anywhere once formatted (05/30/05 on a blank
//   DVD+RW); pressed discs 07/27/00. With Test Write the checks run and the track moves on in a
//   simulation; nothing is recorded.
// - MODE SELECT page 05h: Test Write only where MMC gives the medium a Test Write bit (CD-R,
//   CD-RW, DVD-R, sequential DVD-RW), 05/26/00 elsewhere; clearing it ends the simulation and the
//   medium is what it was before.
// - RESERVE TRACK: on an appendable sequential medium (05/24/00 otherwise); simulated in a test.
// - CLOSE TRACK/SESSION: 1 closes the track; 2 closes the session, finalising where the write
//   parameters ask for no next session, never on DVD+R, DVD+R DL and BD-R (no write parameters
//   there); 5 and 6 finalise, on BD-R only 6 (05/24/00 for any other function); 0 and 3 on
//   overwritable media end nothing that is left; on a finalised disc 05/2C/00. Simulated in a test.
// - FORMAT UNIT: 26h on DVD+RW, 00h on DVD-RAM, 30h/31h on BD-RE, 10h and 15h on DVD-RW make an
//   empty medium (a DVD-RW in restricted overwrite); 13h grows the last session of a
//   restricted-overwrite DVD-RW and keeps every block (05/26/00 on a sequential one); any other
//   type or medium 05/26/00.
// - BLANK: CD-RW and DVD-RW (minimal or full), which become empty and sequential; 05/24/00 else.
// - READ (10): within the recorded part (the whole of a formatted overwritable medium), 05/21/00
//   beyond it; blocks never written read as zeros.
// - SEND DVD STRUCTURE 0Fh (time stamp) on DVD-R/-RW only; SET STREAMING with a performance
//   descriptor; READ DISC STRUCTURE format 0 (a DVD's physical format, a BD's disc information;
//   05/30/02 for a medium not of the family asked); READ DISC/TRACK INFORMATION, READ TOC formats
//   0, 1 and 4 (ATIP on CD-R/RW), READ CAPACITY, READ FORMAT CAPACITIES, GET CONFIGURATION, MODE
//   SENSE 05h/2Ah/30h, INQUIRY, SYNCHRONIZE CACHE, START STOP UNIT, PREVENT/ALLOW, REZERO, SET CD
//   SPEED, READ BUFFER CAPACITY.
// - Without a medium every medium command answers 02/3A/00, during a long operation 02/04/07;
//   unknown commands 05/20/00.
// - A drive without GET CONFIGURATION answers it 05/20/00 and everything else as before. A
//   read-only drive (a BD-ROM drive) lists the BD-ROM, DVD-ROM and CD-ROM profiles, one of which
//   is current for the medium it holds, reports no write capability, feature or mode page (05h,
//   30h), and answers the commands that write or report on writing 05/20/00.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "drive/transports/VirtualMediumState.h"

namespace kel {
namespace {

struct KindInfo {
  TVirtualKind kind;
  const char* name;
  uint16_t profile;
  uint32_t capacity;                // blocks of a blank medium
  std::initializer_list<uint16_t> writeSpeeds;  // kB/s, ascending
  uint16_t maxRead;
};

// Write speeds in kB/s: CD 1x = 176, DVD 1x = 1385, BD 1x = 4495.
const KindInfo kKinds[] = {
    {TVirtualKind::CDROM, "cd-rom", 0x0008, 0, {}, 8467},
    {TVirtualKind::CDR, "cd-r", 0x0009, 359849, {706, 1411, 2822, 4234, 8467}, 8467},
    {TVirtualKind::CDRW, "cd-rw", 0x000A, 359849, {706, 1764, 2822, 4234}, 8467},
    {TVirtualKind::DVDROM, "dvd-rom", 0x0010, 0, {}, 22160},
    {TVirtualKind::DVDR, "dvd-r", 0x0011, 2298496, {2770, 5540, 11080, 22160}, 22160},
    {TVirtualKind::DVDRW, "dvd-rw", 0x0014, 2297888, {2770, 5540, 8310}, 11080},
    {TVirtualKind::DVDRWRO, "dvd-rw-ro", 0x0013, 2297888, {2770, 5540, 8310}, 11080},
    {TVirtualKind::DVDPLUSR, "dvd+r", 0x001B, 2295104, {3324, 5540, 11080, 22160}, 22160},
    {TVirtualKind::DVDPLUSRDL, "dvd+r-dl", 0x002B, 4173824, {3324, 5540, 11080}, 11080},
    {TVirtualKind::DVDPLUSRW, "dvd+rw", 0x001A, 2295104, {3324, 5540, 11080}, 11080},
    {TVirtualKind::DVDRAM, "dvd-ram", 0x0012, 2236704, {2770, 4155, 6925}, 6925},
    {TVirtualKind::BDR, "bd-r", 0x0041, 12219392, {8990, 17980, 26970}, 35960},
    {TVirtualKind::BDRE, "bd-re", 0x0043, 12219392, {8990}, 17980},
};

const KindInfo& Info(TVirtualKind k) {
  for (const KindInfo& i : kKinds)
    if (i.kind == k) return i;
  return kKinds[0];
}

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kBufferBytes = 2 * 1024 * 1024;
constexpr uint16_t kDriveMaxWrite = 22160;

// Gaps between sessions: lead-out, lead-in and pre-gap of CD (6750 + 4500 + 150 blocks after the
// first session, 2250 + 4500 + 150 after later ones); the border zone of DVD±R (taken as 16384
// blocks, what drives of this kind typically leave); BD-R sessions follow without gap.
constexpr uint32_t kCDFirstGap = 11400, kCDLaterGap = 6900, kDVDBorder = 16384;

void DefaultPage05(uint8_t* p) {
  std::memset(p, 0, 52);
  p[0] = 0x05;
  p[1] = 0x32;
  p[2] = 0x01;  // track at once
  p[3] = 0x04;  // data track, no multi-session
  p[4] = 0x08;  // mode 1
  PutBE16(p + 14, 150);
}

}  // namespace

bool ParseVirtualKind(std::string_view text, TVirtualKind& kind) {
  for (const KindInfo& i : kKinds)
    if (text == i.name) {
      kind = i.kind;
      return true;
    }
  return false;
}

const char* VirtualKindName(TVirtualKind kind) { return Info(kind).name; }

namespace {

bool ParseNumber(std::string_view text, uint64_t limit, uint64_t& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = std::stoull(std::string(text));
  return out <= limit;
}

// One fault: NAME, NAME@LBA or NAME:COUNT@LBA.
bool ParseFault(std::string_view item, TVirtualFaults& f) {
  size_t at = item.find('@'), colon = item.find(':');
  std::string_view name = item.substr(0, std::min(at, colon));
  uint64_t lba = 0, count = 1;
  bool hasBlock = at != std::string_view::npos && ParseNumber(item.substr(at + 1), UINT32_MAX, lba);
  bool hasCount = colon != std::string_view::npos;
  if (hasCount && (colon > at || !ParseNumber(item.substr(colon + 1, at - colon - 1), UINT32_MAX, count) || count == 0))
    return false;
  // Faults of the whole drive take no block.
  bool* whole = name == "power-calibration"      ? &f.powerCalibrationError
                : name == "no-get-configuration" ? &f.noGetConfiguration
                : name == "read-only"            ? &f.readOnly
                : name == "state-full"           ? &f.stateFull
                                                 : nullptr;
  if (whole) return at == std::string_view::npos && !hasCount && (*whole = true);
  if (at != std::string_view::npos && item.substr(at + 1) == "close") {
    bool* closing = name == "removed" ? &f.removedAtClose
                    : name == "gone"  ? &f.goneAtClose
                    : name == "killed" ? &f.killedAtClose
                                       : nullptr;
    return closing && !hasCount && (*closing = true);
  }
  if (!hasBlock) return false;
  bool counted = name == "not-ready" || name == "busy";
  if (hasCount && !counted) return false;
  if (name == "write-error") f.writeErrorLBA = int64_t(lba);
  else if (name == "read-error") f.readErrorLBA = int64_t(lba);
  else if (name == "streaming-lost") f.streamingLostLBA = int64_t(lba);
  else if (name == "removed") f.removedAtLBA = int64_t(lba);
  else if (name == "no-sense") f.noSenseLBA = int64_t(lba);
  else if (name == "gone") f.goneAtLBA = int64_t(lba);
  else if (name == "killed") f.killedAtLBA = int64_t(lba);
  else if (name == "not-ready") f.notReadyAtLBA = int64_t(lba), f.notReadyCommands = uint32_t(count);
  else if (name == "busy") f.busyAtLBA = int64_t(lba), f.busyAtCommands = uint32_t(count);
  else return false;
  return true;
}

}  // namespace

bool ParseVirtualFaults(std::string_view text, TVirtualFaults& faults, std::string& why) {
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = std::min(text.find(',', begin), text.size());
    std::string_view item = text.substr(begin, end - begin);
    if (!ParseFault(item, faults)) {
      why = "unknown fault '" + std::string(item) +
            "' (write-error@LBA, read-error@LBA, streaming-lost@LBA, power-calibration, removed@LBA, "
            "not-ready:N@LBA, busy:N@LBA, no-sense@LBA, gone@LBA, killed@LBA, removed@close, gone@close, "
            "killed@close, no-get-configuration, read-only, state-full)";
      return false;
    }
    begin = end + 1;
  }
  return true;
}

// ---- One command's outcome ------------------------------------------------------------------------

struct TVirtualRecorder::Reply {
  uint8_t status = 0;  // SCSI status
  uint8_t key = 0, asc = 0, ascq = 0;
  int64_t block = -1;  // the block the sense names in its information field; -1 for none
  uint32_t transferred = 0;
  void Fail(uint8_t k, uint8_t a, uint8_t q) {
    status = STATUS_CHECK_CONDITION;
    key = k;
    asc = a;
    ascq = q;
    transferred = 0;
  }
  // A failure at one block, named as drives name the block of a failed read or write.
  void FailAt(uint8_t k, uint8_t a, uint8_t q, int64_t at) {
    Fail(k, a, q);
    block = at;
  }
  // Copies a built reply of `size` bytes, cut to the allocation length.
  void Data(uint8_t* out, uint32_t length, const uint8_t* built, size_t size) {
    transferred = uint32_t(std::min<size_t>(length, size));
    if (out) std::memcpy(out, built, transferred);
  }
};

// Whether a faulty block (-1: none) lies among the `count` blocks from `lba`.
bool Covers(int64_t faulty, uint32_t lba, uint32_t count) {
  return faulty >= 0 && uint64_t(faulty) >= lba && uint64_t(faulty) < uint64_t(lba) + count;
}

constexpr uint8_t kNotReady = 2, kMediumError = 3, kIllegalRequest = 5, kDataProtect = 7;

// ---- Opening and the state file ------------------------------------------------------------------

TVirtualRecorder::TVirtualRecorder(TVirtualKind kind, std::string path, bool temporary)
    : kind_(kind), path_(std::move(path)), temporary_(temporary) {
  DefaultPage05(page05_);
}

TVirtualRecorder::~TVirtualRecorder() {
  if (temporary_) {
    room_.reset();
    blocks_.reset();
    platform::DeleteFileW(platform::AnsiToWide(path_));
    if (stateText_) platform::DeleteFileW(platform::AnsiToWide(StatePath()));
  } else {
    EndSimulation();
    if (dirty_) SaveState();
  }
}

std::shared_ptr<TVirtualRecorder> TVirtualRecorder::Open(TVirtualKind kind, const std::string& path, std::string& why) {
  std::shared_ptr<TVirtualRecorder> r(new TVirtualRecorder(kind, path, path.empty()));
  if (!r->Load(why)) return nullptr;
  return r;
}

void TVirtualRecorder::MakeBlank() {
  profile_ = Info(kind_).profile;
  formatted_ = kind_ != TVirtualKind::DVDPLUSRW;  // a DVD+RW leaves the factory unformatted
  finalized_ = IsROM();
  highWater_ = 0;
  sessions_.clear();
}

bool TVirtualRecorder::Load(std::string& why) {
  if (!temporary_) {
    std::optional<std::string> text;
    return ReadStateText(text, why) && ReadMedium(text, why);
  }
  // Both files are new ones of this recorder's own, and neither name is opened again: no link put
  // in their place in a temporary folder that others write to is ever followed.
  blocks_ = platform::CreateTemporaryFile("kelburn-disc", path_);
  if (!blocks_) {
    why = "cannot create a temporary backing file for a virtual drive: " + platform::LastSystemError();
    return false;
  }
  writable_ = true;
  MakeBlank();
  return CreateState(why);
}

// The state file of a temporary medium, made new: anything of that name already there is refused.
bool TVirtualRecorder::CreateState(std::string& why) {
  if (IsROM()) return true;
  std::string text = StateText();
  auto f = platform::OpenFile(platform::AnsiToWide(StatePath()), platform::FileMode::CreateNew);
  if (!f) {
    why = "cannot create " + StatePath() + ": " + platform::LastSystemError();
    return false;
  }
  stateText_ = text;  // the file is this recorder's from now on, and goes with it
  if (f->Write(text.data(), int64_t(text.size())) && f->Close()) return true;
  why = "cannot write " + StatePath() + ": " + platform::LastSystemError();
  return false;
}

// The text of the state file, none when there is no such file; false (with the reason) when the
// file is there but cannot be read, or is a symbolic link. A pressed disc has no state.
bool TVirtualRecorder::ReadStateText(std::optional<std::string>& text, std::string& why) {
  text.reset();
  if (IsROM()) return true;
  std::u16string name = platform::AnsiToWide(StatePath());
  auto state = platform::OpenFile(name, platform::FileMode::ReadOwn);
  if (!state) {
    std::string reason = platform::LastSystemError();
    if (platform::IsLink(name)) {
      why = StatePath() + " is a symbolic link: a virtual drive keeps its state only in a file of its own";
      return false;
    }
    if (platform::KindOf(name) == platform::PathKind::Missing) return true;
    why = "cannot read " + StatePath() + ": " + reason;
    return false;
  }
  // Far more than the tracks any medium can hold take.
  constexpr int64_t kMaxState = 16 << 20;
  int64_t size = state->Size();
  if (size < 0 || size > kMaxState) {
    why = StatePath() + " is not the state of a virtual medium (too large)";
    return false;
  }
  text.emplace(size_t(size), '\0');
  if (state->Read(text->data(), size) != size) {
    why = "cannot read " + StatePath();
    return false;
  }
  return true;
}

// The medium from its backing file and the state text of the file beside it (VirtualMediumState.h);
// a path that does not exist is a blank medium.
bool TVirtualRecorder::ReadMedium(const std::optional<std::string>& text, std::string& why) {
  if (!blocks_ && platform::KindOf(platform::AnsiToWide(path_)) != platform::PathKind::Missing && !OpenBlocks(false)) {
    why = "cannot open " + path_ + ": " + platform::LastSystemError();
    return false;
  }
  MakeBlank();
  int64_t bytes = blocks_ ? blocks_->Size() : 0;
  uint32_t blocks = uint32_t((bytes + kBlock - 1) / kBlock);
  if (IsROM()) {
    romBlocks_ = blocks;
    return true;
  }
  if (!text) {
    // Blocks without a state: a disc recorded elsewhere, taken as one closed session (or as a
    // formatted medium holding them).
    stateText_.reset();
    if (blocks == 0) return true;
    formatted_ = true;
    if (IsOverwritable()) {
      highWater_ = blocks;
    } else {
      sessions_.push_back(Session{{Track{0, blocks, blocks, true}}, true});
    }
    return true;
  }
  TVirtualMediumState parsed;
  TVirtualStateError error;
  if (!ParseVirtualMediumState(*text, parsed, error)) {
    why = StateDamage(error.line, error.what);
    return false;
  }
  TVirtualKind recorded;
  if (!ParseVirtualKind(parsed.kind, recorded)) {
    why = StatePath() + " is not the state of a virtual medium";
    return false;
  }
  bool sameMedium = recorded == kind_ || ((recorded == TVirtualKind::DVDRW || recorded == TVirtualKind::DVDRWRO) &&
                                          (kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO));
  if (!sameMedium) {
    why = path_ + " holds a " + parsed.kind + " medium";
    return false;
  }
  kind_ = recorded;
  if (!Restore(parsed, why)) return false;
  stateText_ = text;
  return true;
}

std::string TVirtualRecorder::StateDamage(uint32_t line, const std::string& what) const {
  return StatePath() + " is damaged at line " + std::to_string(line) + ": " + what;
}

// Takes a state only if this recorder could have written it: the header fits the medium, every
// session holds tracks and only the last is open, and each track starts where the recorder would
// have put it and keeps within the medium, so that no later command works on a state it cannot be
// in.
bool TVirtualRecorder::Restore(const TVirtualMediumState& s, std::string& why) {
  auto damaged = [&](uint32_t line, const char* what) {
    why = StateDamage(line, what);
    return false;
  };
  bool dvdrw = kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO;
  if (dvdrw ? s.profile != 0x0013 && s.profile != 0x0014 : s.profile != Info(kind_).profile)
    return damaged(2, "the profile is not one of this medium");
  profile_ = uint16_t(s.profile);
  if (!s.formatted && kind_ != TVirtualKind::DVDPLUSRW) return damaged(3, "only a DVD+RW can be unformatted");
  formatted_ = s.formatted;
  if (s.finalized && (!IsSequential() || s.sessions.empty() || !s.sessions.back().closed))
    return damaged(4, "only a sequential medium whose sessions are all closed is finalized");
  finalized_ = s.finalized;
  if (s.highWater > (IsOverwritable() && formatted_ ? Capacity() : 0))
    return damaged(5, "the recorded part does not fit the medium");
  highWater_ = s.highWater;
  if (!IsSequential() && !s.sessions.empty()) return damaged(s.sessions[0].line, "this medium has no sessions");
  sessions_.clear();
  for (size_t k = 0; k < s.sessions.size(); ++k) {
    const TVirtualStateSession& session = s.sessions[k];
    bool lastSession = k + 1 == s.sessions.size();
    if (session.tracks.empty()) return damaged(session.line, "a session without tracks");
    if (!session.closed && !lastSession) return damaged(session.line, "an open session before the last one");
    for (size_t i = 0; i < session.tracks.size(); ++i) {
      const TVirtualStateTrack& t = session.tracks[i];
      if (t.start != NextTrackStart()) return damaged(t.line, "the track does not start where the medium continues");
      if (uint64_t(t.start) + std::max(t.size, t.recorded) > Capacity())
        return damaged(t.line, "the track runs past the end of the medium");
      if (t.size ? t.recorded > t.size : t.closed || t.recorded == 0)
        return damaged(t.line, "the recorded part does not fit the track");
      if (session.closed && !t.closed) return damaged(t.line, "an open track in a closed session");
      bool growing = !t.closed && t.size == 0;
      if (growing && (!lastSession || i + 1 != session.tracks.size()))
        return damaged(t.line, "a growing track that is not the last one");
      if (i == 0) sessions_.push_back(Session{});  // open while its tracks follow each other
      sessions_.back().tracks.push_back(Track{t.start, t.size, t.recorded, t.closed});
    }
    sessions_.back().closed = session.closed;
  }
  if (!finalized_ && !sessions_.empty() && sessions_.back().closed && NextTrackStart() >= Capacity())
    return damaged(4, "a full medium that is not finalized");
  return true;
}

std::string TVirtualRecorder::StateText() const {
  char line[128];
  std::snprintf(line, sizeof line, "kind %s\nprofile %u\nformatted %d\nfinalized %d\nhighwater %u\n", Info(kind_).name,
                unsigned(profile_), formatted_ ? 1 : 0, finalized_ ? 1 : 0, highWater_);
  std::string text = line;
  for (const Session& s : sessions_) {
    text += s.closed ? "session closed\n" : "session open\n";
    for (const Track& t : s.tracks) {
      std::snprintf(line, sizeof line, "track %u %u %u %s\n", t.start, t.size, t.recorded, t.closed ? "closed" : "open");
      text += line;
    }
  }
  return text;
}

// The state is written beside its file, flushed and renamed over it, so that the file always holds
// one whole state whenever the program stops. A save that fails takes the medium back to what the
// file holds, as a drive whose cache could not be written loses what it held, and the command
// that wanted it fails.
bool TVirtualRecorder::SaveState() {
  // A test write changes nothing of the medium, so there is nothing to keep while it runs.
  if (IsROM() || real_) return true;
  std::string text = StateText(), reason, why;
  if (!faults_.stateFull && platform::WriteWhole(platform::AnsiToWide(StatePath()), text, reason)) {
    stateText_ = std::move(text);
    dirty_ = false;
    return true;
  }
  // With no state saved before there is nothing to go back to: the changes wait for a later save.
  if (stateText_) dirty_ = !ReadMedium(stateText_, why);
  return false;
}

// Erasing and formatting forget every recorded block.
bool TVirtualRecorder::ClearBlocks() {
  room_.reset();
  filePosition_ = -1;
  return blocks_ && blocks_->SetSize(0);
}

// ---- Sharing the medium with other programs ---------------------------------------------------------

bool TVirtualRecorder::OpenBlocks(bool write) {
  auto file = platform::OpenFile(platform::AnsiToWide(path_), write ? platform::FileMode::OpenAlways
                                                                     : platform::FileMode::ReadShared);
  if (!file) return false;
  room_.reset();
  filePosition_ = -1;
  blocks_ = std::move(file);
  writable_ = write;
  lock_ = Lock::None;
  return true;
}

// A command's lock goes with it and one kept is exclusive, so nothing is held when a lock is taken
// but while a pressed disc is read for a run.
TVirtualRecorder::Taken TVirtualRecorder::Take(bool exclusive) {
  if (lock_ == Lock::Exclusive || (lock_ == Lock::Shared && !exclusive)) return Taken::Yes;
  if (lock_ == Lock::Shared) blocks_->Unlock();
  lock_ = Lock::None;
  // Recording makes the backing file; reading a medium never does.
  if (exclusive && !writable_ && !OpenBlocks(true)) return Taken::WriteProtected;
  if (!blocks_ && platform::KindOf(platform::AnsiToWide(path_)) != platform::PathKind::Missing && !OpenBlocks(false))
    return Taken::Unreadable;
  if (blocks_) {
    if (!blocks_->TryLock(exclusive)) return Taken::InUse;
    lock_ = exclusive ? Lock::Exclusive : Lock::Shared;
  }
  return Refresh() ? Taken::Yes : Taken::Unreadable;
}

// Another program may have changed the medium since this recorder last looked; its state file
// then says so.
bool TVirtualRecorder::Refresh() {
  if (temporary_) return true;  // no other program knows its files
  std::optional<std::string> text;
  std::string why;
  return ReadStateText(text, why) && (text == stateText_ || ReadMedium(text, why));
}

// The medium is kept while a run holds the drive, while changes of this recorder's own are not in
// the state file yet, and while a test write plays on it.
void TVirtualRecorder::LetGo() {
  if (lock_ == Lock::None || held_ || dirty_ || real_) return;
  blocks_->Unlock();
  lock_ = Lock::None;
}

// A pressed disc is only read: a run keeps others from changing it meanwhile, nothing more. A
// medium that cannot be written or read is held as far as it goes: the run's commands then fail as
// they would on such a disc.
bool TVirtualRecorder::BeginExclusiveAccess() {
  Taken taken = Take(!IsROM());
  if (taken == Taken::InUse) return false;
  if (taken == Taken::Unreadable) LetGo();
  held_ = taken != Taken::Unreadable;
  return true;
}

void TVirtualRecorder::EndExclusiveAccess() {
  held_ = false;
  if (dirty_) SaveState();
  LetGo();
}

// ---- Medium classes ------------------------------------------------------------------------------------

bool TVirtualRecorder::IsROM() const { return kind_ == TVirtualKind::CDROM || kind_ == TVirtualKind::DVDROM; }

bool TVirtualRecorder::IsOverwritable() const {
  return kind_ == TVirtualKind::DVDPLUSRW || kind_ == TVirtualKind::DVDRAM || kind_ == TVirtualKind::BDRE ||
         ((kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO) && profile_ == 0x0013);
}

bool TVirtualRecorder::IsCD() const {
  return kind_ == TVirtualKind::CDROM || kind_ == TVirtualKind::CDR || kind_ == TVirtualKind::CDRW;
}

bool TVirtualRecorder::IsBD() const { return kind_ == TVirtualKind::BDR || kind_ == TVirtualKind::BDRE; }

bool TVirtualRecorder::IsDVD() const { return !IsCD() && !IsBD(); }

bool TVirtualRecorder::IsRewritable() const {
  return kind_ == TVirtualKind::CDRW || kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO ||
         kind_ == TVirtualKind::DVDPLUSRW || kind_ == TVirtualKind::DVDRAM || kind_ == TVirtualKind::BDRE;
}

// Drives simulate a recording only where MMC gives the medium a Test Write bit: CD-R and CD-RW
// (track at once), DVD-R and DVD-RW in sequential recording. DVD+R, DVD+R DL, BD-R and every
// overwritable medium have none; the write parameters page with Test Write set is refused there.
bool TVirtualRecorder::CanSimulate() const {
  return kind_ == TVirtualKind::CDR || kind_ == TVirtualKind::CDRW || kind_ == TVirtualKind::DVDR ||
         (kind_ == TVirtualKind::DVDRW && profile_ == 0x0014);
}

void TVirtualRecorder::BeginSimulation() {
  if (TestWriting() && !real_) real_ = Recorded{sessions_, finalized_, highWater_};
}

void TVirtualRecorder::EndSimulation() {
  if (!real_) return;
  sessions_ = std::move(real_->sessions);
  finalized_ = real_->finalized;
  highWater_ = real_->highWater;
  real_.reset();
}

uint32_t TVirtualRecorder::Capacity() const { return IsROM() ? romBlocks_ : Info(kind_).capacity; }

// A read-only drive takes every medium for the pressed one of its family.
uint16_t TVirtualRecorder::CurrentProfile() const {
  if (!present_) return 0;
  if (!faults_.readOnly) return profile_;
  return IsBD() ? 0x0040 : IsCD() ? 0x0008 : 0x0010;
}

// ---- Sequential addressing -----------------------------------------------------------------------------

TVirtualRecorder::Session* TVirtualRecorder::OpenSession() {
  return !sessions_.empty() && !sessions_.back().closed ? &sessions_.back() : nullptr;
}

TVirtualRecorder::Track* TVirtualRecorder::OpenTrack() {
  Session* s = OpenSession();
  return s && !s->tracks.empty() && !s->tracks.back().closed ? &s->tracks.back() : nullptr;
}

uint32_t TVirtualRecorder::TrackCount() const {
  uint32_t n = 0;
  for (const Session& s : sessions_) n += uint32_t(s.tracks.size());
  return n;
}

uint32_t TVirtualRecorder::SessionGap(size_t closedSessions) const {
  if (IsCD()) return closedSessions == 1 ? kCDFirstGap : kCDLaterGap;
  return IsBD() ? 0 : kDVDBorder;
}

uint32_t TVirtualRecorder::NextTrackStart() const {
  // Every session holds a track (Load refuses others, and none is made empty).
  if (sessions_.empty() || sessions_.back().tracks.empty()) return 0;
  const Session& last = sessions_.back();
  const Track& t = last.tracks.back();
  uint32_t end = t.start + (t.size ? t.size : t.recorded);
  return last.closed ? std::min(Capacity(), end + SessionGap(sessions_.size())) : end;
}

// An invisible track follows unless the disc is closed or a growing track is still open.
bool TVirtualRecorder::HasInvisibleTrack() const {
  if (finalized_ || !IsSequential()) return false;
  const Session* s = !sessions_.empty() && !sessions_.back().closed ? &sessions_.back() : nullptr;
  return !(s && !s->tracks.empty() && !s->tracks.back().closed && s->tracks.back().size == 0);
}

uint32_t TVirtualRecorder::RecordedEnd() const {
  if (IsROM()) return romBlocks_;
  if (IsOverwritable()) return highWater_;
  uint32_t end = 0;
  for (const Session& s : sessions_)
    for (const Track& t : s.tracks)
      if (t.recorded) end = std::max(end, t.start + t.recorded);
  return end;
}

// ---- The command path --------------------------------------------------------------------------------

uint8_t TVirtualRecorder::Send(TSRB_ExecSCSICmd& srb, TTransferResult& result) {
  result = TTransferResult{};
  // Faults of the transport: the command does not reach the drive, so no sense data comes back.
  bool write = srb.CDBByte[0] == op::WRITE_10, closing = srb.CDBByte[0] == op::CLOSE_TRACK_SESSION;
  uint32_t lba = GetBE32(srb.CDBByte + 2), count = GetBE16(srb.CDBByte + 7);
  if ((write && Covers(faults_.killedAtLBA, lba, count)) || (closing && faults_.killedAtClose)) {
    // The drive outlives the program: what it recorded stays known.
    SaveState();
    platform::KillCurrentProcess();
  }
  if ((write && Covers(faults_.goneAtLBA, lba, count)) || (closing && faults_.goneAtClose)) faults_.detached = true;
  if (closing && std::exchange(faults_.removedAtClose, false)) present_ = false;
  if (faults_.detached) return Undelivered(srb, result, 19);  // no such device
  if (write && Covers(faults_.noSenseLBA, lba, count)) return Undelivered(srb, result, 5);  // I/O error
  Reply r;
  if (faults_.busyCommands > 0) {
    --faults_.busyCommands;
    r.status = STATUS_BUSY;
  } else {
    uint8_t cdb[16] = {};
    std::memcpy(cdb, srb.CDBByte, std::min<size_t>(srb.SRB_CDBLen, 16));
    uint8_t* data = srb.SRB_BufPointer;
    uint32_t length = data ? srb.SRB_BufLen : 0;
    if (!AnswerForTheDrive(cdb, data, length, r)) {
      Taken taken = Take(ChangesMedium(cdb[0]));
      if (taken == Taken::InUse) return Undelivered(srb, result, platform::kErrorInUse);
      if (taken == Taken::WriteProtected) r.Fail(kDataProtect, 0x27, 0x00);
      else if (taken == Taken::Unreadable) r.Fail(kMediumError, 0x31, 0x00);
      else AnswerForTheMedium(cdb, data, length, r);
    }
    LetGo();
  }
  srb.SRB_TargStat = r.status;
  if (r.status == STATUS_CHECK_CONDITION) {
    std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
    srb.SenseArea[0] = 0x70;
    srb.SenseArea[2] = r.key;
    srb.SenseArea[7] = 10;
    srb.SenseArea[12] = r.asc;
    srb.SenseArea[13] = r.ascq;
    if (r.block >= 0) {
      srb.SenseArea[0] |= 0x80;  // the information field is valid
      PutBE32(srb.SenseArea + 3, uint32_t(r.block));
    }
    std::memcpy(lastSense_, srb.SenseArea, sizeof lastSense_);
  }
  result.transferred = r.transferred;
  srb.SRB_Status = r.status == 0 ? SS_COMP : SS_ERR;
  return srb.SRB_Status;
}

bool TVirtualRecorder::LongOperationRunning() const {
  return longRunning_ && int32_t(platform::GetTickCount() - longUntil_) < 0;
}

void TVirtualRecorder::StartLongOperation(bool immediate) {
  if (faults_.longOperationMs == 0) return;
  if (immediate) {
    longRunning_ = true;
    longUntil_ = platform::GetTickCount() + faults_.longOperationMs;
  } else {
    platform::Sleep(faults_.longOperationMs);
  }
}

namespace {

// The commands a drive that only reads does not know.
bool WritesOrReportsWriting(uint8_t code) {
  for (uint8_t c : {op::WRITE_10, op::BLANK, op::FORMAT_UNIT, op::RESERVE_TRACK, op::CLOSE_TRACK_SESSION,
                    op::SEND_DVD_STRUCTURE, op::READ_BUFFER_CAPACITY})
    if (code == c) return true;
  return false;
}

}  // namespace

// Commands about the drive itself answer whatever the medium does, and whatever other programs do
// with it; so does a drive that only reads to the commands it does not know.
bool TVirtualRecorder::AnswerForTheDrive(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  if (faults_.readOnly && WritesOrReportsWriting(cdb[0])) {
    r.Fail(kIllegalRequest, 0x20, 0x00);
    return true;
  }
  switch (cdb[0]) {
    case op::INQUIRY: Inquiry(cdb, data, length, r); return true;
    case op::REQUEST_SENSE:
      r.Data(data, length, lastSense_, sizeof lastSense_);
      std::memset(lastSense_, 0, sizeof lastSense_);
      lastSense_[0] = 0x70;
      lastSense_[7] = 10;
      return true;
    case op::MODE_SENSE_10: ModeSense(cdb, data, length, r); return true;
    case op::MODE_SELECT_10: ModeSelect(cdb, data, length, r); return true;
    case op::START_STOP_UNIT: StartStop(cdb, r); return true;
    case op::PREVENT_ALLOW: locked_ = (cdb[4] & 1) != 0; return true;
    case op::SET_CD_SPEED: SetSpeeds(GetBE16(cdb + 2), GetBE16(cdb + 4)); return true;
    case op::SET_STREAMING: SetStreaming(cdb, data, length, r); return true;
    case op::READ_BUFFER_CAPACITY: ReadBufferCapacity(data, length, r); return true;
    default: return false;
  }
}

bool TVirtualRecorder::ChangesMedium(uint8_t code) const {
  bool changes = code == op::WRITE_10 || code == op::FORMAT_UNIT || code == op::BLANK ||
                 code == op::CLOSE_TRACK_SESSION || code == op::RESERVE_TRACK;
  return changes && !IsROM();  // a pressed disc refuses them
}

void TVirtualRecorder::AnswerForTheMedium(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  uint8_t code = cdb[0];
  // The current profile tells what the medium is.
  if (code == op::GET_CONFIGURATION) {
    if (faults_.noGetConfiguration) return r.Fail(kIllegalRequest, 0x20, 0x00);
    return GetConfiguration(cdb, data, length, r);
  }
  if (!present_) return r.Fail(kNotReady, 0x3A, 0x00);
  if (notReadyLeft_ > 0) {
    --notReadyLeft_;
    return r.Fail(kNotReady, 0x04, 0x01);
  }
  if (LongOperationRunning()) return r.Fail(kNotReady, 0x04, 0x07);
  longRunning_ = false;
  switch (code) {
    case op::TEST_UNIT_READY:
    case op::REZERO_UNIT:
      return;
    case op::SYNCHRONIZE_CACHE:
      if (dirty_ && !SaveState()) return r.Fail(kMediumError, 0x0C, 0x00);
      return;
    case op::READ_DISC_INFORMATION: return ReadDiscInformation(cdb, data, length, r);
    case op::READ_TRACK_INFORMATION:
      if (faults_.noTrackInformation) return r.Fail(kIllegalRequest, 0x20, 0x00);
      return ReadTrackInformation(cdb, data, length, r);
    case op::READ_TOC: return ReadTOC(cdb, data, length, r);
    case op::READ_DISC_STRUCTURE: return ReadDiscStructure(cdb, data, length, r);
    case op::READ_CAPACITY: return ReadCapacity(data, length, r);
    case op::READ_FORMAT_CAPACITIES:
      if (faults_.noFormatCapacities) return r.Fail(kIllegalRequest, 0x20, 0x00);
      return ReadFormatCapacities(cdb, data, length, r);
    case op::FORMAT_UNIT: return FormatUnit(cdb, data, length, r);
    case op::BLANK: return BlankMedium(cdb, r);
    case op::WRITE_10: return Write(cdb, data, length, r);
    case op::READ_10: return Read(cdb, data, length, r);
    case op::RESERVE_TRACK: return ReserveTrack(cdb, r);
    case op::CLOSE_TRACK_SESSION: return CloseTrackSession(cdb, r);
    case op::SEND_DVD_STRUCTURE: return SendDVDStructure(cdb, data, length, r);
    default: return r.Fail(kIllegalRequest, 0x20, 0x00);
  }
}

void TVirtualRecorder::Inquiry(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  if ((cdb[1] & 1) || cdb[2]) return r.Fail(kIllegalRequest, 0x24, 0x00);
  uint8_t b[36] = {0x05, 0x80, 0x05, 0x32, 31};
  std::memcpy(b + 8, "KELBURN VIRTUAL RECORDER1.00", 28);
  r.Data(data, length, b, sizeof b);
}

// ---- Mode pages -----------------------------------------------------------------------------------------

// `control` is the page control field: 0 current, 1 changeable, 2 default.
size_t TVirtualRecorder::BuildPage(uint8_t page, uint8_t control, uint8_t* out) {
  bool writes = !faults_.readOnly;
  if (page == 0x05 && writes) {
    if (control == 1) {
      std::memset(out, 0xFF, 52);
      out[0] = 0x05;
      out[1] = 0x32;
    } else if (control == 2) {
      DefaultPage05(out);
    } else {
      std::memcpy(out, page05_, 52);
    }
    return 52;
  }
  if (page == 0x2A) {
    std::memset(out, 0, 34);
    out[0] = 0x2A;
    out[1] = 0x20;
    if (control == 1) return 34;
    out[2] = 0x3F;  // reads CD-R, CD-RW, method 2, DVD-ROM, DVD-R, DVD-RAM
    out[3] = writes ? 0x37 : 0;  // writes CD-R, CD-RW, DVD-R, DVD-RAM; test write
    out[4] = uint8_t(faults_.noBurnProof || !writes ? 0x40 : 0xC0);
    out[6] = 0x29;  // tray, eject, lock
    const KindInfo& k = Info(kind_);
    uint16_t maxRead = present_ ? k.maxRead : 22160;
    uint16_t maxWrite = present_ && k.writeSpeeds.size() ? *(k.writeSpeeds.end() - 1) : (present_ ? 0 : kDriveMaxWrite);
    if (!writes) maxWrite = 0;
    bool defaults = control == 2;
    PutBE16(out + 8, maxRead);
    PutBE16(out + 12, kBufferBytes / 1024);
    PutBE16(out + 14, defaults || !readSpeed_ ? maxRead : std::min(readSpeed_, maxRead));
    PutBE16(out + 18, maxWrite);
    uint16_t cur = defaults || !writeSpeed_ ? maxWrite : std::min(writeSpeed_, maxWrite);
    PutBE16(out + 20, cur);
    PutBE16(out + 28, cur);
    return 34;
  }
  if (page == 0x30 && !faults_.noBurnProof && writes) {
    std::memset(out, 0, 10);
    out[0] = 0x30;
    out[1] = 0x08;
    if (control != 1) out[2] = 0x01;  // underrun protection available
    return 10;
  }
  return 0;
}

void TVirtualRecorder::ModeSense(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  uint8_t page = cdb[2] & 0x3F, control = cdb[2] >> 6;
  if (control == 3) return r.Fail(kIllegalRequest, 0x39, 0x00);
  if (control != 0 && faults_.noModeDefaults) return r.Fail(kIllegalRequest, 0x24, 0x00);
  uint8_t b[8 + 52 + 34 + 10] = {};
  size_t n = 8;
  for (uint8_t p : {uint8_t(0x05), uint8_t(0x2A), uint8_t(0x30)})
    if (page == p || page == 0x3F) n += BuildPage(p, control, b + n);
  if (n == 8) return r.Fail(kIllegalRequest, 0x24, 0x00);
  PutBE16(b, uint32_t(n - 2));
  r.Data(data, length, b, n);
}

void TVirtualRecorder::ModeSelect(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r) {
  uint32_t listed = std::min<uint32_t>(GetBE16(cdb + 7), length);
  if (!(cdb[1] & 0x10)) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (!data || listed < 8) return r.Fail(kIllegalRequest, 0x1A, 0x00);
  uint32_t at = 8 + GetBE16(data + 6);
  if (at + 2 > listed) return r.Fail(kIllegalRequest, 0x1A, 0x00);
  const uint8_t* page = data + at;
  uint32_t size = std::min<uint32_t>(page[1] + 2u, listed - at);
  if ((page[0] & 0x3F) != 0x05 || size < 16 || faults_.readOnly) return r.Fail(kIllegalRequest, 0x26, 0x00);
  if ((page[2] & 0x0F) > 4) return r.Fail(kIllegalRequest, 0x26, 0x00);
  if ((page[2] & 0x10) && !CanSimulate()) return r.Fail(kIllegalRequest, 0x26, 0x00);
  std::memcpy(page05_ + 2, page + 2, std::min<uint32_t>(size, 52) - 2);
  // Clearing Test Write ends a simulation: the medium is again what it was before it.
  if (!TestWriting()) EndSimulation();
}

// ---- Features ---------------------------------------------------------------------------------------------

// Features are current for the medium held; a read-only drive reads the recordable kinds without
// their write features and without the Write bit of the DVD+R kinds.
void TVirtualRecorder::GetConfiguration(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  uint8_t rt = cdb[1] & 3;
  uint16_t from = uint16_t(GetBE16(cdb + 2));
  uint16_t current = CurrentProfile();
  uint16_t medium = present_ ? profile_ : 0;
  bool writes = !faults_.readOnly;
  bool dvdPlusRW = medium == 0x001A, dvdPlusR = medium == 0x001B;
  bool dvdMinus = medium == 0x0011 || medium == 0x0013 || medium == 0x0014;
  bool bd = present_ && IsBD();
  bool cd = present_ && IsCD();
  bool overwrite = IsOverwritable() && present_;
  uint8_t plusWrite = writes ? 1 : 0;
  struct Feature {
    uint16_t code;
    bool current;
    bool write;  // a feature of writing, which a read-only drive has not
    std::initializer_list<uint8_t> body;
  };
  const Feature features[] = {
      {0x0001, true, false, {0, 0, 0, 1, 0, 0, 0, 0}},
      {0x0003, true, false, {0x29, 0, 0, 0}},
      {0x0010, present_, false, {0, 0, 8, 0, 0, 1, 0, 0}},
      {0x001E, cd, false, {0, 0, 0, 0}},
      {0x001F, present_ && !cd && !bd, false, {0, 0, 0, 0}},
      {0x0020, overwrite, true, {0, 0, 0, 0, 0, 0, 8, 0, 0, 1, 0, 0}},
      {0x0021, present_ && IsSequential(), true, {0, 1, 0, 0}},
      {0x0023, present_ && (dvdPlusRW || medium == 0x0013 || medium == 0x0014 || medium == 0x0043), true, {0, 0, 0, 0}},
      {0x0026, medium == 0x0013, true, {0, 0, 0, 0}},
      {0x002A, dvdPlusRW, false, {plusWrite, 0, 0, 0}},
      {0x002B, dvdPlusR, false, {plusWrite, 0, 0, 0}},
      {0x002D, medium == 0x0009 || medium == 0x000A, true, {0x46, 0, 0, 0}},
      {0x002F, dvdMinus, true, {0x46, 0, 0, 0}},
      {0x003B, medium == 0x002B, false, {plusWrite, 0, 0, 0}},
      {0x0040, bd, false, {0, 0, 0, 0}},
      {0x0041, bd, true, {0, 0, 0, 0}},
      {0x0107, true, false, {0x0F, 0, 0, 0}},
  };
  static const uint16_t kRecorderProfiles[] = {0x0043, 0x0041, 0x0040, 0x002B, 0x001B, 0x001A, 0x0014,
                                               0x0013, 0x0012, 0x0011, 0x0010, 0x000A, 0x0009, 0x0008};
  static const uint16_t kReaderProfiles[] = {0x0040, 0x0010, 0x0008};
  std::span<const uint16_t> profiles = writes ? std::span<const uint16_t>(kRecorderProfiles) : kReaderProfiles;
  uint8_t b[512] = {};
  size_t n = 8;
  auto wanted = [&](uint16_t code, bool cur) {
    if (rt == 2) return code == from;
    return code >= from && (rt == 0 || cur);
  };
  if (wanted(0x0000, true)) {
    b[n + 2] = 0x03;  // persistent, current
    b[n + 3] = uint8_t(4 * profiles.size());
    n += 4;
    for (uint16_t p : profiles) {
      PutBE16(b + n, p);
      b[n + 2] = p == current ? 1 : 0;
      n += 4;
    }
  }
  for (const Feature& f : features) {
    if ((f.write && !writes) || !wanted(f.code, f.current)) continue;
    PutBE16(b + n, f.code);
    b[n + 2] = uint8_t(f.current ? 1 : 0);
    b[n + 3] = uint8_t(f.body.size());
    std::copy(f.body.begin(), f.body.end(), b + n + 4);
    n += 4 + f.body.size();
  }
  PutBE32(b, uint32_t(n - 4));
  PutBE16(b + 6, current);
  r.Data(data, length, b, n);
}

// ---- Disc and track information ---------------------------------------------------------------------------

void TVirtualRecorder::ReadDiscInformation(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  if (cdb[1] & 7) return r.Fail(kIllegalRequest, 0x24, 0x00);
  uint8_t b[34] = {};
  PutBE16(b, 32);
  uint8_t status = 2, state = 3;
  uint32_t closed = 0;
  for (const Session& s : sessions_) closed += s.closed ? 1 : 0;
  uint32_t sessions = 1, firstLast = 1, lastLast = 1;
  if (IsSequential()) {
    bool anything = TrackCount() > 0;
    const Session* open = !sessions_.empty() && !sessions_.back().closed ? &sessions_.back() : nullptr;
    status = finalized_ ? 2 : anything ? 1 : 0;
    state = finalized_ ? 3 : (open && !open->tracks.empty()) ? 1 : 0;
    sessions = finalized_ ? closed : closed + 1;
    // The last session is the open one, an empty one still to come, or the closing one of a
    // finalised disc.
    bool lastIsReal = finalized_ || open;
    uint32_t inLast = lastIsReal && !sessions_.empty() ? uint32_t(sessions_.back().tracks.size()) : 0;
    uint32_t before = TrackCount() - inLast;
    firstLast = before + 1;
    lastLast = TrackCount() + (HasInvisibleTrack() ? 1 : 0);
    if (lastLast < firstLast) lastLast = firstLast;
  } else if (IsOverwritable() && !formatted_) {
    status = 0;
    state = 0;
  }
  b[2] = uint8_t((IsRewritable() ? 0x10 : 0) | (state << 2) | status);
  b[3] = 1;
  b[4] = uint8_t(sessions);
  b[5] = uint8_t(firstLast);
  b[6] = uint8_t(lastLast);
  b[9] = uint8_t(sessions >> 8);
  b[10] = uint8_t(firstLast >> 8);
  b[11] = uint8_t(lastLast >> 8);
  PutBE32(b + 16, IsSequential() && !finalized_ ? NextTrackStart() : 0xFFFFFFFFu);
  PutBE32(b + 20, Capacity());
  r.Data(data, length, b, sizeof b);
}

void TVirtualRecorder::ReadTrackInformation(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  uint8_t type = cdb[1] & 3;
  uint32_t value = GetBE32(cdb + 2);
  uint8_t b[36] = {};
  PutBE16(b, 34);
  auto fill = [&](uint32_t number, uint32_t session, uint32_t start, uint32_t size, uint32_t recorded, bool closed,
                  bool blank) {
    b[2] = uint8_t(number);
    b[3] = uint8_t(session);
    b[32] = uint8_t(number >> 8);
    b[33] = uint8_t(session >> 8);
    b[5] = 0x04;  // data track
    bool packets = kind_ == TVirtualKind::DVDR || (IsOverwritable() && profile_ == 0x0013);
    b[6] = uint8_t((blank ? 0x40 : 0) | (packets ? 0x30 : 0) | 0x01);
    uint32_t nwa = start + recorded;
    bool writable = !closed && !IsROM() && !finalized_;
    b[7] = uint8_t((writable ? 1 : 0) | (recorded ? 2 : 0));
    PutBE32(b + 8, start);
    PutBE32(b + 12, writable ? nwa : 0);
    PutBE32(b + 16, writable ? start + size - nwa : 0);
    PutBE32(b + 20, packets ? 16 : 0);
    PutBE32(b + 24, size);
    PutBE32(b + 28, recorded ? start + recorded - 1 : 0);
  };
  if (IsROM()) {
    if (!(type == 1 && (value == 1 || value == 255)) && !(type == 0 && value < romBlocks_))
      return r.Fail(kIllegalRequest, 0x24, 0x00);
    fill(1, 1, 0, romBlocks_, romBlocks_, true, false);
    return r.Data(data, length, b, sizeof b);
  }
  if (IsOverwritable()) {
    if (!(type == 1 && (value == 1 || value == 255)) && !(type == 0 && value < Capacity()))
      return r.Fail(kIllegalRequest, 0x24, 0x00);
    uint32_t size = profile_ == 0x0013 ? (highWater_ + 15) / 16 * 16 : Capacity();
    fill(1, 1, 0, size, highWater_, false, highWater_ == 0);
    if (profile_ == 0x0013) PutBE32(b + 16, Capacity() - size);
    else PutBE32(b + 12, 0), PutBE32(b + 16, Capacity());
    return r.Data(data, length, b, sizeof b);
  }
  // Sequential media: real tracks, then the invisible track.
  uint32_t number = 0, sessionNumber = 0;
  for (const Session& s : sessions_) {
    ++sessionNumber;
    for (const Track& t : s.tracks) {
      ++number;
      uint32_t size = t.closed ? std::max(t.size, t.recorded) : t.size ? t.size : Capacity() - t.start;
      bool match = (type == 1 && (value == number || (value == 255 && !t.closed && t.size == 0))) ||
                   (type == 0 && value >= t.start && value < t.start + size) ||
                   (type == 2 && value == sessionNumber && &t == &s.tracks.front());
      if (match) {
        fill(number, sessionNumber, t.start, size, t.recorded, t.closed, false);
        return r.Data(data, length, b, sizeof b);
      }
    }
  }
  if (HasInvisibleTrack()) {
    uint32_t start = NextTrackStart();
    uint32_t invisible = number + 1, session = (OpenSession() ? sessionNumber : sessionNumber + 1);
    if ((type == 1 && (value == invisible || value == 255)) || (type == 0 && value >= start && value < Capacity()) ||
        (type == 2 && value == session)) {
      fill(invisible, session, start, Capacity() - start, 0, false, true);
      return r.Data(data, length, b, sizeof b);
    }
  }
  r.Fail(kIllegalRequest, 0x24, 0x00);
}

void TVirtualRecorder::ReadTOC(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  uint8_t format = cdb[2] & 0x0F;
  bool msf = (cdb[1] & 2) != 0;
  uint8_t b[4 + 8 * 101] = {};
  auto address = [&](uint8_t* p, uint32_t lba) {
    if (!msf) return PutBE32(p, lba);
    uint32_t f = lba + 150;
    p[1] = uint8_t(f / 4500);
    p[2] = uint8_t(f / 75 % 60);
    p[3] = uint8_t(f % 75);
  };
  if (format == 4) {
    bool cdr = kind_ == TVirtualKind::CDR || kind_ == TVirtualKind::CDRW;
    if (!cdr || !faults_.atipReadable) return r.Fail(kIllegalRequest, 0x24, 0x00);
    PutBE16(b, 26);
    b[4] = 0x50;
    b[6] = uint8_t(0x80 | (kind_ == TVirtualKind::CDRW ? 0x40 : 0));
    b[8] = 97, b[9] = 26, b[10] = 66;   // lead-in start 97:26:66
    b[12] = 79, b[13] = 59, b[14] = 74; // last possible lead-out 79:59:74
    return r.Data(data, length, b, 28);
  }
  if (format > 1) return r.Fail(kIllegalRequest, 0x24, 0x00);
  struct Entry {
    uint32_t number, session, start;
  };
  Entry entries[100];
  uint32_t count = 0, session = 0, end = 0;
  for (const Session& s : sessions_) {
    ++session;
    if (!s.closed && !finalized_) break;
    for (const Track& t : s.tracks) {
      if (count < 99) {
        entries[count] = Entry{count + 1, session, t.start};
        ++count;
      }
      end = t.start + std::max(t.size, t.recorded);
    }
  }
  if (IsROM() && romBlocks_) entries[count++] = Entry{1, 1, 0}, end = romBlocks_;
  if (count == 0) return r.Fail(kIllegalRequest, 0x24, 0x00);
  size_t n = 4;
  if (format == 1) {
    b[2] = 1;
    b[3] = uint8_t(entries[count - 1].session);
    uint32_t first = 0;
    while (entries[first].session != entries[count - 1].session) ++first;
    b[5] = 0x14;
    b[6] = uint8_t(entries[first].number);
    address(b + 8, entries[first].start);
    n = 12;
  } else {
    b[2] = 1;
    b[3] = uint8_t(count);
    for (uint32_t i = 0; i < count; ++i, n += 8) {
      b[n + 1] = 0x14;
      b[n + 2] = uint8_t(entries[i].number);
      address(b + n + 4, entries[i].start);
    }
    b[n + 1] = 0x14;
    b[n + 2] = 0xAA;
    address(b + n + 4, end);
    n += 8;
  }
  PutBE16(b, uint32_t(n - 2));
  r.Data(data, length, b, n);
}

// Format 0 only: the physical format of a DVD (its first layer descriptor), the disc information
// of a BD (its first unit). A medium of another family has no such structure: 05/30/02, as MMC
// gives it.
void TVirtualRecorder::ReadDiscStructure(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  constexpr uint8_t kDVD = 0, kBD = 1;
  uint8_t mediaType = cdb[1] & 0x0F, format = cdb[7];
  if ((mediaType != kDVD && mediaType != kBD) || format != 0) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (mediaType == kDVD ? !IsDVD() : !IsBD()) return r.Fail(kIllegalRequest, 0x30, 0x02);
  uint8_t b[4 + 2048] = {};
  uint8_t* s = b + 4;
  if (mediaType == kBD) {
    PutBE16(b, 2 + 112);
    std::memcpy(s, "DI", 2);
    s[2] = 1;   // unit format 1
    s[3] = 1;   // one unit in the block
    s[6] = 64;  // bytes in use
    std::memcpy(s + 8, kind_ == TVirtualKind::BDRE ? "BDW" : "BDR", 3);
    return r.Data(data, length, b, 4 + 112);
  }
  static const struct {
    TVirtualKind kind;
    uint8_t book, layerType;  // layer type: 1 embossed, 2 recordable, 4 rewritable
  } kBooks[] = {
      {TVirtualKind::DVDROM, 0x0, 1},   {TVirtualKind::DVDRAM, 0x1, 4},   {TVirtualKind::DVDR, 0x2, 2},
      {TVirtualKind::DVDRW, 0x3, 4},    {TVirtualKind::DVDRWRO, 0x3, 4},  {TVirtualKind::DVDPLUSRW, 0x9, 4},
      {TVirtualKind::DVDPLUSR, 0xA, 2}, {TVirtualKind::DVDPLUSRDL, 0xE, 2},
  };
  for (const auto& k : kBooks)
    if (k.kind == kind_) {
      PutBE16(b, 2 + 2048);
      s[0] = uint8_t(k.book << 4 | 1);
      s[1] = 0x02;  // 120 mm, 10.08 Mbit/s
      s[2] = uint8_t((kind_ == TVirtualKind::DVDPLUSRDL ? 1 << 5 : 0) | k.layerType);
      PutBE32(s + 4, 0x030000);  // the data area's first physical sector
      PutBE32(s + 8, 0x030000 + std::max<uint32_t>(Capacity(), 1) - 1);
      return r.Data(data, length, b, sizeof b);
    }
  r.Fail(kIllegalRequest, 0x30, 0x02);
}

void TVirtualRecorder::ReadCapacity(uint8_t* data, uint32_t length, Reply& r) {
  uint8_t b[8] = {};
  uint32_t end = IsOverwritable() && formatted_ ? Capacity() : RecordedEnd();
  PutBE32(b, end ? end - 1 : 0);
  PutBE32(b + 4, kBlock);
  r.Data(data, length, b, sizeof b);
}

void TVirtualRecorder::ReadFormatCapacities(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  (void)cdb;
  uint8_t b[4 + 8 * 5] = {};
  size_t n = 4;
  auto add = [&](uint32_t blocks, uint8_t typeByte, uint32_t parameter) {
    PutBE32(b + n, blocks);
    b[n + 4] = typeByte;
    b[n + 5] = uint8_t(parameter >> 16);
    b[n + 6] = uint8_t(parameter >> 8);
    b[n + 7] = uint8_t(parameter);
    n += 8;
  };
  bool formattedNow = formatted_ && (IsOverwritable() || RecordedEnd() > 0 || IsROM());
  add(Capacity(), uint8_t(formattedNow ? 2 : 1), kBlock);
  if (kind_ == TVirtualKind::DVDPLUSRW) add(Capacity(), 0x26 << 2, 0);
  if (kind_ == TVirtualKind::DVDRAM) add(Capacity(), 0x00, kBlock);
  if (kind_ == TVirtualKind::BDRE) add(Capacity(), 0x30 << 2, kBlock);
  if (kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO) {
    add(Capacity(), 0x13 << 2, 16);
    add(Capacity(), 0x15 << 2, 16);
    add(Capacity(), 0x10 << 2, 16);
  }
  b[3] = uint8_t(n - 4);
  r.Data(data, length, b, n);
}

// ---- Formatting and blanking --------------------------------------------------------------------------------

// Each format type does what MMC gives it: 13h (quick grow of the last session) only widens the
// formatted area of a restricted-overwrite DVD-RW and keeps every recorded block; the full and quick
// formats (10h, 15h; both leave a DVD-RW in restricted overwrite, the quick one in its intermediate
// state), the DVD+RW, DVD-RAM and BD-RE formats make an empty medium.
void TVirtualRecorder::FormatUnit(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r) {
  if (!(cdb[1] & 0x10)) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (!data || length < 12) return r.Fail(kIllegalRequest, 0x1A, 0x00);
  uint8_t type = data[8] >> 2;
  bool immediate = (data[1] & 0x02) != 0;
  bool dvdrw = kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO;
  bool accepted = (kind_ == TVirtualKind::DVDPLUSRW && type == 0x26) || (kind_ == TVirtualKind::DVDRAM && type == 0x00) ||
                  (kind_ == TVirtualKind::BDRE && (type == 0x30 || type == 0x31)) ||
                  (dvdrw && (type == 0x10 || type == 0x13 || type == 0x15));
  if (!accepted) return r.Fail(kIllegalRequest, 0x26, 0x00);
  EndSimulation();
  if (type == 0x13) {
    // Growing needs a last session in restricted overwrite to grow.
    if (profile_ != 0x0013) return r.Fail(kIllegalRequest, 0x26, 0x00);
    formatted_ = true;
    if (!SaveState()) return r.Fail(kMediumError, 0x31, 0x00);
    return StartLongOperation(immediate);
  }
  MakeBlank();
  formatted_ = true;
  if (dvdrw) profile_ = 0x0013;
  // The new state first: a format that cannot be saved leaves the medium whole.
  if (!SaveState() || !ClearBlocks()) return r.Fail(kMediumError, 0x31, 0x00);
  StartLongOperation(immediate);
}

void TVirtualRecorder::BlankMedium(const uint8_t* cdb, Reply& r) {
  bool blankable = kind_ == TVirtualKind::CDRW || kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO;
  uint8_t type = cdb[1] & 7;
  if (!blankable || type > 1) return r.Fail(kIllegalRequest, 0x24, 0x00);
  EndSimulation();
  MakeBlank();
  if (kind_ == TVirtualKind::DVDRWRO) profile_ = 0x0014;
  if (!SaveState() || !ClearBlocks()) return r.Fail(kMediumError, 0x31, 0x00);
  StartLongOperation((cdb[1] & 0x10) != 0);
}

// ---- Data ---------------------------------------------------------------------------------------------------

bool TVirtualRecorder::AtWorkAt(uint32_t lba, uint32_t count, Reply& r) {
  if (Covers(faults_.notReadyAtLBA, lba, count)) {
    faults_.notReadyAtLBA = -1;
    notReadyLeft_ = faults_.notReadyCommands - 1;
    r.Fail(kNotReady, 0x04, 0x01);
    return true;
  }
  if (Covers(faults_.busyAtLBA, lba, count)) {
    faults_.busyAtLBA = -1;
    faults_.busyCommands = faults_.busyAtCommands - 1;
    r.status = STATUS_BUSY;
    return true;
  }
  return false;
}

void TVirtualRecorder::Write(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r) {
  uint32_t lba = GetBE32(cdb + 2), count = GetBE16(cdb + 7);
  if (IsROM()) return r.Fail(kDataProtect, 0x27, 0x00);
  if (IsOverwritable() && !formatted_) return r.Fail(kIllegalRequest, 0x30, 0x05);
  if (count == 0) return;
  if (!data || length < count * kBlock) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (uint64_t(lba) + count > Capacity()) return r.FailAt(kIllegalRequest, 0x21, 0x00, lba);
  if (Covers(faults_.writeErrorLBA, lba, count)) return r.FailAt(kMediumError, 0x0C, 0x00, faults_.writeErrorLBA);
  if (Covers(faults_.streamingLostLBA, lba, count))
    return r.FailAt(kMediumError, 0x0C, 0x09, faults_.streamingLostLBA);
  if (std::exchange(faults_.powerCalibrationError, false)) return r.Fail(kMediumError, 0x73, 0x03);
  if (Covers(faults_.removedAtLBA, lba, count)) {
    present_ = false;
    return r.Fail(kNotReady, 0x3A, 0x00);
  }
  if (AtWorkAt(lba, count, r)) return;
  Track* track = nullptr;
  if (IsSequential()) {
    if (finalized_) return r.Fail(kIllegalRequest, 0x21, 0x02);
    track = OpenTrack();
    uint32_t nwa = track ? track->start + track->recorded : NextTrackStart();
    if (lba != nwa) return r.FailAt(kIllegalRequest, 0x21, 0x02, lba);
    if (track && track->size && track->recorded + count > track->size) return r.Fail(kIllegalRequest, 0x21, 0x00);
  }
  // A test write goes through all checks and moves the simulated track on, recording nothing.
  bool simulated = TestWriting();
  if (simulated) {
    BeginSimulation();
  } else {
    // The medium gets a state file before its first block, so that a save that fails later has a
    // state to go back to.
    if (!stateText_ && !SaveState()) return r.Fail(kMediumError, 0x0C, 0x00);
    // Streamed writes follow each other: the file is where the last one ended.
    int64_t at = int64_t(lba) * kBlock;
    // The backing file's size stays the end of what was recorded: reads past it find nothing.
    if (!room_) room_ = std::make_unique<platform::RoomAhead>(*blocks_, int64_t(Capacity()) * kBlock, false);
    room_->Before(at, at + int64_t(count) * kBlock);
    bool placed = at == filePosition_ || blocks_->Seek(at);
    filePosition_ = -1;
    if (!placed || !blocks_->Write(data, int64_t(count) * kBlock)) return r.FailAt(kMediumError, 0x0C, 0x00, lba);
    filePosition_ = at + int64_t(count) * kBlock;
    dirty_ = true;
  }
  r.transferred = count * kBlock;
  if (IsOverwritable()) {
    highWater_ = std::max(highWater_, lba + count);
    return;
  }
  if (!track) {
    if (!OpenSession()) sessions_.push_back(Session{});
    sessions_.back().tracks.push_back(Track{lba, 0, 0, false});
    track = &sessions_.back().tracks.back();
  }
  track->recorded += count;
}

void TVirtualRecorder::Read(const uint8_t* cdb, uint8_t* data, uint32_t length, Reply& r) {
  uint32_t lba = GetBE32(cdb + 2), count = GetBE16(cdb + 7);
  if (IsOverwritable() && !formatted_) return r.Fail(kIllegalRequest, 0x30, 0x05);
  uint32_t readable = IsOverwritable() ? Capacity() : RecordedEnd();
  if (uint64_t(lba) + count > readable) return r.FailAt(kIllegalRequest, 0x21, 0x00, lba);
  if (!data || length < count * kBlock) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (AtWorkAt(lba, count, r)) return;
  if (Covers(faults_.readErrorLBA, lba, count)) return r.FailAt(kMediumError, 0x11, 0x00, faults_.readErrorLBA);
  int64_t got = 0;
  filePosition_ = -1;
  if (blocks_ && blocks_->Seek(int64_t(lba) * kBlock)) got = blocks_->Read(data, int64_t(count) * kBlock);
  if (got < 0) return r.FailAt(kMediumError, 0x11, 0x00, lba);
  // Blocks never written read as zeros, as the sparse file gives them.
  std::memset(data + got, 0, size_t(int64_t(count) * kBlock - got));
  r.transferred = count * kBlock;
}

void TVirtualRecorder::ReserveTrack(const uint8_t* cdb, Reply& r) {
  uint32_t blocks = GetBE32(cdb + 5);
  if (!IsSequential() || finalized_ || !HasInvisibleTrack() || blocks == 0) return r.Fail(kIllegalRequest, 0x24, 0x00);
  uint32_t start = NextTrackStart();
  if (kind_ == TVirtualKind::DVDR) blocks = (blocks + 15) / 16 * 16;
  if (uint64_t(start) + blocks > Capacity()) return r.Fail(kIllegalRequest, 0x21, 0x00);
  BeginSimulation();
  if (!OpenSession()) sessions_.push_back(Session{});
  sessions_.back().tracks.push_back(Track{start, blocks, 0, false});
  dirty_ = dirty_ || !real_;
  if (!SaveState()) r.Fail(kMediumError, 0x0C, 0x00);
}

// Close functions: 1 closes a track; 2 closes the session, and finalises the disc when the write
// parameters ask for no further session, except on DVD+R, DVD+R DL and BD-R, which have no write
// parameters page: there 2 always leaves the disc appendable and 5 or 6 finalise it (BD-R knows
// only 1, 2 and 6). 0 and 3 end the formatting of rewritable media, which has nothing left to do
// here. In a test write the closes play on the simulated medium.
void TVirtualRecorder::CloseTrackSession(const uint8_t* cdb, Reply& r) {
  uint8_t function = cdb[2] & 7;
  uint32_t number = GetBE16(cdb + 4);
  bool immediate = (cdb[1] & 1) != 0;
  if (!IsSequential()) return StartLongOperation(immediate);
  bool bdr = kind_ == TVirtualKind::BDR;
  if (bdr && function != 1 && function != 2 && function != 6) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (finalized_) return r.Fail(kIllegalRequest, 0x2C, 0x00);
  BeginSimulation();
  Session* session = OpenSession();
  if (function == 1) {
    Track* open = OpenTrack();
    uint32_t total = TrackCount();
    bool named = number == 0 || number == 255 || (open && number == total);
    if (!open || !named) {
      if (number >= 1 && number <= total) return;  // already closed
      return r.Fail(kIllegalRequest, 0x24, 0x00);
    }
    if (open->size == 0) open->size = open->recorded;
    open->closed = true;
  } else if (function == 2 || function == 5 || function == 6) {
    bool writeParameters = !bdr && kind_ != TVirtualKind::DVDPLUSR && kind_ != TVirtualKind::DVDPLUSRDL;
    bool finalize = function != 2 || (writeParameters && Finalizing());
    if (session && !session->tracks.empty()) {
      for (Track& t : session->tracks) {
        if (t.size == 0) t.size = t.recorded;
        t.closed = true;
      }
      session->closed = true;
      finalized_ = finalize;
    } else if (finalize && !sessions_.empty()) {
      if (session) sessions_.pop_back();
      finalized_ = true;
    }
  } else if (function != 0 && function != 3) {
    return r.Fail(kIllegalRequest, 0x24, 0x00);
  }
  if (NextTrackStart() >= Capacity() && !sessions_.empty() && sessions_.back().closed) finalized_ = true;
  if (!SaveState()) return r.Fail(kMediumError, 0x72, 0x00);  // session fixation error
  StartLongOperation(immediate);
}

// ---- Speeds, streaming, buffer, tray --------------------------------------------------------------------

// The drive takes the fastest speed it has at or below the one asked for (its slowest when all
// are faster); FFFFh asks for its fastest.
void TVirtualRecorder::SetSpeeds(uint32_t read, uint32_t write) {
  const KindInfo& k = Info(kind_);
  readSpeed_ = uint16_t(read >= k.maxRead ? 0 : read);
  writeSpeed_ = 0;
  if (k.writeSpeeds.size() == 0 || write == 0xFFFF) return;
  uint16_t chosen = *k.writeSpeeds.begin();
  for (uint16_t s : k.writeSpeeds)
    if (s <= write) chosen = s;
  writeSpeed_ = chosen;
}

void TVirtualRecorder::SetStreaming(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r) {
  uint32_t listed = GetBE16(cdb + 9);
  if (cdb[8] != 0) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (!data || listed < 28 || length < 28) return r.Fail(kIllegalRequest, 0x1A, 0x00);
  uint32_t readTime = GetBE32(data + 16), writeTime = GetBE32(data + 24);
  if (readTime == 0 || writeTime == 0) return r.Fail(kIllegalRequest, 0x26, 0x00);
  uint64_t read = uint64_t(GetBE32(data + 12)) * 1000 / readTime, write = uint64_t(GetBE32(data + 20)) * 1000 / writeTime;
  SetSpeeds(uint32_t(std::min<uint64_t>(read, 0xFFFF)), uint32_t(std::min<uint64_t>(write, 0xFFFE)));
}

void TVirtualRecorder::SendDVDStructure(const uint8_t* cdb, const uint8_t* data, uint32_t length, Reply& r) {
  bool dvdMinus = kind_ == TVirtualKind::DVDR || kind_ == TVirtualKind::DVDRW || kind_ == TVirtualKind::DVDRWRO;
  if (cdb[7] != 0x0F || !dvdMinus) return r.Fail(kIllegalRequest, 0x24, 0x00);
  if (!data || GetBE16(cdb + 8) < 22 || length < 22 || GetBE16(data) != 0x0014) return r.Fail(kIllegalRequest, 0x1A, 0x00);
}

void TVirtualRecorder::ReadBufferCapacity(uint8_t* data, uint32_t length, Reply& r) {
  uint8_t b[12] = {};
  PutBE16(b, 10);
  PutBE32(b + 4, kBufferBytes);
  PutBE32(b + 8, kBufferBytes);  // written through at once: always empty
  r.Data(data, length, b, sizeof b);
}

void TVirtualRecorder::StartStop(const uint8_t* cdb, Reply& r) {
  bool loadEject = (cdb[4] & 2) != 0, start = (cdb[4] & 1) != 0;
  if (!loadEject) return;
  if (!start && locked_) return r.Fail(kIllegalRequest, 0x53, 0x02);
  EndSimulation();
  // What the drive could not keep stays in it with the medium.
  if (!start && dirty_ && !SaveState()) return r.Fail(kMediumError, 0x0C, 0x00);
  present_ = start;
}

}  // namespace kel
