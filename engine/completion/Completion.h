// The completion channel: how a worker reports the end of a long operation. With a message window
// (a component that has an owner) the report is posted and the handler runs on the window's thread
// with the component as Sender; without one the worker calls the handler on its own thread.
#pragma once

#include <cstdint>
#include <thread>

#include "tree/TreeTypes.h"

namespace kel {

inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_ERASE_DONE = WM_USER + 101;
inline constexpr uint32_t WM_WRITE_DONE = WM_USER + 102;
inline constexpr uint32_t WM_VERIFY_DONE = WM_USER + 103;
inline constexpr uint32_t WM_SMARTREF_DONE = WM_USER + 104;

void NotifyWriteDone(TCDFiles& cd, TObject* sender, bool failed);
void NotifyEraseDone(platform::HWND window, const TEraseDoneEvent& handler, TObject* sender, bool failed);
// `fileId` -1 is the final report; `deviceId` is what a handler called directly is given.
void NotifyVerifyDone(TCDFiles& cd, TObject* sender, uint8_t deviceId, int32_t fileId, bool failed);
void NotifySmartRefDone(TCDFiles& cd, TObject* sender, uint32_t errorNumber, int32_t canSaveBytes);

// Waits for a worker that has reported. A handler that starts the next operation runs on the
// worker itself when there is no window: that worker is let go instead.
void JoinWorker(std::thread& t);

}  // namespace kel
