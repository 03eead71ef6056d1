#include "platform/console.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/codepage.h"
#include "platform/descriptor.h"
#include "platform/locale.h"

namespace {

std::string* captured = nullptr;  // see consoleCapture

// A closed pipe or a full disk under a redirect must not stop the run.
void writeOut(int fd, const char* data, size_t n) { writeAll(fd, data, n); }

void writeTo(int fd, const char* bytes, size_t n) {
  if (captured != nullptr && fd == STDOUT_FILENO) {
    captured->append(bytes, n);
    return;
  }
  if (!localeIsUtf8()) {
    writeOut(fd, bytes, n);
    return;
  }
  std::string out;
  out.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      appendUtf8(cp437ToUnicode(c), &out);
    }
  }
  writeOut(fd, out.data(), out.size());
}

void printTo(int fd, const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    writeTo(fd, small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    writeTo(fd, big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

void consoleInit() {
  setLocaleFromEnvironment();
  signal(SIGPIPE, SIG_IGN);
}

void consoleCapture(std::string* sink) { captured = sink; }

void consoleWrite(const char* bytes, size_t n) { writeTo(STDOUT_FILENO, bytes, n); }

void consolePut(const char* text) { consoleWrite(text, strlen(text)); }

void consolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printTo(STDOUT_FILENO, format, args);
  va_end(args);
}

void consoleErrorPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printTo(STDERR_FILENO, format, args);
  va_end(args);
}

bool consoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
