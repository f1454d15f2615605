#include "check/SmartReferences.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "check/SourceHash.h"
#include "completion/Completion.h"
#include "stream/CDBurner.h"

namespace kel {
namespace {

uint32_t BlocksOf(int64_t bytes) { return uint32_t((uint64_t(bytes) + kBlockSize - 1) / kBlockSize); }

std::vector<pFileEntry> Candidates(const TCDFiles& cd) {
  std::vector<pFileEntry> list;
  for (int32_t i = 0; i < cd.FileCounter && list.size() < size_t(kMaxFiles); ++i)
    if (IsSmartReferenceCandidate(*cd.Files[size_t(i)])) list.push_back(cd.Files[size_t(i)]);
  return list;
}

}  // namespace

bool IsSmartReferenceCandidate(const TFileEntry& e) {
  return (e.Path || e.mfcbFunction) && e.FileSize > 0 && !e.DirRecord && !e.Imported;
}

bool GenerateSmartReferences(TCDFiles& cd, const TSmartRefGenDoneEvent& onDone) {
  EndSmartReferences(cd, false);
  cd.cbGenSmRefEvent = onDone;
  // Cleared before the thread starts, so that an abort right after the start is not lost.
  cd.ErrorNumber = kErrorNone;
  cd.Aborted = false;
  cd.ComponentStatus = stSmartReferences;
  uint64_t blocks = 0;
  for (pFileEntry e : Candidates(cd)) blocks += BlocksOf(e->FileSize);
  cd.SmartReferencesSize = uint32_t(std::min<uint64_t>(blocks, UINT32_MAX));
  cd.SmartReferencesProgress = 0;
  TSmartReferenceThread::Create(cd);
  return true;
}

void EndSmartReferences(TCDFiles& cd, bool abort) {
  if (!cd.hSmartReferenceThread.joinable()) return;
  if (abort) cd.Aborted = true;
  cd.hSmartReferenceThread.join();
}

void TSmartReferenceThread::Create(TCDFiles& CDFiles_) {
  CDFiles_.NoOfFiles = CDFiles_.FileCounter;
  auto* thread = new TSmartReferenceThread(CDFiles_);
  CDFiles_.hSmartReferenceThread = std::thread([thread] {
    platform::SetCurrentThreadPriority(platform::ThreadPriority::Lower);
    thread->Execute();
    delete thread;
  });
}

bool TSmartReferenceThread::EnsureHash(TFileEntry& e) {
  if (!e.Hash.empty()) return true;
  std::string digest;
  switch (HashSource(CDFiles, e, this, CDFiles.SmartReferencesProgress, digest)) {
    case THashResult::Done:
      e.Hash = std::move(digest);
      return true;
    case THashResult::Aborted:
      CDFiles.ComponentStatus = stAborting;
      return false;
    case THashResult::Unreadable:
      // Decision: a source that cannot be read takes no part (it neither refers nor is referred
      // to) and does not fail the search; recording it reports the file.
      return false;
  }
  return false;
}

bool TSmartReferenceThread::SameContents(TFileEntry& holder, TFileEntry& candidate) {
  if (candidate.Hash != holder.Hash) return false;
  // Equal digests can be made on purpose: only equal bytes let two entries share one copy.
  switch (CompareSources(CDFiles, holder, candidate, this)) {
    case TCompareResult::Equal:
      return true;
    case TCompareResult::Aborted:
      CDFiles.ComponentStatus = stAborting;
      return false;
    case TCompareResult::Different:
    case TCompareResult::Unreadable:
      return false;
  }
  return false;
}

void TSmartReferenceThread::Execute() {
  std::vector<pFileEntry> list = Candidates(CDFiles);
  std::stable_sort(list.begin(), list.end(), [](pFileEntry a, pFileEntry b) { return a->FileSize < b->FileSize; });
  CDFiles.SmartReferencesProgress = 0;
  // The saving is reported as a 32-bit signed count: it stops at its largest value.
  uint64_t saved = 0;
  bool stop = false;
  for (size_t i = 0; i < list.size() && !stop; ++i) {
    TFileEntry& r = *list[i];
    if (r.ReferenceEntry) continue;
    bool readable = true;
    for (size_t j = i + 1; j < list.size(); ++j) {
      TFileEntry& s = *list[j];
      if (s.ReferenceEntry) continue;
      if (s.FileSize != r.FileSize) {
        if (j == i + 1) CDFiles.SmartReferencesProgress += BlocksOf(s.FileSize);
        break;
      }
      readable = readable && EnsureHash(r);
      if (readable && EnsureHash(s) && SameContents(r, s)) {
        s.ReferenceEntry = &r;
        s.Path = nullptr;
        s.mfcbFunction = nullptr;
        saved += uint64_t(BlocksOf(s.FileSize)) * kBlockSize;
      }
      CDFiles.SmartReferencesProgress += BlocksOf(s.FileSize);
      if (CDFiles.Aborted) {
        CDFiles.ComponentStatus = stAborting;
        CDFiles.ErrorNumber = kErrorAborted;
        stop = true;
        break;
      }
    }
  }
  CDFiles.SmartReferencesProgress = CDFiles.SmartReferencesSize.load();
  CDFiles.ComponentStatus = stIdle;
  if (saved > 0) CDFiles.Prepared = false;  // the layout no longer counts the duplicates' blocks
  int32_t canSave = int32_t(std::min<uint64_t>(saved, uint64_t(std::numeric_limits<int32_t>::max())));
  NotifySmartRefDone(CDFiles, this, CDFiles.ErrorNumber, canSave);
}

}  // namespace kel
