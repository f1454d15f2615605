#include "platform/posix/FoldersAhead.h"

#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace kel::platform {
namespace {

// As many as the disk is given requests at once; they wait for the disk, not for a processor.
constexpr size_t kReaders = 8;

// The folders not yet read, the walk's next one last: a walk goes depth first, and the subfolders
// of the folder it just listed are the ones it needs soonest.
class FoldersAhead {
 public:
  void Add(const std::string& parent, std::vector<std::string> folders) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parent == lastParent_) return;
      lastParent_ = parent;
      for (auto f = folders.rbegin(); f != folders.rend(); ++f) pending_.push_back(std::move(*f));
      // The readers stay for the life of the process, idle while nothing is pending.
      for (; readers_ < kReaders && readers_ < pending_.size(); ++readers_) std::thread([this] { Read(); }).detach();
    }
    ready_.notify_all();
  }

 private:
  void Read() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return !pending_.empty(); });
      std::string folder = std::move(pending_.back());
      pending_.pop_back();
      lock.unlock();
      Look(folder);
      lock.lock();
    }
  }

  // What the walk's listing will ask of the system: the folder's entries and what each is.
  static void Look(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    struct stat st;
    while (dirent* e = readdir(d)) fstatat(dirfd(d), e->d_name, &st, 0);
    closedir(d);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> pending_;
  std::string lastParent_;
  size_t readers_ = 0;
};

}  // namespace

void ReadFoldersAhead(const std::string& parent, std::vector<std::string> folders) {
  if (folders.empty()) return;
  // Never destroyed: the detached readers may use it until the process ends.
  static FoldersAhead* ahead = new FoldersAhead;
  ahead->Add(parent, std::move(folders));
}

}  // namespace kel::platform
