// Verification: the tree the disc's last session holds is read as a reader sees it, every entry of
// the compilation is looked up in it by path, and every file of the sources is read back and its
// digest compared with its source's, with one report per file and one at the end.
#pragma once

#include <vector>

#include "check/DiscTree.h"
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
  // The tree of the disc's last session (what cannot be read named in its damage).
  void ReadLastSession(TDiscTree& tree);
  // A file of the sources against its entry on the disc (nil when the tree has none): size and bytes.
  TVerifyResult Compare(TFileEntry& e, const TDiscEntry* disc);
  // The digest of the disc entry's blocks; "-" when a block cannot be read, empty on abort.
  std::string DiscDigest(const TDiscEntry& disc);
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
