#include "check/Verify.h"

#include "check/BlockSource.h"
#include "check/Hash.h"
#include "check/SourceHash.h"
#include "completion/Completion.h"
#include "drive/SCSILib.h"
#include "mmc/MMC.h"
#include "mmc/SenseRules.h"
#include "stream/CDBurner.h"

namespace kel {
namespace {

// The digest text of an empty file and of one whose data cannot be read.
const char* const kNoDigest = "-";

uint32_t BlocksOf(int64_t bytes) { return uint32_t((uint64_t(bytes) + kBlockSize - 1) / kBlockSize); }

}  // namespace

bool VerifyDisc(TCDFiles& cd, TSCSIDevice& device, bool StopOnMismatch, bool FireVerifyEventOnAllFiles,
                const TVerifyDoneEvent& onDone) {
  EndVerification(cd, false);
  // An abort of an earlier operation does not stop this one; one right after the start does.
  cd.Aborted = false;
  cd.ComponentStatus = stVerifying;
  cd.cbVerifyDone = onDone;
  TVerifyDiscThread::Create(cd, device, StopOnMismatch, FireVerifyEventOnAllFiles);
  return true;
}

void EndVerification(TCDFiles& cd, bool abort) {
  if (!cd.hVerifyThread.joinable()) return;
  if (abort) cd.Aborted = true;
  cd.hVerifyThread.join();
}

void TVerifyDiscThread::Create(TCDFiles& CDFiles_, TSCSIDevice& Device_, bool StopOnMismatch,
                               bool FireVerifyEventOnAllFiles) {
  auto* thread = new TVerifyDiscThread(CDFiles_, Device_);
  ResetTransferSamples(Device_);
  CDFiles_.NoOfFiles = CDFiles_.FileCounter;
  CDFiles_.VerifyProgress = 0;
  thread->StopOnMismatch = StopOnMismatch;
  thread->FireVerifyEventOnAllFiles = FireVerifyEventOnAllFiles;
  CDFiles_.hVerifyThread = std::thread([thread] {
    platform::SetCurrentThreadPriority(platform::ThreadPriority::Lower);
    thread->Execute();
    delete thread;
  });
}

// The reads wait out a drive at work (one that is still writing its cache or settling after the
// recording) as the commands of a recording do.
void TVerifyDiscThread::Execute() {
  TPatience patience(Device, kDriveAtWork);
  CDFiles.VerifyProgress = 0;
  bool anyFailed = false;
  for (int32_t i = 0; i < CDFiles.NoOfFiles; ++i) {
    TFileEntry& e = *CDFiles.Files[size_t(i)];
    // Only files recorded from a source file of this session are compared; memory files,
    // references (they share the data of a verified file) and files of earlier sessions are not.
    bool compared = e.Path && !e.Imported && !e.DirRecord;
    if (compared) {
      bool failed = !Matches(e);
      anyFailed |= failed;
      if (failed || FireVerifyEventOnAllFiles) Report(i, failed);
      if (failed && StopOnMismatch) break;
    }
    if (CDFiles.Aborted) {
      CDFiles.ComponentStatus = stAborting;
      CDFiles.ErrorNumber = kErrorAborted;
      // A verification that did not reach every file cannot end as a success.
      anyFailed = true;
      break;
    }
  }
  patience.End();
  CDFiles.ComponentStatus = stIdle;
  Report(-1, anyFailed);
}

bool TVerifyDiscThread::Matches(TFileEntry& e) {
  if (e.FileSize == 0) {
    e.Hash = std::string(kNoDigest);
    return true;
  }
  if (e.Hash.empty()) {
    std::atomic<uint32_t> sourceBlocks = 0;  // the source's reading is not verification progress
    std::string digest;
    THashResult r = HashSource(CDFiles, e, this, sourceBlocks, digest);
    if (r == THashResult::Aborted) CDFiles.ComponentStatus = stAborting;
    // A source that cannot be read counts as a failed file: nothing can be shown to match.
    if (r != THashResult::Done) {
      CDFiles.VerifyProgress += BlocksOf(e.FileSize);
      return false;
    }
    e.Hash = std::move(digest);
  }
  std::string disc = DiscDigest(e);
  return !disc.empty() && disc == e.Hash;
}

std::string TVerifyDiscThread::DiscDigest(const TFileEntry& e) {
  TDriveSource source(Device);
  TMD5Stream md5;
  uint32_t lba = CDFiles.FirstWritableSector + CDFiles.FirstDataSector + e.Address;
  uint32_t done = 0;
  bool aborted = false;
  bool read = ReadExtent(source, lba, e.FileSize, [&](const uint8_t* data, uint32_t bytes, uint32_t blocks) {
    md5.Write(data, int32_t(bytes));
    CDFiles.VerifyProgress += blocks;
    done += blocks;
    aborted = CDFiles.Aborted;
    return !aborted;
  });
  if (aborted) {
    CDFiles.ComponentStatus = stAborting;
    return {};
  }
  if (!read) {
    CDFiles.VerifyProgress += BlocksOf(e.FileSize) - done;
    return kNoDigest;
  }
  return md5.DigestString();
}

void TVerifyDiscThread::Report(int32_t fileId, bool failed) {
  NotifyVerifyDone(CDFiles, this, Device.SelectedDevice, fileId, failed);
}

}  // namespace kel
