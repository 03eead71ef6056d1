// Holding back the break requests while the installation is being changed,
// on Windows: a console control handler records Ctrl-C and Ctrl-Break while
// the hold lasts, and the program ends by them (as Windows ends a program
// on Ctrl-C) once it is lifted. When the console closes or the user logs
// off, Windows ends the program after its handler returns: the handler then
// waits for the hold to be lifted, within the time Windows grants.
#include "platform/signals.h"

#include <windows.h>

namespace {

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

volatile LONG gHeld = 0;
volatile LONG gBreakCame = 0;
HANDLE gReleased = nullptr;  // set while nothing is held

BOOL WINAPI onControl(DWORD event) {
  if (!gHeld) return FALSE;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    InterlockedExchange(&gBreakCame, 1);
    return TRUE;
  }
  WaitForSingleObject(gReleased, INFINITE);
  return FALSE;
}

}  // namespace

void holdEndingSignals() {
  if (gReleased == nullptr) {
    gReleased = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onControl, TRUE);
  }
  ResetEvent(gReleased);
  InterlockedExchange(&gHeld, 1);
}

void releaseEndingSignals() {
  InterlockedExchange(&gHeld, 0);
  if (gReleased != nullptr) SetEvent(gReleased);
  if (gBreakCame) ExitProcess(kControlCExit);
}
