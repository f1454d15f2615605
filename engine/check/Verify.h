// Verification: every file of the recorded compilation is read back from the medium and its digest
// compared with its source's, with one report per file and one at the end.
#pragma once

#include "drive/DeviceTypes.h"
#include "tree/TreeTypes.h"

namespace kel {

// The worker. It frees itself when it ends; TCDFiles keeps its thread for joining.
class TVerifyDiscThread : public TObject {
 public:
  // StopOnMismatch: the loop ends after the first file that differs (the final report follows).
  // FireVerifyEventOnAllFiles: every verified file is reported; otherwise only those that differ.
  static void Create(TCDFiles& CDFiles_, TSCSIDevice& Device_, bool StopOnMismatch, bool FireVerifyEventOnAllFiles);

 private:
  TVerifyDiscThread(TCDFiles& CDFiles_, TSCSIDevice& Device_) : CDFiles(CDFiles_), Device(Device_) {}
  void Execute();
  // Whether the entry's data on the medium equals its source.
  bool Matches(TFileEntry& e);
  // The digest of the entry's blocks on the medium; "-" when a block cannot be read, empty on abort.
  std::string DiscDigest(const TFileEntry& e);
  void Report(int32_t fileId, bool failed);

  TCDFiles& CDFiles;
  TSCSIDevice& Device;
  bool StopOnMismatch = false;
  bool FireVerifyEventOnAllFiles = true;
};

// Starts the verification with `onDone` as the handler of its reports; always true.
bool VerifyDisc(TCDFiles& cd, TSCSIDevice& device, bool StopOnMismatch, bool FireVerifyEventOnAllFiles,
                const TVerifyDoneEvent& onDone);

// Waits for a verification still running (asking it to stop first when `abort` is set).
void EndVerification(TCDFiles& cd, bool abort);

}  // namespace kel
