/*
 * Each notifier first drops the report when its handler is empty, even if a window exists, then
 * takes one of two routes: a posted message that returns at once, or a direct call inside the
 * worker. Posting leaves out the sender and the device id.
 */
#include "completion/Completion.h"

namespace kel {

void NotifyWriteDone(TCDFiles& cd, TObject* sender, bool failed) {
  if (!cd.cbWriteDone) return;
  if (cd.hWNDFE)
    platform::PostMessage(cd.hWNDFE, WM_WRITE_DONE, 0, failed ? 1 : 0);
  else
    cd.cbWriteDone(sender, 0, failed);
}

void NotifyEraseDone(platform::HWND window, const TEraseDoneEvent& handler, TObject* sender, bool failed) {
  if (!handler) return;
  if (window)
    platform::PostMessage(window, WM_ERASE_DONE, 0, failed ? 1 : 0);
  else
    handler(sender, 0, failed);
}

void NotifyVerifyDone(TCDFiles& cd, TObject* sender, uint8_t deviceId, int32_t fileId, bool failed) {
  if (!cd.cbVerifyDone) return;
  // A failed file is posted with all bits set, a failed end with 1.
  intptr_t flag = !failed ? 0 : fileId >= 0 ? -1 : 1;
  if (cd.hWNDFE)
    platform::PostMessage(cd.hWNDFE, WM_VERIFY_DONE, fileId, flag);
  else
    cd.cbVerifyDone(sender, deviceId, fileId, failed);
}

void NotifySmartRefDone(TCDFiles& cd, TObject* sender, uint32_t errorNumber, int32_t canSaveBytes) {
  if (!cd.cbGenSmRefEvent) return;
  if (cd.hWNDFE)
    platform::PostMessage(cd.hWNDFE, WM_SMARTREF_DONE, intptr_t(errorNumber), canSaveBytes);
  else
    cd.cbGenSmRefEvent(sender, errorNumber != 0, canSaveBytes);
}

void JoinWorker(std::thread& t) {
  if (!t.joinable()) return;
  // A thread that joins itself would deadlock or throw, so a worker reaching this point through
  // its own handler is detached and runs to its end alone.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace kel
