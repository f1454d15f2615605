// What the Win32 implementation files share: <windows.h> brought in after our own Win32-shaped
// records (whose names its macros would otherwise rewrite), and the conversions between the two.
#pragma once

#include "platform/Platform.h"

#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The platform interface has functions of these names of its own; every call to the system names
// the W form.
#undef PostMessage
#undef GetEnvironmentVariable

namespace kel::platform::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text is passed to the system as it is");

inline const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline const wchar_t* Wide(std::u16string_view text) { return reinterpret_cast<const wchar_t*>(text.data()); }

// The absolute form of `path`, with "." and ".." resolved and slashes turned into backslashes, as
// GetFullPathNameW gives it; empty when the system cannot make one.
std::u16string FullPath(const std::u16string& path);

// The form of `path` the wide file functions take beyond MAX_PATH: absolute, behind "\\?\" (a
// share behind "\\?\UNC\"). Paths already in that form and device paths ("\\.\") are kept as
// they are; what the system cannot make absolute is returned unchanged.
std::u16string LongPath(const std::u16string& path);

inline FILETIME FromSystem(const ::FILETIME& ft) { return {ft.dwLowDateTime, ft.dwHighDateTime}; }
inline ::FILETIME ToSystem(FILETIME ft) { return {ft.dwLowDateTime, ft.dwHighDateTime}; }

inline SYSTEMTIME FromSystem(const ::SYSTEMTIME& st) {
  return {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}
inline ::SYSTEMTIME ToSystem(const SYSTEMTIME& st) {
  return {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

}  // namespace kel::platform::win32
