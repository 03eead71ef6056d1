#include "platform/keys.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/signals.h"

namespace {

constexpr unsigned char kEsc = 27;
constexpr unsigned char kLf = 10;
constexpr int kEscapeAloneMs = 50;  // an ESC with no byte this soon is the Escape key
constexpr int kNone = -1;
constexpr int kEndOfInput = -1;
constexpr int kTimedOut = -2;
constexpr size_t kMaxParams = 2;    // a key and its modifier are all a key sequence needs

// PC scan codes of the keys that have no character code.
constexpr int kScanOther = 0;
constexpr int kScanF1 = 59;  // F1 to F10 are 59 to 68
constexpr int kScanHome = 71;
constexpr int kScanUp = 72;
constexpr int kScanPageUp = 73;
constexpr int kScanLeft = 75;
constexpr int kScanRight = 77;
constexpr int kScanEnd = 79;
constexpr int kScanDown = 80;
constexpr int kScanPageDown = 81;
constexpr int kScanInsert = 82;
constexpr int kScanDelete = 83;
constexpr int kScanF11 = 133;
constexpr int kScanF12 = 134;

struct KeyInput {
  bool probed = false;
  bool terminal = false;
  bool ended = false;        // the input has ended: every key is 27 from now on
  int pendingCode = kNone;   // the second code of a two-code key
  int pendingByte = kNone;   // a byte read with a key that starts the next one
};
KeyInput gInput;

// Shared with the signal handlers.
struct termios gSaved;  // the terminal's settings as the wait found them
struct termios gRaw;    // the settings during the wait
volatile sig_atomic_t gSavedValid = 0;
volatile sig_atomic_t gWaiting = 0;

struct sigaction gOldEnding[kEndingSignalCount];
bool gOwnEnding[kEndingSignalCount];
struct sigaction gOldStop, gOldCont;
bool gOwnStop = false;

void restoreTerminal() {
  if (gSavedValid) tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
}

void unblock(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Ends the program by the signal that came, with the terminal as it was.
void onEndingSignal(int sig) {
  restoreTerminal();
  endBySignal(sig);
}

void onStopSignal(int) {
  int savedErrno = errno;
  restoreTerminal();
  struct sigaction own;
  sigaction(SIGTSTP, nullptr, &own);
  signal(SIGTSTP, SIG_DFL);
  unblock(SIGTSTP);
  raise(SIGTSTP);  // the program stops here until it is continued
  sigaction(SIGTSTP, &own, nullptr);
  if (gWaiting) tcsetattr(STDIN_FILENO, TCSANOW, &gRaw);
  errno = savedErrno;
}

// Also covers a stop by SIGSTOP, which cannot be caught.
void onContinue(int) {
  int savedErrno = errno;
  if (gWaiting) tcsetattr(STDIN_FILENO, TCSANOW, &gRaw);
  errno = savedErrno;
}

// Installs `handler` for sig unless the program was started with sig
// ignored, which it keeps.
bool installUnlessIgnored(int sig, void (*handler)(int), struct sigaction* old) {
  sigaction(sig, nullptr, old);
  if (old->sa_handler == SIG_IGN) return false;
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(sig, &act, nullptr);
  return true;
}

// Sets the wait's terminal mode. False when stdin gives no settings.
bool beginWait() {
  if (tcgetattr(STDIN_FILENO, &gSaved) != 0) return false;
  gRaw = gSaved;
  gRaw.c_lflag &= ~(ICANON | ECHO | ECHONL);
  gRaw.c_iflag &= ~(ICRNL | IGNCR);
  gRaw.c_cc[VMIN] = 1;
  gRaw.c_cc[VTIME] = 0;
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    gOwnEnding[i] = installUnlessIgnored(kEndingSignals[i], onEndingSignal, &gOldEnding[i]);
  }
  gOwnStop = installUnlessIgnored(SIGTSTP, onStopSignal, &gOldStop);
  installUnlessIgnored(SIGCONT, onContinue, &gOldCont);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the settings before the flags
  gSavedValid = 1;
  gWaiting = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &gRaw);
  return true;
}

void endWait() {
  gWaiting = 0;
  restoreTerminal();
  gSavedValid = 0;
  sigaction(SIGCONT, &gOldCont, nullptr);
  if (gOwnStop) sigaction(SIGTSTP, &gOldStop, nullptr);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    if (gOwnEnding[i]) sigaction(kEndingSignals[i], &gOldEnding[i], nullptr);
  }
}

// One byte of standard input, or kEndOfInput at its end or on an error.
int readInputByte() {
  for (;;) {
    unsigned char c;
    ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got == 1) return c;
    if (got == 0) return kEndOfInput;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {STDIN_FILENO, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return kEndOfInput;
  }
}

// One byte if one comes within ms milliseconds, else kTimedOut.
int readInputByteWithin(int ms) {
  for (;;) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, ms);
    if (ready > 0) return readInputByte();
    if (ready == 0) return kTimedOut;
    if (errno != EINTR) return kEndOfInput;
  }
}

int nextByte() {
  if (gInput.pendingByte != kNone) {
    int b = gInput.pendingByte;
    gInput.pendingByte = kNone;
    return b;
  }
  return readInputByte();
}

int scanForTilde(int param) {
  switch (param) {
    case 1: case 7: return kScanHome;
    case 2: return kScanInsert;
    case 3: return kScanDelete;
    case 4: case 8: return kScanEnd;
    case 5: return kScanPageUp;
    case 6: return kScanPageDown;
    case 11: case 12: case 13: case 14: case 15: return kScanF1 + (param - 11);
    case 17: case 18: case 19: case 20: case 21: return kScanF1 + 5 + (param - 17);
    case 23: return kScanF11;
    case 24: return kScanF12;
    default: return kScanOther;
  }
}

// The scan code of a key named by a final letter (ESC [ x or ESC O x).
int scanForLetter(int final) {
  switch (final) {
    case 'A': return kScanUp;
    case 'B': return kScanDown;
    case 'C': return kScanRight;
    case 'D': return kScanLeft;
    case 'H': return kScanHome;
    case 'F': return kScanEnd;
    case 'P': case 'Q': case 'R': case 'S': return kScanF1 + (final - 'P');
    default: return kScanOther;
  }
}

bool isFinalByte(int b) { return b >= 0x40 && b <= 0x7E; }
bool isParamByte(int b) { return b >= 0x30 && b <= 0x3F; }
bool isIntermediateByte(int b) { return b >= 0x20 && b <= 0x2F; }

// Reads the rest of ESC [ ... up to its final byte and names the key. A
// byte that cannot be part of the sequence ends it and starts the next key.
int readControlSequence() {
  int first = readInputByte();
  if (first == '[') {  // the Linux console's F1 to F5: ESC [ [ A to E
    int b = readInputByte();
    if (b >= 'A' && b <= 'E') return kScanF1 + (b - 'A');
    if (b == kEndOfInput) {
      gInput.ended = true;
    } else if (b < 0x20 || b > 0x7E) {
      gInput.pendingByte = b;  // not a byte of a sequence: the next key
    }
    return kScanOther;
  }
  int params[kMaxParams] = {0, 0};
  size_t count = 0;
  bool plain = true;  // only digits and ';', no private marker or intermediate
  int b = first;
  for (;; b = readInputByte()) {
    if (b == kEndOfInput) {
      gInput.ended = true;
      return kScanOther;
    }
    if (isFinalByte(b)) break;
    if (b >= '0' && b <= '9') {
      if (count == 0) count = 1;
      if (count <= kMaxParams && params[count - 1] < 1000) {
        params[count - 1] = params[count - 1] * 10 + (b - '0');
      }
    } else if (b == ';') {
      if (count == 0) count = 1;
      ++count;
    } else if (isParamByte(b) || isIntermediateByte(b)) {
      plain = false;
    } else {
      gInput.pendingByte = b;
      return kScanOther;
    }
  }
  // A modifier other than none (1) makes it another key.
  if (!plain || count > kMaxParams || (count == kMaxParams && params[1] != 1)) return kScanOther;
  if (b == '~') return count >= 1 ? scanForTilde(params[0]) : kScanOther;
  if (count >= 1 && params[0] != 1) return kScanOther;
  return scanForLetter(b);
}

// One key from the terminal, as the first of its codes.
int readTerminalKey() {
  int b = nextByte();
  if (b == kEndOfInput) {
    gInput.ended = true;
    return kKeyEscape;
  }
  if (b != kEsc) return b;
  int next = readInputByteWithin(kEscapeAloneMs);
  if (next == kTimedOut) return kKeyEscape;
  if (next == kEndOfInput) {
    gInput.ended = true;
    return kKeyEscape;
  }
  if (next == kEsc) {
    gInput.pendingByte = next;
    return kKeyEscape;
  }
  int scan = kScanOther;  // an Alt chord is another key
  if (next == '[') {
    scan = readControlSequence();
  } else if (next == 'O') {
    int final = readInputByte();
    if (final == kEndOfInput) {
      gInput.ended = true;
    } else {
      scan = scanForLetter(final);
    }
  }
  gInput.pendingCode = scan;
  return 0;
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
    gInput.terminal = isatty(STDIN_FILENO) != 0;
  }
  if (gInput.terminal && beginWait()) {
    int code = readTerminalKey();
    endWait();
    return code;
  }
  int b = nextByte();
  if (b == kEndOfInput) {
    gInput.ended = true;
    return kKeyEscape;
  }
  return b == kLf ? kKeyEnter : b;
}
