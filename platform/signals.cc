#include "platform/signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kShellSignalBase = 128;  // the status a shell shows is this plus the number

sigset_t gMaskBefore;

bool isIgnored(int sig) {
  struct sigaction now;
  return sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// The ending signals that are not ignored. An ignored one is never held:
// Linux keeps a blocked signal pending even when it is ignored, and the
// release would then end the program by a signal that it was told to
// ignore (nohup, a background job's SIGINT and SIGQUIT).
sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) {
    if (!isIgnored(sig)) sigaddset(&set, sig);
  }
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
      if (sigismember(&pending, sig) == 1 && !isIgnored(sig)) endBySignal(sig);
    }
  }
  sigprocmask(SIG_SETMASK, &gMaskBefore, nullptr);
}
