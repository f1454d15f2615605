// An ASPI library loaded at run time.
#include "drive/transports/Transport.h"
#include "platform/win32/Win32.h"

namespace kel {
namespace {

using SupportInfoFn = DWORD(__cdecl*)();
using SendCommandFn = DWORD(__cdecl*)(void*);

class TWin32AspiLibrary final : public TAspiLibrary {
 public:
  ~TWin32AspiLibrary() override {
    if (module_) FreeLibrary(module_);
  }

  bool Load(const std::string& path) override {
    module_ = LoadLibraryA(path.c_str());
    if (!module_) return false;
    supportInfo_ = reinterpret_cast<SupportInfoFn>(reinterpret_cast<void*>(GetProcAddress(module_, "GetASPI32SupportInfo")));
    sendCommand_ = reinterpret_cast<SendCommandFn>(reinterpret_cast<void*>(GetProcAddress(module_, "SendASPI32Command")));
    return true;
  }
  bool HasEntryPoints() override { return supportInfo_ && sendCommand_; }
  uint32_t GetASPI32SupportInfo() override { return supportInfo_(); }

  // The engine's blocks carry its own event; the library is given the system's handle of it.
  uint32_t SendASPI32Command(void* srb) override {
    if (static_cast<uint8_t*>(srb)[0] == SC_EXEC_SCSI_CMD) {
      auto* exec = static_cast<TSRB_ExecSCSICmd*>(srb);
      if (exec->SRB_PostProc) exec->SRB_PostProc = static_cast<platform::Event*>(exec->SRB_PostProc)->SystemHandle();
    }
    return sendCommand_(srb);
  }

 private:
  HMODULE module_ = nullptr;
  SupportInfoFn supportInfo_ = nullptr;
  SendCommandFn sendCommand_ = nullptr;
};

}  // namespace

std::unique_ptr<TAspiLibrary> SystemAspiLibrary() { return std::make_unique<TWin32AspiLibrary>(); }

}  // namespace kel
