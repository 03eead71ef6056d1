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

// A closed pipe or a full disk under a redirect must not stop the run.
void writeOut(const char* data, size_t n) { writeAll(STDOUT_FILENO, data, n); }

}  // namespace

void consoleInit() {
  setLocaleFromEnvironment();
  signal(SIGPIPE, SIG_IGN);
}

void consoleWrite(const char* bytes, size_t n) {
  if (!localeIsUtf8()) {
    writeOut(bytes, n);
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
  writeOut(out.data(), out.size());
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
