// Threads, locks and events, the single-instance lock and the completion channel on POSIX.
#include "platform/Platform.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace kel::platform {

void SetCurrentThreadPriority(ThreadPriority priority) {
  // Nice values per thread; raising above normal needs privileges and is then silently skipped.
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  // The table runs from the lowest priority to the highest, so the enumerators must keep that
  // order and stay within its seven entries.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), kNice[int(priority)]);
}

uint32_t CurrentThreadId() { return uint32_t(syscall(SYS_gettid)); }

void KillCurrentProcess() {
  ::raise(SIGKILL);
  // Reached only if the signal did not end the process; 128 + 9 gives 137, the status a shell
  // reports for a killed process.
  std::_Exit(128 + SIGKILL);
}

struct CriticalSection::State {
  // Recursive, so the thread that holds it may enter again; it must leave as many times as it
  // entered before another thread gets in.
  std::recursive_mutex m;
};

CriticalSection::CriticalSection() : state_(std::make_unique<State>()) {}
CriticalSection::~CriticalSection() = default;
void CriticalSection::Enter() { state_->m.lock(); }
void CriticalSection::Leave() { state_->m.unlock(); }
bool CriticalSection::TryEnter() { return state_->m.try_lock(); }

struct Event::State {
  std::mutex m;
  std::condition_variable cv;
  bool manual;
  bool signalled;
};

Event::Event(bool manualReset, bool initialState)
    : state_(std::make_unique<State>()) {
  state_->manual = manualReset;
  state_->signalled = initialState;
}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->signalled = true;
  // A manual event stays signalled until Reset, so all waiters may pass; an automatic one lets a
  // single waiter through, so waking one is enough.
  if (state_->manual)
    state_->cv.notify_all();
  else
    state_->cv.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->signalled = false;
}

bool Event::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(state_->m);
  auto ready = [this] { return state_->signalled; };
  // UINT32_MAX waits without limit. The flag is tested before sleeping, so a Set that came earlier
  // is not lost and 0 ms merely polls.
  bool ok = ms == UINT32_MAX ? (state_->cv.wait(lock, ready), true)
                             : state_->cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
  // Consumed under the same lock that saw it, so two waiters cannot both pass on one Set; a
  // timeout changes nothing.
  if (ok && !state_->manual) state_->signalled = false;
  return ok;
}

// An abstract socket name is held exactly as long as the process keeps the socket open.
NamedMutex::NamedMutex(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string abstractName = "kelburn." + std::to_string(getuid()) + "." + name;
  size_t n = std::min(abstractName.size(), sizeof(addr.sun_path) - 1);
  // The first byte of sun_path stays zero, which is what makes the name abstract.
  std::copy_n(abstractName.data(), n, addr.sun_path + 1);
  // The length is part of an abstract name, so only the bytes used are counted: user 1000 and
  // "app" give "kelburn.1000.app", 16 bytes, and a length of 2 + 1 + 16 = 19.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
    close(fd);
    alreadyExisted_ = errno == EADDRINUSE;
    return;
  }
  handle_ = fd;
}

NamedMutex::~NamedMutex() {
  if (handle_ >= 0) close(int(handle_));
}

// ---- Completion channel -------------------------------------------------------------------------

namespace {

struct Message {
  MessageWindow* window;
  uint32_t msg;
  intptr_t wParam, lParam;
};

// The message queue of one thread: every window created on the thread posts into it.
class ThreadQueue {
 public:
  ThreadQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadQueue() {
    if (fd_ >= 0) close(fd_);
  }

  // The message and the counter change under one lock, which keeps the descriptor readable while
  // messages wait.
  void Post(const Message& m) {
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(m);
    uint64_t one = 1;
    if (fd_ >= 0 && write(fd_, &one, sizeof one) < 0) {
      // The counter only saturates; the message is queued either way.
    }
    cv_.notify_one();
  }

  bool Take(Message& m) {
    std::lock_guard<std::mutex> lock(m_);
    // The counter is cleared only when the queue is found empty. After three posts, three calls
    // deliver and the fourth reads the 3 back to zero and returns false.
    if (queue_.empty()) {
      uint64_t drained;
      if (fd_ >= 0 && read(fd_, &drained, sizeof drained) < 0) {
        // Nothing was pending.
      }
      return false;
    }
    m = queue_.front();
    queue_.pop_front();
    return true;
  }

  void Drop(MessageWindow* window) {
    std::lock_guard<std::mutex> lock(m_);
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [window](const Message& m) { return m.window == window; }),
                 queue_.end());
  }

  void WaitFor(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !queue_.empty(); });
  }

  int Descriptor() const { return fd_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  int fd_;
};

std::shared_ptr<ThreadQueue>& CurrentQueue() {
  thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
  return queue;
}

// Live windows; a post to a destroyed window fails instead of touching freed memory.
std::mutex g_windowsLock;
// Lock order is g_windowsLock, then a queue's own lock, as in PostMessage; taking them the other
// way round could deadlock.
std::map<MessageWindow*, std::shared_ptr<ThreadQueue>> g_windows;

}  // namespace

class MessageWindow {
 public:
  explicit MessageWindow(WindowProc proc) : proc(std::move(proc)) {}
  WindowProc proc;
};

HWND CreateMessageWindow(WindowProc proc) {
  auto* window = new MessageWindow(std::move(proc));
  std::lock_guard<std::mutex> lock(g_windowsLock);
  // Binds the window to the creating thread: its messages are delivered only when that thread
  // pumps.
  g_windows[window] = CurrentQueue();
  return window;
}

void DestroyMessageWindow(HWND window) {
  if (!window) return;
  std::shared_ptr<ThreadQueue> queue;
  {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    auto it = g_windows.find(window);
    if (it == g_windows.end()) return;
    queue = it->second;
    g_windows.erase(it);
  }
  // Must follow the removal from g_windows: from then on no post can add a message for this window
  // behind the purge.
  queue->Drop(window);
  delete window;
}

bool PostMessage(HWND window, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(g_windowsLock);
  auto it = g_windows.find(window);
  if (it == g_windows.end()) return false;
  it->second->Post({window, msg, wParam, lParam});
  return true;
}

int PumpMessages() {
  auto queue = CurrentQueue();
  int delivered = 0;
  Message m;
  while (queue->Take(m)) {
    WindowProc proc;
    {
      std::lock_guard<std::mutex> lock(g_windowsLock);
      // Another thread may have destroyed the window after Take; its message is then skipped and
      // not counted.
      if (!g_windows.count(m.window)) continue;
      // Copied so that the handler runs without the lock: it may post, create windows or destroy
      // its own.
      proc = m.window->proc;
    }
    if (proc) proc(m.msg, m.wParam, m.lParam);
    ++delivered;
  }
  return delivered;
}

int WaitAndPumpMessages(uint32_t ms) {
  CurrentQueue()->WaitFor(ms);
  return PumpMessages();
}

int MessageQueueDescriptor() { return CurrentQueue()->Descriptor(); }

}  // namespace kel::platform
