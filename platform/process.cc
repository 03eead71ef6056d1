#include "platform/process.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

std::string lastSystemError() { return strerror(errno); }

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string ownExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}
