/*
 * Converts text between UTF-8, UTF-16 and the system's 8-bit form, and carries formatted output to
 * the standard streams. Each printing function builds the whole text first and hands it to the
 * platform's Write, which reports success or failure to Written. The first failure on standard
 * output stays in a global until OutputReached turns it into a message and a false result, so that
 * call belongs after the last output.
 */
#include "Console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "component/Component.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#endif

namespace cli {
namespace {

// The reason the first write of the standard output failed (0: none did).
int g_outputError = 0;

// Keeps the first failure only, as later ones tend to be its consequences. EIO stands in when
// errno is 0, because 0 here means that nothing failed.
void Written(FILE* stream, bool ok) {
  if (!ok && stream == stdout && g_outputError == 0) g_outputError = errno ? errno : EIO;
}

// Formats twice: once to measure, once to write. The first pass uses up its va_list, hence the
// copy. A formatting error gives an empty string.
std::string Format(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the string's own.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

#ifdef _WIN32

std::u16string FromCodePage(UINT codePage, std::string_view text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), nullptr, 0);
  std::u16string out(size_t(n), u'\0');
  MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), reinterpret_cast<wchar_t*>(out.data()), n);
  return out;
}

constexpr DWORD kStandardOutput = STD_OUTPUT_HANDLE, kStandardError = STD_ERROR_HANDLE;

// A console shows UTF-16 text whatever its code page; anything else gets the UTF-8 bytes.
void Write(FILE* stream, DWORD standardHandle, const std::string& text) {
  HANDLE handle = GetStdHandle(standardHandle);
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) {
    Written(stream, std::fwrite(text.data(), 1, text.size(), stream) == text.size());
    return;
  }
  // WriteConsoleW bypasses the stream's buffer; without this flush, earlier buffered text could
  // appear after this one.
  std::fflush(stream);
  std::u16string wide = FromCodePage(CP_UTF8, text);
  DWORD written = 0;
  // WriteConsoleW does not report through errno. Clearing it makes a failure count as EIO instead
  // of some older, unrelated error.
  errno = 0;
  Written(stream, WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(wide.data()), DWORD(wide.size()), &written,
                                nullptr) != 0);
}

#else

constexpr int kStandardOutput = 1, kStandardError = 2;

void Write(FILE* stream, int, const std::string& text) {
  Written(stream, std::fwrite(text.data(), 1, text.size(), stream) == text.size());
}

#endif

}  // namespace

#ifdef _WIN32

// The system's own UTF-16 command line: main's 8-bit arguments have lost what the code page lacks.
std::vector<std::string> Arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name; if the command line could not be split, argv is null
  // and the list stays empty.
  for (int i = 1; argv && i < argc; ++i) args.push_back(Utf8(reinterpret_cast<const char16_t*>(argv[i])));
  LocalFree(argv);
  return args;
}

std::u16string Wide(std::string_view utf8) { return FromCodePage(CP_UTF8, utf8); }

std::string Utf8(std::u16string_view wide) {
  if (wide.empty()) return {};
  auto* w = reinterpret_cast<const wchar_t*>(wide.data());
  int n = WideCharToMultiByte(CP_UTF8, 0, w, int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

#else

// POSIX arguments are already the system's text, which the platform layer takes as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }
std::u16string Wide(std::string_view utf8) { return kel::platform::AnsiToWide(utf8); }
std::string Utf8(std::u16string_view wide) { return kel::platform::WideToAnsi(wide); }

#endif

std::string SystemText(std::string_view utf8) { return kel::platform::WideToAnsi(Wide(utf8)); }
std::string FromSystemText(std::string_view text) { return Utf8(kel::platform::AnsiToWide(text)); }

void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stdout, kStandardOutput, Format(format, args));
  va_end(args);
}

void Err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, kStandardError, Format(format, args));
  va_end(args);
}

void Print(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stream, stream == stderr ? kStandardError : kStandardOutput, Format(format, args));
  va_end(args);
}

bool OutputReached() {
  // Buffered text may fail only when it is flushed, so the flush is recorded like any other write.
  Written(stdout, std::fflush(stdout) == 0);
  if (g_outputError == 0) return true;
  Err("kelburn-cli: cannot write the output: %s\n", std::strerror(g_outputError));
  return false;
}

}  // namespace cli
