// What the system reads from the program file before it runs a line of it: the application
// manifest, the icon and the version resource of kelburn-cli.exe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/Component.h"
#include "platform/win32/Win32.h"

namespace {

// The narrow path is widened one char at a time with no code page conversion, so the result names
// the same file only while KELBURN_CLI is plain ASCII.
std::wstring ProgramPath() {
  std::string path = KELBURN_CLI;
  return std::wstring(path.begin(), path.end());
}

struct Module {
  // Mapping the program as a data file lets its resources be found without running its code or
  // loading its imports. The handle is null when loading fails, so tests assert on it before use,
  // and the destructor skips FreeLibrary in that case.
  HMODULE handle =
      LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle) FreeLibrary(handle);
  }
};

// Returns an empty string when the resource is absent, which makes each later search for an entry
// fail with a readable message. The length comes from SizeofResource because resource text carries
// no terminating null.
std::string Manifest(HMODULE module) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (!found) return {};
  const char* text = static_cast<const char*>(LockResource(LoadResource(module, found)));
  return std::string(text, SizeofResource(module, found));
}

// Looks in one string table only, and a missing name gives an empty string. The pointer that
// VerQueryValueW returns points into info, so the text is copied out before the caller can let the
// buffer go.
std::wstring VersionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
  return value;
}

TEST(ProgramResources, TheManifestAsksForLongPathsUTF8CommonControlsAndDPI) {
  Module m;
  ASSERT_NE(m.handle, nullptr) << GetLastError();
  std::string manifest = Manifest(m.handle);
  const char* kEntries[] = {
      ">true</longPathAware>",
      ">UTF-8</activeCodePage>",
      "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
      ">PerMonitorV2</dpiAwareness>",
      "level=\"asInvoker\"",
  };
  for (const char* entry : kEntries) EXPECT_NE(manifest.find(entry), std::string::npos) << entry << "\n" << manifest;
  EXPECT_NE(FindResourceW(m.handle, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "no icon group";
}

TEST(ProgramResources, TheVersionResourceIsTheEnginesVersion) {
  DWORD ignored = 0, size = GetFileVersionInfoSizeW(ProgramPath().c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(ProgramPath().c_str(), 0, size, info.data()));

  std::string version = kel::ROVERoderaZav(nullptr).Version();
  // Takes what follows the last space, so "Name 1.2.3" gives "1.2.3". With no space, rfind gives
  // npos, adding 1 wraps to 0 and the whole text is kept.
  std::string number = version.substr(version.rfind(' ') + 1);
  std::wstring wideNumber(number.begin(), number.end());
  EXPECT_EQ(VersionString(info, L"ProductVersion"), wideNumber);
  EXPECT_EQ(VersionString(info, L"FileVersion"), wideNumber);
  EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"kelburn-cli.exe");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The fixed block packs two 16-bit parts into each DWORD: 0x00010002 and 0x00030000 give
  // "1.2.3". The low word of the second DWORD, the fourth part, is not compared.
  std::string dotted = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                       std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                       std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(dotted, number);
}

}  // namespace
