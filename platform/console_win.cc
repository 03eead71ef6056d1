// The console writer on Windows. Line ends go out as CR LF, the platform's
// own, as DOS printed them. On a console the code page 437 bytes become
// their Unicode characters (WriteConsoleW), whatever code page the console
// is set to; to a pipe or a file they go out as they are.
#include "platform/console.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "platform/winfs.h"

namespace {

HANDLE gOut = INVALID_HANDLE_VALUE;
bool gConsole = false;

void writeAll(const char* data, size_t n) {
  while (n > 0) {
    DWORD chunk = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!WriteFile(gOut, data, chunk, &done, nullptr) || done == 0) return;  // keep going
    data += done;
    n -= done;
  }
}

void writeConsole(const std::wstring& text) {
  const wchar_t* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    DWORD chunk = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!WriteConsoleW(gOut, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    n -= done;
  }
}

}  // namespace

void consoleInit() {
  gOut = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  gConsole = gOut != nullptr && gOut != INVALID_HANDLE_VALUE && GetConsoleMode(gOut, &mode);
}

void consoleWrite(const char* bytes, size_t n) {
  if (gOut == nullptr || gOut == INVALID_HANDLE_VALUE) return;
  std::string out;
  out.reserve(n + n / 8);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '\n') out.push_back('\r');
    out.push_back(bytes[i]);
  }
  if (gConsole) {
    writeConsole(cp437ToWide(out.data(), out.size()));
  } else {
    writeAll(out.data(), out.size());
  }
}

void consolePut(const char* text) { consoleWrite(text, strlen(text)); }

void consolePrintf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    consoleWrite(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  consoleWrite(big.data(), static_cast<size_t>(n));
}
