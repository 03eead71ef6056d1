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
  std::string out = cp437ToUtf8(bytes, n);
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
