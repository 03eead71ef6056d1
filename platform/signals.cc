#include "platform/signals.h"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

const int kEndingSignals[kEndingSignalCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

namespace {

constexpr int kShellSignalBase = 128;  // the status a shell shows is this plus the number

sigset_t gMaskBefore;
volatile sig_atomic_t gInterrupt = 0;
struct sigaction gBeforeCatch[kEndingSignalCount];  // what catchInterrupts replaced
bool gCaught[kEndingSignalCount] = {};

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

void recordInterrupt(int sig) {
  if (gInterrupt == 0) gInterrupt = sig;
}

}  // namespace

void endBySignal(int sig) {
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

void catchInterrupts() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = recordInterrupt;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    int sig = kEndingSignals[i];
    gCaught[i] = !isIgnored(sig);  // nohup's SIGHUP stays ignored
    if (gCaught[i]) sigaction(sig, &sa, &gBeforeCatch[i]);
  }
}

void stopCatchingInterrupts() {
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    if (gCaught[i]) sigaction(kEndingSignals[i], &gBeforeCatch[i], nullptr);
    gCaught[i] = false;
  }
}

int interruptSignal() { return gInterrupt; }
