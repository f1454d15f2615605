#include "check/SmartReferences.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "check/Hash.h"
#include "check/SourceHash.h"
#include "completion/Completion.h"
#include "stream/CDBurner.h"

namespace kel {
namespace {

// Bytes read from each source of a group at a time, and sources of a group open at once.
constexpr uint32_t kChunk = 256 * 1024;
constexpr size_t kOpenAtOnce = 32;
// Threads reading at once, the search's own among them.
constexpr size_t kMaxWorkers = 8;

uint32_t BlocksOf(int64_t bytes) { return uint32_t((uint64_t(bytes) + kBlockSize - 1) / kBlockSize); }

std::vector<pFileEntry> Candidates(const TCDFiles& cd) {
  std::vector<pFileEntry> list;
  for (int32_t i = 0; i < cd.FileCounter && list.size() < size_t(kMaxFiles); ++i)
    if (IsSmartReferenceCandidate(*cd.Files[size_t(i)])) list.push_back(cd.Files[size_t(i)]);
  return list;
}

// A worker's buffers: the chunk of a group's holder and that of the source compared with it.
struct TBuffers {
  std::unique_ptr<uint8_t[]> holder{new uint8_t[kChunk]}, other{new uint8_t[kChunk]};
};

// Runs work(buffers, i) for every i below count on up to kMaxWorkers threads, this one among them.
template <class Work>
void ForEachInParallel(size_t count, const Work& work) {
  if (count == 0) return;
  std::atomic<size_t> next = 0;
  auto drain = [&] {
    TBuffers buffers;
    for (size_t i; (i = next++) < count;) work(buffers, i);
  };
  size_t helpers = std::min({size_t(std::max(1u, std::thread::hardware_concurrency())), kMaxWorkers, count}) - 1;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back([&] {
        platform::SetCurrentThreadPriority(platform::ThreadPriority::Lower);
        drain();
      });
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  drain();
  for (std::thread& t : threads) t.join();
}

// The search over the candidates sorted by size: equal sizes first, then equal ends (a key of the
// first and last block), then whole contents, read once for a group: every member is compared
// with the group's holder as both are read, and digested only from where it differs (its digest
// up to there is the holder's).
class TSearch {
 public:
  TSearch(TCDFiles& cd, TObject* sender, std::vector<pFileEntry> list)
      : CD(cd), Sender(sender), List(std::move(list)), Counted(List.size(), 0) {}

  void Run() {
    std::vector<size_t> sized = SharingSizes();
    std::vector<uint64_t> keys(List.size());
    std::vector<uint8_t> probed(List.size(), 0);
    ForEachInParallel(sized.size(), [&](TBuffers&, size_t k) {
      size_t i = sized[k];
      if (Stopped()) return;
      probed[i] = ProbeSource(*List[i], Sender, keys[i]);
      if (!probed[i]) Done(i);  // a source that cannot be read takes no part
    });
    if (Stopped()) return;
    std::erase_if(sized, [&](size_t i) { return !probed[i]; });
    // Within a size and key the list's order stays, so that every group's first member holds its
    // data.
    std::sort(sized.begin(), sized.end(), [&](size_t a, size_t b) {
      return std::tuple(List[a]->FileSize, keys[a], a) < std::tuple(List[b]->FileSize, keys[b], b);
    });
    std::vector<std::vector<size_t>> groups = Runs(sized, [&](size_t a, size_t b) {
      return List[a]->FileSize == List[b]->FileSize && keys[a] == keys[b];
    });
    // The largest first, so that no worker is left with a big group at the end.
    std::stable_sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) { return Bytes(a) > Bytes(b); });
    ForEachInParallel(groups.size(), [&](TBuffers& buffers, size_t g) { Resolve(buffers, groups[g]); });
  }

  bool Stopped() const { return CD.Aborted; }
  uint64_t Saved() const { return SavedBytes; }

 private:
  enum class TState { Equal, Different, Unreadable };
  struct TMember {
    TMember(size_t i, TFileEntry& e, TObject* sender) : index(i), source(e, sender) {}
    size_t index;
    TSourceReader source;
    TState state = TState::Equal;
    TMD5Stream digest;  // of a member that differs from the holder
  };
  enum class TRound { Done, HolderUnreadable, Aborted };

  // The candidates whose size another candidate shares; the others are done.
  std::vector<size_t> SharingSizes() {
    std::vector<size_t> all(List.size()), sized;
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    for (std::vector<size_t>& run : Runs(all, [&](size_t a, size_t b) { return List[a]->FileSize == List[b]->FileSize; }))
      if (run.size() == 1)
        Done(run[0]);
      else
        sized.insert(sized.end(), run.begin(), run.end());
    return sized;
  }

  // The runs of neighbours in `order` that `same` calls equal.
  template <class Same>
  std::vector<std::vector<size_t>> Runs(const std::vector<size_t>& order, const Same& same) {
    std::vector<std::vector<size_t>> runs;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k == 0 || !same(order[k - 1], order[k])) runs.emplace_back();
      runs.back().push_back(order[k]);
    }
    return runs;
  }

  uint64_t Bytes(const std::vector<size_t>& group) const { return uint64_t(List[group[0]]->FileSize) * group.size(); }

  // Adds up to `blocks` of candidate i to the progress, never more than its size in all.
  void Count(size_t i, uint32_t blocks) {
    uint32_t add = std::min(blocks, BlocksOf(List[i]->FileSize) - Counted[i]);
    Counted[i] += add;
    CD.SmartReferencesProgress += add;
  }
  void Done(size_t i) { Count(i, UINT32_MAX); }

  // Decides a group of one size and one key, in list order, until each member holds its data
  // or refers to the first member whose bytes equal its own.
  void Resolve(TBuffers& buffers, const std::vector<size_t>& group) {
    std::vector<std::vector<size_t>> pending{group};
    while (!pending.empty() && !Stopped()) {
      std::vector<size_t> members = std::move(pending.back());
      pending.pop_back();
      if (members.size() < 2) {
        for (size_t i : members) Done(i);
        continue;
      }
      std::vector<size_t> others(members.begin() + 1, members.end());
      switch (Round(buffers, members[0], others, pending)) {
        case TRound::Done:
        case TRound::Aborted:
          break;
        case TRound::HolderUnreadable:
          Done(members[0]);
          pending.push_back(std::move(others));
          break;
      }
    }
  }

  // Compares every one of `others` with `holder`, a batch of open sources at a time. Those equal
  // refer to it; those that differ go to `pending` by their digests.
  TRound Round(TBuffers& buffers, size_t holder, const std::vector<size_t>& others, std::vector<std::vector<size_t>>& pending) {
    std::vector<std::pair<std::string, size_t>> differing;
    std::vector<size_t> equal;
    std::string holderDigest;
    for (size_t first = 0; first < others.size(); first += kOpenAtOnce - 1) {
      std::vector<TMember> batch;
      batch.reserve(kOpenAtOnce - 1);
      for (size_t k = first; k < std::min(others.size(), first + kOpenAtOnce - 1); ++k)
        batch.emplace_back(others[k], *List[others[k]], Sender);
      TRound r = ReadBatch(buffers, holder, batch, holderDigest);
      if (r != TRound::Done) return r;
      for (TMember& m : batch) {
        if (m.state == TState::Equal) equal.push_back(m.index);
        if (m.state == TState::Different) differing.emplace_back(m.digest.DigestString(), m.index);
        if (m.state == TState::Unreadable) Done(m.index);
      }
    }
    SetHash(holder, holderDigest);
    Done(holder);
    for (size_t i : equal) Share(i, holder, holderDigest);
    // Equal digests first, then the list's order: the runs are the next groups (an equal digest of
    // different bytes is rare, but possible on purpose).
    std::sort(differing.begin(), differing.end());
    for (auto& [digest, i] : differing) SetHash(i, digest);
    for (size_t k = 0; k < differing.size(); ++k) {
      if (k == 0 || differing[k - 1].first != differing[k].first) pending.emplace_back();
      pending.back().push_back(differing[k].second);
    }
    return TRound::Done;
  }

  // Reads the holder and the batch side by side, chunk by chunk, and digests the holder.
  TRound ReadBatch(TBuffers& buffers, size_t holder, std::vector<TMember>& batch, std::string& holderDigest) {
    TFileEntry& h = *List[holder];
    TSourceReader source(h, Sender);
    if (!source.Opened()) return TRound::HolderUnreadable;
    for (TMember& m : batch)
      if (!m.source.Opened()) m.state = TState::Unreadable;
    TMD5Stream digest;
    for (int64_t position = 0; position < h.FileSize;) {
      if (Stopped()) return TRound::Aborted;
      auto count = uint32_t(std::min<int64_t>(h.FileSize - position, kChunk));
      if (!source.ReadAt(position, buffers.holder.get(), count)) return TRound::HolderUnreadable;
      for (TMember& m : batch) {
        if (m.state == TState::Unreadable) continue;
        if (!m.source.ReadAt(position, buffers.other.get(), count)) {
          m.state = TState::Unreadable;
          continue;
        }
        if (m.state == TState::Equal && std::memcmp(buffers.holder.get(), buffers.other.get(), count) != 0) {
          m.state = TState::Different;
          m.digest = digest;
        }
        if (m.state == TState::Different) m.digest.Write(buffers.other.get(), int32_t(count));
        Count(m.index, BlocksOf(count));
      }
      digest.Write(buffers.holder.get(), int32_t(count));
      Count(holder, BlocksOf(count));
      position += count;
    }
    holderDigest = digest.DigestString();
    return TRound::Done;
  }

  // The digest is kept once computed: an entry's first digest stays until it is cleared.
  void SetHash(size_t i, const std::string& digest) {
    if (List[i]->Hash.empty()) List[i]->Hash = digest;
  }

  void Share(size_t i, size_t holder, const std::string& digest) {
    TFileEntry& s = *List[i];
    SetHash(i, digest);
    s.ReferenceEntry = List[holder];
    s.Path = nullptr;
    s.mfcbFunction = nullptr;
    SavedBytes += uint64_t(BlocksOf(s.FileSize)) * kBlockSize;
    Done(i);
  }

  TCDFiles& CD;
  TObject* Sender;
  std::vector<pFileEntry> List;
  std::vector<uint32_t> Counted;  // blocks of each candidate in the progress; one worker each
  std::atomic<uint64_t> SavedBytes = 0;
};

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

void TSmartReferenceThread::Execute() {
  std::vector<pFileEntry> list = Candidates(CDFiles);
  std::stable_sort(list.begin(), list.end(), [](pFileEntry a, pFileEntry b) { return a->FileSize < b->FileSize; });
  CDFiles.SmartReferencesProgress = 0;
  TSearch search(CDFiles, this, std::move(list));
  search.Run();
  if (search.Stopped()) {
    CDFiles.ComponentStatus = stAborting;
    CDFiles.ErrorNumber = kErrorAborted;
  }
  CDFiles.SmartReferencesProgress = CDFiles.SmartReferencesSize.load();
  CDFiles.ComponentStatus = stIdle;
  uint64_t saved = search.Saved();
  if (saved > 0) CDFiles.Prepared = false;  // the layout no longer counts the duplicates' blocks
  // The saving is reported as a 32-bit signed count: it stops at its largest value.
  int32_t canSave = int32_t(std::min<uint64_t>(saved, uint64_t(std::numeric_limits<int32_t>::max())));
  NotifySmartRefDone(CDFiles, this, CDFiles.ErrorNumber, canSave);
}

}  // namespace kel
