// Thread priorities, critical sections, events, the single-instance lock and the completion
// channel from the system. The channel is a real message-only window, so its messages travel
// through the creating thread's message queue and any message loop of that thread delivers them.
#include "platform/win32/Win32.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace {

// Spelt outside our namespace, where HWND is the system's type and not the channel's.
const HWND kMessageOnlyParent = HWND_MESSAGE;

}  // namespace

namespace kel::platform {

void SetCurrentThreadPriority(ThreadPriority priority) {
  static constexpr int kPriority[] = {THREAD_PRIORITY_IDLE,    THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
                                      THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                                      THREAD_PRIORITY_TIME_CRITICAL};
  SetThreadPriority(GetCurrentThread(), kPriority[int(priority)]);
}

uint32_t CurrentThreadId() { return uint32_t(GetCurrentThreadId()); }

void KillCurrentProcess() {
  TerminateProcess(GetCurrentProcess(), 137);
  std::_Exit(137);
}

struct CriticalSection::State {
  CRITICAL_SECTION cs;
};

CriticalSection::CriticalSection() : state_(std::make_unique<State>()) { InitializeCriticalSection(&state_->cs); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(&state_->cs); }
void CriticalSection::Enter() { EnterCriticalSection(&state_->cs); }
void CriticalSection::Leave() { LeaveCriticalSection(&state_->cs); }
bool CriticalSection::TryEnter() { return TryEnterCriticalSection(&state_->cs) != 0; }

// A kernel event: the setter touches nothing of ours once the waiter has seen it set.
struct Event::State {
  HANDLE handle;
};

Event::Event(bool manualReset, bool initialState)
    : state_(std::make_unique<State>(State{CreateEventW(nullptr, manualReset, initialState, nullptr)})) {}
Event::~Event() { CloseHandle(state_->handle); }
void Event::Set() { SetEvent(state_->handle); }
void Event::Reset() { ResetEvent(state_->handle); }
// UINT32_MAX is INFINITE.
bool Event::Wait(uint32_t ms) { return WaitForSingleObject(state_->handle, ms) == WAIT_OBJECT_0; }
void* Event::SystemHandle() const { return state_->handle; }

// Only the first holder keeps its handle: a refused instance holds nothing, as on every system.
NamedMutex::NamedMutex(const std::string& name) {
  HANDLE handle = CreateMutexW(nullptr, FALSE, win32::Wide(AnsiToWide(name)));
  if (!handle) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    alreadyExisted_ = true;
    CloseHandle(handle);
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(handle);
}

NamedMutex::~NamedMutex() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// ---- Completion channel -------------------------------------------------------------------------

class MessageWindow {
 public:
  explicit MessageWindow(WindowProc proc) : proc(std::move(proc)) {}
  ::HWND hwnd = nullptr;
  WindowProc proc;
};

namespace {

// Live windows: a post to a destroyed one fails instead of touching freed memory.
std::mutex g_windowsLock;
std::unordered_set<MessageWindow*> g_windows;

// Messages that reached a procedure on this thread, for PumpMessages' count.
thread_local int t_delivered = 0;

// The system sends a window messages of its own (creation, activation ...); the procedure passes
// on only the application's, WM_USER and above.
LRESULT CALLBACK ChannelProc(::HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg < WM_USER) return DefWindowProcW(hwnd, msg, wParam, lParam);
  auto* window = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  WindowProc proc;
  {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    if (!window || !g_windows.count(window)) return 0;
    proc = window->proc;
  }
  ++t_delivered;
  if (proc) proc(uint32_t(msg), intptr_t(wParam), intptr_t(lParam));
  return 0;
}

ATOM ChannelClass() {
  static ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ChannelProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelburnCompletionChannel";
    return RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

HWND CreateMessageWindow(WindowProc proc) {
  ATOM atom = ChannelClass();
  if (!atom) return nullptr;
  ::HWND hwnd = CreateWindowExW(0, MAKEINTATOM(atom), L"", 0, 0, 0, 0, 0, kMessageOnlyParent, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return nullptr;
  auto* window = new MessageWindow(std::move(proc));
  window->hwnd = hwnd;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  std::lock_guard<std::mutex> lock(g_windowsLock);
  g_windows.insert(window);
  return window;
}

void DestroyMessageWindow(HWND window) {
  {
    std::lock_guard<std::mutex> lock(g_windowsLock);
    if (!window || !g_windows.erase(window)) return;
  }
  // Destroying the window removes the messages still queued for it.
  SetWindowLongPtrW(window->hwnd, GWLP_USERDATA, 0);
  DestroyWindow(window->hwnd);
  delete window;
}

bool PostMessage(HWND window, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  std::lock_guard<std::mutex> lock(g_windowsLock);
  if (!g_windows.count(window)) return false;
  return PostMessageW(window->hwnd, UINT(msg), WPARAM(wParam), LPARAM(lParam)) != 0;
}

int PumpMessages() {
  int before = t_delivered;
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return t_delivered - before;
}

int WaitAndPumpMessages(uint32_t ms) {
  // MWMO_INPUTAVAILABLE: messages already seen but not yet removed end the wait too.
  MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  return PumpMessages();
}

int MessageQueueDescriptor() { return -1; }

}  // namespace kel::platform
