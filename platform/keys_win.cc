// Key input on Windows. From a console: key-down events, as DOS's keyboard
// read gave them (a character key its code page 437 byte, Enter 13, Escape
// 27, a cursor or function key 0 and then its PC scan code). Ctrl-C and
// Ctrl-Break end the program at once while it waits, with the console's
// input mode as it was. Not a console: each byte is a key, LF counts as
// Enter, and the end of the input gives Escape from then on.
#include "platform/keys.h"

#include <windows.h>

#include "platform/codepage.h"

namespace {

constexpr int kNone = -1;
constexpr unsigned char kLf = 10;
constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT, as Windows ends a program

// PC scan codes of the keys that have no character code, where the key's
// own scan code is not the one a DOS program read (F11 and F12 came as
// extended codes).
constexpr int kScanF11 = 133;
constexpr int kScanF12 = 134;

struct KeyInput {
  bool probed = false;
  bool console = false;
  bool ended = false;       // the input has ended: every key is 27 from now on
  int pendingCode = kNone;  // the second code of a two-code key
};
KeyInput gInput;

HANDLE gIn = INVALID_HANDLE_VALUE;
DWORD gSavedMode = 0;
volatile LONG gWaiting = 0;

// Runs on a thread of its own when Ctrl-C or Ctrl-Break comes during a wait.
BOOL WINAPI onBreak(DWORD event) {
  if (gWaiting && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) {
    SetConsoleMode(gIn, gSavedMode);
    ExitProcess(kControlCExit);
  }
  return FALSE;  // the next handler (or the system's) decides
}

// The code a key-down event gives, or kNone for a key that gives none (a
// shift key alone, a character that code page 437 lacks).
int codeOfKey(const KEY_EVENT_RECORD& key) {
  switch (key.wVirtualKeyCode) {
    case VK_RETURN: return kKeyEnter;
    case VK_ESCAPE: return kKeyEscape;
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LWIN: case VK_RWIN: case VK_APPS:
      return kNone;
    default: break;
  }
  wchar_t ch = key.uChar.UnicodeChar;
  const DWORD alt = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
  const DWORD ctrl = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
  // An Alt chord came as 0 and the key's scan code; Ctrl with Alt is AltGr,
  // which types a character.
  bool altChord = (key.dwControlKeyState & alt) != 0 && (key.dwControlKeyState & ctrl) == 0;
  if (ch != 0 && !altChord) {
    unsigned char byte;
    if (!unicodeToCp437(static_cast<uint32_t>(ch), &byte)) return kNone;
    return byte;
  }
  int scan = key.wVirtualScanCode;
  if (key.wVirtualKeyCode == VK_F11) scan = kScanF11;
  if (key.wVirtualKeyCode == VK_F12) scan = kScanF12;
  gInput.pendingCode = scan;
  return 0;
}

// One key from the console, with its input mode set for the wait only.
int readConsoleKey() {
  GetConsoleMode(gIn, &gSavedMode);
  InterlockedExchange(&gWaiting, 1);
  // No line editing and no echo; Ctrl-C stays a break, not a key.
  SetConsoleMode(gIn, ENABLE_PROCESSED_INPUT);
  int code = kNone;
  while (code == kNone) {
    INPUT_RECORD rec;
    DWORD got = 0;
    if (!ReadConsoleInputW(gIn, &rec, 1, &got) || got == 0) {
      gInput.ended = true;
      code = kKeyEscape;
      break;
    }
    if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
    code = codeOfKey(rec.Event.KeyEvent);
  }
  InterlockedExchange(&gWaiting, 0);
  SetConsoleMode(gIn, gSavedMode);
  return code;
}

// One byte of standard input, or kNone at its end or on an error (a broken
// pipe is the end of a pipe's input).
int readInputByte() {
  unsigned char c;
  DWORD got = 0;
  if (!ReadFile(gIn, &c, 1, &got, nullptr) || got == 0) return kNone;
  return c;
}

}  // namespace

int readKey() {
  if (gInput.pendingCode != kNone) {
    int code = gInput.pendingCode;
    gInput.pendingCode = kNone;
    return code;
  }
  if (gInput.ended) return kKeyEscape;
  if (!gInput.probed) {
    gInput.probed = true;
    gIn = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    gInput.console = gIn != nullptr && gIn != INVALID_HANDLE_VALUE && GetConsoleMode(gIn, &mode);
    if (gInput.console) SetConsoleCtrlHandler(onBreak, TRUE);
  }
  if (gIn == nullptr || gIn == INVALID_HANDLE_VALUE) {
    gInput.ended = true;
    return kKeyEscape;
  }
  if (gInput.console) return readConsoleKey();
  int b = readInputByte();
  if (b == kNone) {
    gInput.ended = true;
    return kKeyEscape;
  }
  return b == kLf ? kKeyEnter : b;
}
