#include "platform/signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kShellSignalBase = 128;  // the status a shell shows is this plus the number

sigset_t gMaskBefore;

sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

[[noreturn]] void endBySignal(int sig) {
  // SIGQUIT's default action writes a core file, which would be left in the
  // product's directory.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);  // the held signal is delivered here
  raise(sig);
  _exit(kShellSignalBase + sig);
}

}  // namespace

void holdEndingSignals() {
  sigset_t set = endingSet();
  sigprocmask(SIG_BLOCK, &set, &gMaskBefore);
}

void releaseEndingSignals() {
  sigset_t pending;
  if (sigpending(&pending) == 0) {
    for (int sig : kEndingSignals) {
      if (sigismember(&pending, sig) == 1) endBySignal(sig);
    }
  }
  sigprocmask(SIG_SETMASK, &gMaskBefore, nullptr);
}
