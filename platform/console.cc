#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/codepage.h"
#include "platform/console_out.h"
#include "platform/descriptor.h"
#include "platform/locale.h"

namespace {

// A closed pipe or a full disk under a redirect must not stop the run.
void writeOut(int fd, const char* data, size_t n) { writeAll(fd, data, n); }

void writeTo(int fd, const char* bytes, size_t n) {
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

}  // namespace

void consoleInit() {
  setLocaleFromEnvironment();
  signal(SIGPIPE, SIG_IGN);
}

void writeConsoleText(ConsoleOut to, const char* bytes, size_t n) {
  writeTo(to == ConsoleOut::Error ? STDERR_FILENO : STDOUT_FILENO, bytes, n);
}

bool consoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
