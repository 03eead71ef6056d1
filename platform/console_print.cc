// The console's printing calls, the same on every system: they format,
// then hand the text to the system's writer.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/console.h"
#include "platform/console_out.h"

namespace {

// Not owned: the caller's string must stay alive until the capture is ended with null.
std::string* gCaptured = nullptr;  // see consoleCapture

// The printing calls all end here, so a capture takes effect at this one point; text for standard
// error passes it by.
void emit(ConsoleOut to, const char* bytes, size_t n) {
  if (gCaptured != nullptr && to == ConsoleOut::Output) {
    gCaptured->append(bytes, n);
    return;
  }
  writeConsoleText(to, bytes, n);
}

// Formats on the stack first and on the heap only if needed: 511 bytes still fit in small with
// their NUL, 512 take the second pass. A negative count, a formatting error, prints nothing.
void printTo(ConsoleOut to, const char* format, va_list args) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    emit(to, small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    emit(to, big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

void consoleCapture(std::string* sink) { gCaptured = sink; }

void consoleWrite(const char* bytes, size_t n) { emit(ConsoleOut::Output, bytes, n); }

void consolePut(const char* text) { consoleWrite(text, strlen(text)); }

void consolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printTo(ConsoleOut::Output, format, args);
  va_end(args);
}

void consoleErrorPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printTo(ConsoleOut::Error, format, args);
  va_end(args);
}
