/*
 * Answers small questions about the process and its machine directly from the system, keeping
 * nothing between calls.
 */
#include "platform/process.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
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

int ownProcessId() { return static_cast<int>(getpid()); }

std::string ownHostName() {
  // Zeroed, with the last byte held back from gethostname, so the name always ends in a zero.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Signal 0 only tests for the process. A refusal (EPERM) means that it exists, so only ESRCH
// counts as ended.
bool processHasEnded(int pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

std::string temporaryFilesDirectory() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}
