// An ASPI library loaded at run time.
#include "drive/transports/Transport.h"
#include "platform/win32/Win32.h"

#include <string>

namespace kel {
namespace {

using SupportInfoFn = DWORD(__cdecl*)();
using SendCommandFn = DWORD(__cdecl*)(void*);

// The library's own dependencies are looked for beside it and in the system folder; systems
// without that search order (before the loader update of Windows 7) start beside it too.
HMODULE LoadFile(const std::u16string& path) {
  std::u16string full = platform::win32::FullPath(path);
  if (full.empty()) return nullptr;
  const wchar_t* file = platform::win32::Wide(full);
  HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module && GetLastError() == ERROR_INVALID_PARAMETER)
    module = LoadLibraryExW(file, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module;
}

std::u16string ProgramFolder() {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()), DWORD(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path.substr(0, path.find_last_of(u'\\') + 1);
    }
    path.resize(path.size() * 2);
  }
}

std::u16string SystemFolder() {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::u16string() : std::u16string(reinterpret_cast<char16_t*>(folder), n) + u"\\";
}

// A library named without a folder is looked for beside the program, then in the system folder,
// and nowhere else: not in the current folder or along PATH, where anyone may have planted one.
HMODULE LoadBareName(const std::u16string& name) {
  for (const std::u16string& folder : {ProgramFolder(), SystemFolder()})
    if (!folder.empty())
      if (HMODULE module = LoadFile(folder + name)) return module;
  return nullptr;
}

class TWin32AspiLibrary final : public TAspiLibrary {
 public:
  ~TWin32AspiLibrary() override {
    if (module_) FreeLibrary(module_);
  }

  bool Load(const std::string& path) override {
    std::u16string name = platform::AnsiToWide(path);
    module_ = name.find_first_of(u"\\/:") == std::u16string::npos ? LoadBareName(name) : LoadFile(name);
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
