// The one console writer. Every text it is given is code page 437 bytes;
// under a UTF-8 locale bytes 0x80-0xFF go out as their UTF-8 characters,
// otherwise every byte goes out unchanged. Each call reaches standard output
// before it returns (no buffering), and a failed write is ignored: the
// program's work never depends on its console.
#pragma once

#include <cstddef>
#include <string>

// mingw-w64's GCC checks "printf" formats as the Microsoft C library's; the
// Windows build formats with the C99 ones (__USE_MINGW_ANSI_STDIO).
#if defined(__MINGW32__)
#define UPKIT_PRINTF_FORMAT gnu_printf
#else
#define UPKIT_PRINTF_FORMAT printf
#endif

// Reads the locale's character set and ignores SIGPIPE. Call once at start.
// When the C library cannot load the locale, the character set is the one
// that LC_ALL, LC_CTYPE or LANG (the first one set) names.
void consoleInit();

// Writes n bytes of code page 437 text.
void consoleWrite(const char* bytes, size_t n);

// Writes a NUL-terminated code page 437 text as it stands (never as a format).
void consolePut(const char* text);

// While `sink` is set, everything meant for standard output is appended to
// it as the code page 437 bytes it was given, and none of it goes out; null
// ends the capture. For a caller that reports another module's messages.
void consoleCapture(std::string* sink);

// Formats like printf, then writes the result as consoleWrite does.
void consolePrintf(const char* format, ...) __attribute__((format(UPKIT_PRINTF_FORMAT, 1, 2)));

// As consolePrintf, to standard error: the lines that say why something
// failed, beside the program's own texts on standard output.
void consoleErrorPrintf(const char* format, ...) __attribute__((format(UPKIT_PRINTF_FORMAT, 1, 2)));

// True when standard output is a terminal.
bool consoleIsTerminal();
