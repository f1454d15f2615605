/*
 * Runs a recording or an image build as two threads joined by a ring of packets. StartRecording
 * resets the state in TCDFiles, starts the producer, waits until the ring may be emptied, then
 * starts the writer, which merges neighbouring packets into larger writes to a target. At the end
 * the order matters: the target closes, the producer ends, the ring is released, and only then
 * does the target keep or discard its result and the report go out. The image entry points differ
 * in how they open the file and share the rest.
 */
#include "stream/CDBurner.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "completion/Completion.h"
#include "iso/ISO9660.h"
#include "stream/Cache.h"

namespace kel {
namespace {

constexpr size_t kErrorTextLimit = 256;

}  // namespace

// Assigning to a std::thread that is still joinable terminates the process, so both are joined
// before a new run fills them.
void JoinWorkers(TCDFiles& cd) {
  JoinWorker(cd.hWriteThread);
  JoinWorker(cd.hCacheThread);
}

// ---- Image file target ------------------------------------------------------------------------

TImageFileTarget::TImageFileTarget(TCDFiles& cd, std::u16string temporary)
    : cd_(cd), temporary_(std::move(temporary)) {}

// Room is set aside ahead of the writes only in the new file of our own.
void TImageFileTarget::Start() {
  // Widened before the multiplication, as the byte count of a large image does not fit in 32 bits.
  writer_.emplace(*cd_.ISOImage, int64_t(cd_.TotalImageSize) * kBlockSize, !temporary_.empty());
}

void TImageFileTarget::SetUp(TCDFiles& cd) {
  cd.FirstWritableSector = 0;
  cd.VDImageSize = 0;
}

// A write the system refuses (a full disk, an I/O error) fails the run with error 3.
bool TImageFileTarget::Write(const uint8_t* data, uint32_t size) { return writer_->Write(data, size) || Failed(); }

// A second call finds no file and returns true. The writer finishes first because it works on the
// file, and the file is closed even when that failed. Without a Start there is no writer, and only
// the file is closed.
bool TImageFileTarget::Close() {
  if (!cd_.ISOImage) return true;
  bool ok = !writer_ || writer_->Finish();
  writer_.reset();
  ok = cd_.ISOImage->Close() && ok;
  cd_.ISOImage.reset();
  return ok || Failed();
}

// Must follow Close. Without a temporary name the outcome passes through unchanged; otherwise a
// failed run, or a failed rename, deletes the temporary file.
bool TImageFileTarget::Finish(bool succeeded) {
  if (temporary_.empty()) return succeeded;
  if (succeeded && platform::MoveFileReplacing(temporary_, cd_.ISOFileName)) return true;
  if (succeeded) Failed();
  platform::DeleteFileW(temporary_);
  return false;
}

// Records the error of the call that just failed.
bool TImageFileTarget::Failed() {
  // Fetched before anything else here, since a later system call may replace the last error.
  std::string reason = platform::LastSystemError();
  std::lock_guard<platform::CriticalSection> lock(cd_.CriticalSection);
  // The first failure is the one to tell of.
  if (cd_.ErrorNumber != kErrorNone) return false;
  cd_.ErrorNumber = kErrorCreatingFile;
  // The name the caller asked for, not the temporary one.
  cd_.FileName = cd_.ISOFileName;
  cd_.ErrorReason = std::move(reason);
  return false;
}

// ---- Writer -----------------------------------------------------------------------------------

void TWriteThread::Create(TCDFiles& CDFiles_, std::unique_ptr<TWriteTarget> Target_) {
  auto* writer = new TWriteThread(CDFiles_, std::move(Target_));
  CDFiles_.hWriteThread = std::thread([writer] {
    writer->Execute();
    delete writer;
  });
}

uint32_t TWriteThread::GetFirst() {
  int32_t fileId = 0;
  uint32_t size = TakePacket(CDFiles, packet_, fileId);
  // Neither of these two results carries a packet, so packet_ and the file number stay those of
  // the last real one.
  if (size != kStreamEnded && size != kNoPacketYet) CDFiles.WritingFile = fileId;
  return size;
}

void TWriteThread::Execute() {
  TCDFiles& cd = CDFiles;
  cd.ComponentStatus = stWriting;
  Target->Start();
  cd.BlocksWritten = 0;
  // Packets taken one after the other lie side by side in the ring: as many as the target takes
  // go out in one write.
  const uint8_t* start = nullptr;
  // TakePacket already counts these bytes as free room. They stay intact because the ring has
  // kHeldPackets slots to spare, so MaxWrite must not exceed that many packets.
  uint32_t pending = 0;
  auto flush = [&] {
    if (pending == 0) return true;
    bool ok = Target->Write(start, pending);
    if (ok) {
      cd.BlocksWritten += pending / kBlockSize;
      cd.WriteRate.Add(pending);
    }
    // Cleared after a failure too, so the same bytes are not offered twice; only successful writes
    // count as blocks written.
    pending = 0;
    return ok;
  };
  for (uint32_t size = GetFirst(); size != kStreamEnded && !ErrorInBurn; size = GetFirst()) {
    if (size == kNoPacketYet) {
      // What has been gathered goes out before the writer sleeps, instead of waiting for the
      // producer to catch up.
      ++cd.WriterWaits;
      ErrorInBurn = !flush();
      WaitForPacket(cd);
      continue;
    }
    // Neighbours break where the ring wraps to its first slot. With a limit of three full packets
    // and three pending, a fourth forces a write and starts the next group.
    if (pending > 0 && (packet_ != start + pending || pending + size > Target->MaxWrite()))
      ErrorInBurn = !flush();
    if (pending == 0) start = packet_;
    pending += size;
  }
  if (!ErrorInBurn) ErrorInBurn = !flush();
  cd.WriteRate.Stop();
  cd.ComponentStatus = ErrorInBurn ? stBurnError : stClosingTrack;
  // Wakes a producer waiting for room that will not come; without this the wait for its end below
  // would not return.
  if (ErrorInBurn) AbortRun(cd);
  if (!Target->Close()) ErrorInBurn = true;
  WaitForProducerEnd(cd);
  // The producer fills this memory until it ends, so the release has to come after the wait.
  ReleaseRing(cd);

  cbWriteDone = cd.cbWriteDone;
  // Whatever stopped the stream early, an image short of blocks is a failed one.
  if (cd.ErrorNumber != kErrorNone || cd.Aborted || cd.BlocksWritten != cd.TotalImageSize) ErrorInBurn = true;
  // Gets the final verdict, block count included, so an incomplete image does not replace an
  // existing file.
  if (!Target->Finish(!ErrorInBurn)) ErrorInBurn = true;
  cd.ComponentStatus = stIdle;
  NotifyWriteDone(cd, this, ErrorInBurn);
}

// ---- Run start ----------------------------------------------------------------------------------

bool StartRecording(TCDFiles& cd, std::unique_ptr<TWriteTarget> target, TObject* component,
                    const TWriteDoneEvent& onWriteDone) {
  JoinWorkers(cd);
  // Comes before the header is built, which depends on where the image starts.
  target->SetUp(cd);
  // The UDF volume of a session behind others starts where the session does.
  if (cd.UDFBridge) cd.UDFBridgeInfo.SessionStarting_LSA = cd.FirstWritableSector;
  // Without a current layout there is nothing that could be streamed: the run is refused with
  // error 1, starting nothing and reporting no event.
  std::unique_ptr<ImageHeaderGenerator> header;
  // An existing image file is streamed as it is, so no header is built and the pointer stays null.
  if (!cd.BurnISOImage && !(header = BuildImageHeader(cd))) {
    target->Close();
    target->Finish(false);
    cd.ErrorNumber = kErrorNotPrepared;
    return false;
  }
  cd.cbWriteDone = onWriteDone;
  // Reset before the producer starts: a leftover abort would stop it at its first wait for room,
  // and a leftover error number would fail the finished run.
  cd.Aborted = false;
  cd.ErrorNumber = kErrorNone;
  cd.FileName.clear();
  cd.ErrorText.clear();
  cd.ErrorReason.clear();
  cd.BlocksWritten = 0;
  cd.WriterWaits = 0;
  cd.WriteRate.Start();
  TCacheThread::Create(cd, std::move(header));
  // No writer exists yet on this path, so its closing steps and its report are done here.
  if (!WaitForStart(cd)) {
    target->Close();
    target->Finish(false);
    WaitForProducerEnd(cd);
    ReleaseRing(cd);
    NotifyWriteDone(cd, component, true);
    return false;
  }
  TWriteThread::Create(cd, std::move(target));
  return true;
}

namespace {

bool RefuseImageFile(TCDFiles& cd, const std::u16string& name, std::string reason) {
  cd.ErrorReason = std::move(reason);
  cd.FileName = name;
  cd.ErrorNumber = kErrorCreatingFile;
  return false;
}

// An image of a changed compilation would not match its tree: refused before anything exists.
bool ReadyForImage(TCDFiles& cd) {
  if (!cd.Prepared) {
    cd.ErrorNumber = kErrorNotPrepared;
    return false;
  }
  // Joined before the caller replaces the image file and its name, which the last run's threads
  // may still use.
  JoinWorkers(cd);
  return true;
}

bool StartImageBuild(TCDFiles& cd, std::unique_ptr<platform::File> file, const std::u16string& name,
                     std::u16string temporary, TObject* component, const TWriteDoneEvent& onWriteDone) {
  // Set before the start, because the target opens its writer on this file and the producer
  // chooses its source by BurnISOImage.
  cd.ISOFileName = name;
  cd.BurnISOImage = false;
  cd.ISOImage = std::move(file);
  cd.SaveToISOImage = true;
  return StartRecording(cd, std::make_unique<TImageFileTarget>(cd, std::move(temporary)), component, onWriteDone);
}

}  // namespace

bool BuildISOImageW(TCDFiles& cd, const std::u16string& fileName, TObject* component,
                    const TWriteDoneEvent& onWriteDone) {
  if (!ReadyForImage(cd)) return false;
  // A file in its place stays untouched until the new image is complete.
  std::u16string temporary;
  std::string reason;
  std::unique_ptr<platform::File> file;
  platform::PathKind kind = platform::KindOf(fileName);
  if (kind == platform::PathKind::Missing || kind == platform::PathKind::Regular) {
    file = platform::CreateBeside(fileName, temporary, reason);
  } else {
    // Opened in place: the temporary name stays empty, so nothing is renamed or deleted at the
    // end.
    file = platform::OpenFile(fileName, platform::FileMode::CreateAlways);
    if (!file) reason = platform::LastSystemError();
  }
  if (!file) return RefuseImageFile(cd, fileName, std::move(reason));
  return StartImageBuild(cd, std::move(file), fileName, std::move(temporary), component, onWriteDone);
}

bool BuildISOImageInto(TCDFiles& cd, std::unique_ptr<platform::File> file, const std::u16string& name,
                       TObject* component, const TWriteDoneEvent& onWriteDone) {
  if (!ReadyForImage(cd)) return false;
  if (!file) return RefuseImageFile(cd, name, platform::LastSystemError());
  return StartImageBuild(cd, std::move(file), name, {}, component, onWriteDone);
}

bool BuildISOImage(TCDFiles& cd, std::string_view fileName, TObject* component, const TWriteDoneEvent& onWriteDone) {
  return BuildISOImageW(cd, platform::AnsiToWide(fileName), component, onWriteDone);
}

void EndRun(TCDFiles& cd) {
  if (cd.hCacheThread.joinable() || cd.hWriteThread.joinable()) {
    // A producer that has ended leaves the writer at most its last packets; an abort then would
    // turn a complete run into a failed one.
    if (!cd.CacheThreadTerminated) AbortRun(cd);
    JoinWorkers(cd);
  }
}

// ---- Error texts ----------------------------------------------------------------------------------

std::string ErrorString(const TCDFiles& cd, uint32_t number) {
  std::string name = platform::WideToAnsi(cd.FileName);
  std::string text;
  switch (number) {
    case kErrorNone: text = "Unknown/No Error!"; break;
    case kErrorNotPrepared: text = "Data not prepared "; break;
    case kErrorOpeningFile: text = name.empty() ? "Error opening file" : "Error opening file \\" + name + "\\"; break;
    case kErrorCreatingFile: text = name.empty() ? "Error creating file" : "Error creating file \\" + name + "\\"; break;
    case kErrorAborted: text = "Aborted by user"; break;
    // The text was stored with the error, as EraseDisc does when the drive is in use.
    case kErrorDescribed: text = platform::WideToAnsi(cd.ErrorText); break;
    default: text = "Hardware Error " + std::to_string(number); break;
  }
  return text.substr(0, kErrorTextLimit);
}

// Its wording is separate from that of ErrorString and differs in places, such as the quotes
// around the name, so a change to one does not reach the other.
std::u16string ErrorStringW(const TCDFiles& cd, uint32_t number) {
  const std::u16string& name = cd.FileName;
  std::u16string text;
  switch (number) {
    case kErrorNone: text = u"Unknown/No Error!"; break;
    case kErrorNotPrepared: text = u"Data not prepared"; break;
    case kErrorOpeningFile: text = u"Error opening file \\'" + name + u"\\'"; break;
    case kErrorCreatingFile: text = name.empty() ? u"Error creating file" : u"Error creating file \\'" + name + u"\\'"; break;
    case kErrorAborted: text = u"Aborted by user"; break;
    case kErrorDescribed: text = cd.ErrorText; break;
    default: text = u"Hardware Error \\'" + platform::AnsiToWide(std::to_string(number)); break;
  }
  return text.substr(0, kErrorTextLimit);
}

}  // namespace kel
