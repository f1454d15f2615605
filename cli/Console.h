// Where kelburn-cli meets its system's text. Inside the program every text is UTF-8: the
// arguments arrive so (on Windows from the UTF-16 command line), names and paths go to the
// engine's UTF-16 operations from here, and every line goes out through Out and Err: on a
// Windows console as UTF-16 text, to files, pipes and POSIX terminals as UTF-8.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The arguments after the program's name.
std::vector<std::string> Arguments(int argc, char** argv);

std::u16string Wide(std::string_view utf8);
std::string Utf8(std::u16string_view wide);
// For the engine's 8-bit operations, which take the system's code page (UTF-8 wherever the
// system allows it), and back.
std::string SystemText(std::string_view utf8);
std::string FromSystemText(std::string_view text);

// GCC checks the formats as GNU printf reads them (MinGW's builds use that one too); clang takes
// only the plain form.
#if defined(__clang__)
#define KELBURN_PRINTF(string, first) __attribute__((format(printf, string, first)))
#else
#define KELBURN_PRINTF(string, first) __attribute__((format(gnu_printf, string, first)))
#endif

// printf-style output on stdout and stderr, or on either of them as `stream` says.
void Out(const char* format, ...) KELBURN_PRINTF(1, 2);
void Err(const char* format, ...) KELBURN_PRINTF(1, 2);
void Print(FILE* stream, const char* format, ...) KELBURN_PRINTF(2, 3);
// Whether all that was written to the standard output reached it (flushing what is left); false
// after saying on stderr why not (a full disk, a closed device).
bool OutputReached();

}  // namespace cli
