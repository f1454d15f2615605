#include "platform/posix/FoldersAhead.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kel::platform {
namespace {

// As many as the disk is given requests at once while listings go to the disk.
constexpr size_t kHelpers = 8;
// Entries listed ahead and not yet taken, beyond which no further folder is begun: the walk has
// work enough waiting, and they cost memory.
constexpr size_t kAheadEntries = 131072;

size_t Processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A share-out of InShares: its shares are taken in order, by whoever comes.
struct ShareOut {
  const std::function<void(size_t, size_t)>* work;
  size_t next, count, size;
  size_t running = 0;
  std::condition_variable done;
};

struct Job {
  std::shared_ptr<ListingsAhead::Walk> walk;
  std::string folder;
};

}  // namespace

struct ListingsAhead::Walk {
  enum class State { Queued, Running, Done, Taken };
  struct Slot {
    State state = State::Queued;
    Listing listing;
  };
  ListFolder list;
  std::unordered_map<std::string, Slot> slots;
  size_t held = 0;  // entries of listings made ahead, not taken
  bool closing = false;
  std::condition_variable changed;
};

namespace {

// The helper threads, shared by every walk; they stay for the life of the process, idle while
// there is nothing to do.
class Helpers {
 public:
  static Helpers& Get() {
    // Never destroyed: the detached helpers may use it until the process ends.
    static Helpers* helpers = new Helpers;
    return *helpers;
  }

  std::mutex mutex;

  // Queues the subfolders of a listing of `walk`, the first of them to be taken first.
  void Queue(const std::shared_ptr<ListingsAhead::Walk>& walk, const std::vector<std::string>& folders) {
    size_t before = jobs_.size();
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
      if (walk->slots.try_emplace(*f).second) jobs_.push_back({walk, *f});
    if (jobs_.size() != before) Wake();
  }

  // Whether a listing went to the disk: then more helpers wait for it at once than there are
  // processors; on a cached tree they would only take processor time from the walk.
  void NoteCold(bool cold) { limit_ = cold ? kHelpers : std::max<size_t>(1, processors_ - 1); }

  void Wake() {
    for (; started_ < kHelpers; ++started_) std::thread([this] { Serve(); }).detach();
    ready_.notify_all();
  }

  void Forget(const ListingsAhead::Walk& walk) {
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.walk.get() == &walk; }),
                jobs_.end());
  }

  // Runs shares of `s` on this thread until none is left to take; `lock` is held between them.
  void RunShares(ShareOut& s, std::unique_lock<std::mutex>& lock) {
    while (s.next < s.count) {
      size_t begin = s.next, end = std::min(s.count, begin + s.size);
      s.next = end;
      if (end == s.count) shares_.erase(std::find(shares_.begin(), shares_.end(), &s));
      ++s.running;
      lock.unlock();
      (*s.work)(begin, end);
      lock.lock();
      if (--s.running == 0 && s.next == s.count) s.done.notify_all();
    }
  }

  void Share(ShareOut& s, std::unique_lock<std::mutex>& lock) {
    shares_.push_back(&s);
    Wake();
    RunShares(s, lock);
    s.done.wait(lock, [&] { return s.running == 0; });
  }

 private:
  Helpers() : processors_(Processors()) { NoteCold(false); }

  // The next folder to list ahead: the one queued last whose walk has room for more.
  bool TakeJob(Job& job) {
    for (size_t i = jobs_.size(); i-- > 0;) {
      if (jobs_[i].walk->held >= kAheadEntries) continue;
      job = std::move(jobs_[i]);
      jobs_.erase(jobs_.begin() + std::ptrdiff_t(i));
      return true;
    }
    return false;
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // A share holds up a listing under way: it comes first.
      if (busy_ < limit_ && !shares_.empty()) {
        ++busy_;
        RunShares(*shares_.back(), lock);
        --busy_;
        continue;
      }
      Job job;
      if (busy_ < limit_ && TakeJob(job)) {
        ++busy_;
        ListAhead(job, lock);
        --busy_;
        continue;
      }
      ready_.wait(lock);
    }
  }

  void ListAhead(Job& job, std::unique_lock<std::mutex>& lock) {
    ListingsAhead::Walk& walk = *job.walk;
    auto found = walk.slots.find(job.folder);
    // The walk came to it first and lists it itself.
    if (found == walk.slots.end() || found->second.state != ListingsAhead::Walk::State::Queued) return;
    ListingsAhead::Walk::Slot& slot = found->second;
    slot.state = ListingsAhead::Walk::State::Running;
    lock.unlock();
    Listing listing;
    walk.list(job.folder, listing);
    lock.lock();
    NoteCold(listing.cold);
    if (!walk.closing) {
      walk.held += listing.entries.size();
      Queue(job.walk, listing.subfolders);
      slot.listing = std::move(listing);
      slot.state = ListingsAhead::Walk::State::Done;
    }
    walk.changed.notify_all();
  }

  const size_t processors_;
  size_t limit_ = 1;    // helpers at work at once
  size_t busy_ = 0;     // helpers at work
  size_t started_ = 0;  // helper threads
  std::vector<Job> jobs_;  // the walks' next folders last
  std::vector<ShareOut*> shares_;
  std::condition_variable ready_;
};

}  // namespace

void InShares(size_t count, size_t shareSize, const std::function<void(size_t, size_t)>& work) {
  if (count <= shareSize) {
    if (count) work(0, count);
    return;
  }
  Helpers& helpers = Helpers::Get();
  ShareOut s{&work, 0, count, shareSize, 0, {}};
  std::unique_lock<std::mutex> lock(helpers.mutex);
  helpers.Share(s, lock);
}

ListingsAhead::ListingsAhead(ListFolder list) : walk_(std::make_shared<Walk>()) { walk_->list = list; }

ListingsAhead::~ListingsAhead() {
  Helpers& helpers = Helpers::Get();
  std::unique_lock<std::mutex> lock(helpers.mutex);
  // A listing under way is dropped when it ends; the walk does not wait for it.
  walk_->closing = true;
  helpers.Forget(*walk_);
}

void ListingsAhead::List(const std::string& folder, Listing& out) {
  Helpers& helpers = Helpers::Get();
  std::unique_lock<std::mutex> lock(helpers.mutex);
  Walk::Slot& slot = walk_->slots[folder];
  if (slot.state == Walk::State::Running || slot.state == Walk::State::Done) {
    walk_->changed.wait(lock, [&] { return slot.state == Walk::State::Done; });
    out = std::move(slot.listing);
    slot.listing = {};
    slot.state = Walk::State::Taken;
    // Helpers held back by the bound may go on.
    bool full = walk_->held >= kAheadEntries;
    walk_->held -= out.entries.size();
    if (full) helpers.Wake();
    return;
  }
  // Not begun (a helper that comes to it leaves it), or listed before: listed here.
  slot.state = Walk::State::Taken;
  lock.unlock();
  walk_->list(folder, out);
  lock.lock();
  helpers.NoteCold(out.cold);
  helpers.Queue(walk_, out.subfolders);
}

}  // namespace kel::platform
