// The break requests on Windows: Ctrl-C and Ctrl-Break reach a console
// control handler (on a thread of its own). While they are caught, the
// handler records the first one for interruptSignal(); while they are held,
// it records one that the release then ends the program by. Otherwise the
// system's handler ends the program, as Windows ends a program on Ctrl-C.
// When the console closes or the user logs off, Windows ends the program
// once the handlers return: during the hold the handler waits for it to be
// lifted, within the time Windows grants.
#include <signal.h>
#include <windows.h>

#include "platform/signals.h"

namespace {

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

volatile LONG gCatching = 0;
volatile LONG gHeld = 0;
volatile LONG gInterrupt = 0;  // the first break caught, as SIGINT or SIGBREAK
volatile LONG gPending = 0;    // a break that came during the hold
HANDLE gReleased = nullptr;    // signalled while nothing is held
bool gInstalled = false;

BOOL WINAPI onControl(DWORD event) {
  bool isBreak = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  LONG sig = event == CTRL_BREAK_EVENT ? SIGBREAK : SIGINT;
  if (gHeld) {
    if (isBreak) {
      InterlockedCompareExchange(&gPending, sig, 0);
      return TRUE;
    }
    WaitForSingleObject(gReleased, INFINITE);
    return FALSE;
  }
  if (gCatching && isBreak) {
    InterlockedCompareExchange(&gInterrupt, sig, 0);
    return TRUE;
  }
  return FALSE;
}

void install() {
  if (gInstalled) return;
  gInstalled = true;
  gReleased = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace

void endBySignal(int) { ExitProcess(kControlCExit); }

void holdEndingSignals() {
  install();
  if (gReleased != nullptr) ResetEvent(gReleased);
  InterlockedExchange(&gHeld, 1);
}

void releaseEndingSignals() {
  InterlockedExchange(&gHeld, 0);
  if (gReleased != nullptr) SetEvent(gReleased);
  if (gPending != 0) endBySignal(gPending);
}

void catchInterrupts() {
  install();
  InterlockedExchange(&gCatching, 1);
}

int interruptSignal() { return gInterrupt; }

void stopCatchingInterrupts() { InterlockedExchange(&gCatching, 0); }
