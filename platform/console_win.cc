// The console writer on Windows. Line ends go out as CR LF, the platform's
// own, as DOS printed them. On a console the code page 437 bytes become
// their Unicode characters (WriteConsoleW), whatever code page the console
// is set to; to a pipe or a file they go out as they are.
#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/console_out.h"
#include "platform/winfs.h"

namespace {

struct Sink {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool console = false;
};
Sink gSinks[2];  // standard output, standard error

Sink sinkFor(DWORD which) {
  Sink s;
  s.handle = GetStdHandle(which);
  DWORD mode;
  s.console = s.handle != nullptr && s.handle != INVALID_HANDLE_VALUE &&
              GetConsoleMode(s.handle, &mode) != 0;
  return s;
}

// Hands n units to write(units, count, &done) in calls of at most MAXDWORD
// units, and stops at the first call that takes none: a closed pipe or a
// full disk under a redirect must not stop the run.
template <typename Unit, typename Write>
void writeInChunks(const Unit* data, size_t n, Write write) {
  while (n > 0) {
    DWORD chunk = n > MAXDWORD ? MAXDWORD : static_cast<DWORD>(n);
    DWORD done = 0;
    if (!write(data, chunk, &done) || done == 0) return;
    data += done;
    n -= done;
  }
}

void writeBytes(HANDLE h, const char* data, size_t n) {
  writeInChunks(data, n, [h](const char* p, DWORD count, DWORD* done) {
    return WriteFile(h, p, count, done, nullptr) != 0;
  });
}

void writeWide(HANDLE h, const std::wstring& text) {
  writeInChunks(text.data(), text.size(), [h](const wchar_t* p, DWORD count, DWORD* done) {
    return WriteConsoleW(h, p, count, done, nullptr) != 0;
  });
}

}  // namespace

void consoleInit() {
  gSinks[0] = sinkFor(STD_OUTPUT_HANDLE);
  gSinks[1] = sinkFor(STD_ERROR_HANDLE);
}

void writeConsoleText(ConsoleOut to, const char* bytes, size_t n) {
  const Sink& sink = gSinks[to == ConsoleOut::Error ? 1 : 0];
  if (sink.handle == nullptr || sink.handle == INVALID_HANDLE_VALUE) return;
  std::string out;
  out.reserve(n + n / 8);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == '\n') out.push_back('\r');
    out.push_back(bytes[i]);
  }
  if (sink.console) {
    writeWide(sink.handle, cp437ToWide(out.data(), out.size()));
  } else {
    writeBytes(sink.handle, out.data(), out.size());
  }
}

bool consoleIsTerminal() { return gSinks[0].console; }
