// The bug-fix list offer and pager in a real pseudo-terminal: the keys a
// terminal sends, the terminal's mode while a key is awaited, and the
// terminal's settings after every way the program can end.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/harness.h"

namespace {

const std::string kOffer = "Press <Enter> to see the list of bug fixes or <ESC> to quit.";
const std::string kMore = "Press any key or <ESC> to exit...";
const std::string kEnd = "Press any key to exit...";
constexpr double kPatience = 30;  // seconds before a wait counts as a hang

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool sameSettings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// The upgrade program on a pseudo-terminal, started as a job by a small
// session leader that plays the shell: it gives the program its own
// process group in the foreground (so Ctrl-Z can stop it), reports stops
// and the end over a pipe, and continues the program when told to.
class PtyRun {
 public:
  explicit PtyRun(const TempDir& dir) {
    struct winsize ws = {25, 80, 0, 0};
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    tcgetattr(slave_, &before_);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    int report[2], control[2];
    if (pipe(report) != 0 || pipe(control) != 0) return;
    shell_ = fork();
    if (shell_ == 0) {
      close(master_);
      close(report[0]);
      close(control[1]);
      runShell(dir, report[1], control[0]);
    }
    close(report[1]);
    close(control[0]);
    report_ = report[0];
    control_ = control[1];
    char tag = 0;
    if (readReport(&tag) && tag == 'P') readExact(&pid_, sizeof pid_);
  }

  ~PtyRun() {
    if (pid_ > 0 && !ended_) kill(pid_, SIGKILL);
    if (shell_ > 0) {
      if (!ended_) kill(shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    for (int fd : {master_, slave_, report_, control_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const struct termios& before() const { return before_; }
  struct termios settings() const {
    struct termios t;
    tcgetattr(slave_, &t);
    return t;
  }

  // The output so far, with the terminal's CR LF line ends read back as LF.
  std::string output() {
    drain();
    std::string s;
    for (size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n') continue;
      s.push_back(raw_[i]);
    }
    return s;
  }

  // Waits until the output holds `text` more than `times - 1` times.
  bool waitForText(const std::string& text, int times = 1) {
    double deadline = now() + kPatience;
    while (now() < deadline) {
      std::string s = output();
      int found = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++found;
      if (found >= times) return true;
      struct pollfd p = {master_, POLLIN, 0};
      poll(&p, 1, 10);
    }
    return false;
  }

  // Waits until the terminal is in the program's key mode: no echo, no
  // line editing, CR not turned into LF.
  bool waitForKeyMode() {
    double deadline = now() + kPatience;
    while (now() < deadline) {
      drain();
      struct termios t = settings();
      if (!(t.c_lflag & (ECHO | ICANON)) && !(t.c_iflag & ICRNL)) return true;
      usleep(1000);
    }
    return false;
  }

  // Bytes typed but never read, left for whatever reads the terminal next.
  int unreadInput() const {
    int n = -1;
    ioctl(slave_, FIONREAD, &n);
    return n;
  }

  void type(const std::string& keys) { writeAll(master_, keys); }

  // Waits for the next report: 'S' (stopped) or 'X' (ended, with its wait
  // status in *status).
  bool waitForReport(char* tag, int* status = nullptr) {
    if (!readReport(tag)) return false;
    if (*tag == 'X') {
      int st = 0;
      if (!readExact(&st, sizeof st)) return false;
      if (status) *status = st;
      ended_ = true;
      drain();
    }
    return true;
  }

  // Waits for the end; the wait status, or -1 when it never came.
  int waitForEnd() {
    char tag = 0;
    int status = -1;
    while (waitForReport(&tag, &status)) {
      if (tag == 'X') return status;
    }
    return -1;
  }

  void continueJob() { writeAll(control_, "C"); }

 private:
  [[noreturn]] void runShell(const TempDir& dir, int report, int control) {
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGPIPE, SIG_DFL);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      tcsetpgrp(slave_, getpid());
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTOU, SIGPIPE, SIGCONT}) {
        signal(sig, SIG_DFL);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Core files allowed, to show that the program leaves none behind.
      struct rlimit core;
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;
      setrlimit(RLIMIT_CORE, &core);
      for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
      close(slave_);
      close(report);
      close(control);
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TERM=xterm"};
      if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
      if (const char* u = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
      execCommand(upgradeCommand(), env);
    }
    setpgid(job, job);
    tcsetpgrp(slave_, job);
    if (::write(report, "P", 1) != 1 || ::write(report, &job, sizeof job) != sizeof job) _exit(1);
    for (;;) {
      int status = 0;
      if (waitpid(job, &status, WUNTRACED) < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      if (WIFSTOPPED(status)) {
        if (::write(report, "S", 1) != 1) _exit(1);
        char c;
        if (::read(control, &c, 1) != 1) _exit(1);
        tcsetpgrp(slave_, job);
        kill(job, SIGCONT);
        continue;
      }
      if (::write(report, "X", 1) != 1 || ::write(report, &status, sizeof status) != sizeof status) _exit(1);
      _exit(0);
    }
  }

  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      raw_.append(buf, static_cast<size_t>(n));
    }
  }

  bool readExact(void* dst, size_t n) {
    char* p = static_cast<char*>(dst);
    double deadline = now() + kPatience;
    while (n > 0) {
      struct pollfd fds[2] = {{report_, POLLIN, 0}, {master_, POLLIN, 0}};
      int ready = poll(fds, 2, 10);
      drain();
      if (ready < 0 && errno != EINTR) return false;
      if (!(fds[0].revents & (POLLIN | POLLHUP))) {
        if (now() > deadline) return false;
        continue;
      }
      ssize_t got = ::read(report_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool readReport(char* tag) {
    double deadline = now() + kPatience;
    while (now() < deadline) {
      struct pollfd fds[2] = {{report_, POLLIN, 0}, {master_, POLLIN, 0}};
      poll(fds, 2, 10);
      drain();
      if (fds[0].revents & (POLLIN | POLLHUP)) return readExact(tag, 1);
    }
    return false;
  }

  int master_ = -1, slave_ = -1, report_ = -1, control_ = -1;
  pid_t shell_ = -1, pid_ = -1;
  bool ended_ = false;
  struct termios before_;
  std::string raw_;
};

std::string docLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\r\n";
  return s;
}

// A directory with an upgrade that goes straight to the offer.
void prepare(const TempDir& dir, const std::string& doc) {
  dir.write("UPG.PDF", Description().bytes());
  dir.write("UPG.DOC", doc);
}

// Waits until `prompt` is on the terminal and the terminal is in key mode.
testing::AssertionResult awaitKeyAt(PtyRun& run, const std::string& prompt) {
  if (!run.waitForText(prompt)) return testing::AssertionFailure() << "never shown: " << prompt;
  if (!run.waitForKeyMode()) return testing::AssertionFailure() << "no key mode at: " << prompt;
  return testing::AssertionSuccess();
}

// Types `keys` once `prompt` awaits a key.
testing::AssertionResult answer(PtyRun& run, const std::string& prompt, const std::string& keys) {
  testing::AssertionResult ready = awaitKeyAt(run, prompt);
  if (ready) run.type(keys);
  return ready;
}

// Waits for the end, which must be an exit (a fatal failure otherwise) with
// status 0; use it inside ASSERT_NO_FATAL_FAILURE.
void expectCleanExit(PtyRun& run) {
  int status = run.waitForEnd();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One answer at a prompt: `keys` typed in one write once `prompt` awaits a
// key.
struct Answer {
  std::string prompt;
  std::string keys;
};

// Keys typed at the offer and in the pager, and the screen they leave.
struct KeyCase {
  const char* name;
  int docLines;                     // lines of the bug-fix list
  std::vector<Answer> answers;
  std::vector<std::string> shown;   // each stands on the screen at the end
  std::vector<std::string> absent;  // none does
  bool everyKeyRead = false;        // no byte left for the next reader
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Cursor, function and Alt keys, which arrive as sequences that start with
// ESC.
const std::string kSequences =
    "\x1b[A"        // Up
    "\x1bOP"        // F1
    "\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F\x1bOH\x1bOF"
    "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[15~\x1b[21~\x1b[24~"
    "\x1b[[A"       // F1 on the Linux console
    "\x1b[1;5A"     // Ctrl-Up
    "\x1b[<0;10;5M" // a mouse report
    "\x1bx";        // Alt-x

std::vector<KeyCase> keyCases() {
  return {
      // Enter comes as CR. The keys are not echoed: the last prompt's line
      // ends just as the pager left it.
      {"EnterAsCrPagesOnWithoutEcho", 30,
       {{kOffer, "\r"}, {kMore, "\r"}, {kEnd, "x"}},
       {kOffer + "\n\nline 0\n", "line 22\n\n", kMore + "\nline 23\n", "line 29\n",
        kEnd + "\n" + closingRule().substr(1)},
       {}},
      // No sequence ends the offer, sent in one write behind Enter; and at
      // "Press any key to exit..." the first code of F5 leaves, and the rest
      // of it is read too, or it would reach the shell.
      {"KeySequencesDoNotEndTheOffer", 3,
       {{kOffer, kSequences + "z\r"}, {kEnd, "\x1b[15~"}},
       {kOffer + "\n\nline 0\nline 1\nline 2\n"},
       {"[A"},  // no part of a sequence is echoed
       true},
      // Both bytes arrive while echo is off: "q" is ignored and not echoed,
      // and the ESC that follows it alone ends the offer.
      {"LoneEscEndsTheOffer", 3, {{kOffer, "q\x1b"}}, {kOffer + closingRule()}, {}},
      // ESC ESC is the Escape key, and the second ESC begins the next key:
      // at "Press any key or <ESC> to exit..." the first leaves the pager.
      {"DoubleEscIsEscape", 30, {{kOffer, "\r"}, {kMore, "\x1b\x1b"}}, {kMore + closingRule()}, {}},
      // Ctrl-D is an ordinary key while a key is awaited (no line editing),
      // so it neither ends the input nor the offer.
      {"CtrlDIsAnOrdinaryKey", 3, {{kOffer, "\x04\r"}, {kEnd, " "}}, {}, {}},
  };
}

class Keys : public testing::TestWithParam<KeyCase> {};

// At every prompt the terminal is in key mode with Ctrl-C still reaching
// the program; the run ends with status 0, the screen as the case says and
// the terminal as it was.
TEST_P(Keys, AtThePrompts) {
  SKIP_ON_WINDOWS(kNoConsole);
  const KeyCase& c = GetParam();
  TempDir dir;
  prepare(dir, docLines(c.docLines));
  PtyRun run(dir);
  ASSERT_TRUE(run.started());
  for (const Answer& a : c.answers) {
    ASSERT_TRUE(awaitKeyAt(run, a.prompt));
    struct termios waiting = run.settings();
    EXPECT_TRUE(waiting.c_lflag & ISIG) << "Ctrl-C must still reach the program at " << a.prompt;
    EXPECT_EQ(waiting.c_cc[VMIN], 1) << a.prompt;
    run.type(a.keys);
  }
  ASSERT_NO_FATAL_FAILURE(expectCleanExit(run));
  if (c.everyKeyRead) {
    EXPECT_EQ(run.unreadInput(), 0) << "the rest of a sequence would reach the shell";
  }
  std::string out = run.output();
  for (const std::string& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text;
  for (const std::string& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text;
  EXPECT_TRUE(sameSettings(run.settings(), run.before()));
}

INSTANTIATE_TEST_SUITE_P(Pty, Keys, testing::ValuesIn(keyCases()),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

// Every signal that ends the program at a prompt ends it by that signal,
// with no closing rule, and with the terminal as it was before.
TEST(Pty, SignalsAtAPromptRestoreTheTerminal) {
  SKIP_ON_WINDOWS(kNoConsole);
  struct Ending {
    const char* what;
    int sig;
    const char* keys;  // typed, or null to send the signal
  };
  const Ending endings[] = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"Ctrl-\\", SIGQUIT, "\x1c"},
      {"SIGTERM", SIGTERM, nullptr},
      {"SIGHUP", SIGHUP, nullptr},
      {"SIGINT", SIGINT, nullptr},
  };
  for (bool inPager : {false, true}) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(e.what) + (inPager ? " in the pager" : " at the offer"));
      TempDir dir;
      prepare(dir, docLines(30));
      PtyRun run(dir);
      ASSERT_TRUE(run.started());
      ASSERT_TRUE(awaitKeyAt(run, kOffer));
      if (inPager) {
        run.type("\r");
        ASSERT_TRUE(awaitKeyAt(run, kMore));
      }
      if (e.keys) {
        run.type(e.keys);
      } else {
        kill(run.pid(), e.sig);
      }
      int status = run.waitForEnd();
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), e.sig);
      std::string out = run.output();
      EXPECT_EQ(out.find("\xC4\xC4\xC4", out.find(kOffer)), std::string::npos) << "no closing rule";
      EXPECT_TRUE(sameSettings(run.settings(), run.before()));
      for (const auto& [name, bytes] : dir.snapshot()) {
        EXPECT_TRUE(name == "UPG.DOC") << name << " left behind";
      }
    }
  }
}

// Ctrl-Z stops the program with the terminal restored; when the job is
// continued, the key mode is set again and the prompt still answers.
TEST(Pty, CtrlZStopsWithTheTerminalRestored) {
  SKIP_ON_WINDOWS(kNoConsole);
  // qemu-user runs a guest's signal handlers at its own later moments: the
  // handler of one round's SIGCONT can run after the next round's restore,
  // just before the stop, and leave the key mode set while stopped.
  SKIP_WHEN_EMULATED("the emulator defers the program's SIGCONT handler past the next stop");
  TempDir dir;
  prepare(dir, docLines(30));
  PtyRun run(dir);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(awaitKeyAt(run, kOffer));
  for (int round = 0; round < 2; ++round) {
    run.type("\x1a");
    char tag = 0;
    ASSERT_TRUE(run.waitForReport(&tag));
    ASSERT_EQ(tag, 'S');
    EXPECT_TRUE(sameSettings(run.settings(), run.before()));
    run.continueJob();
    ASSERT_TRUE(run.waitForKeyMode());
  }
  run.type("\r");
  ASSERT_TRUE(answer(run, kMore, "\x1b"));
  ASSERT_NO_FATAL_FAILURE(expectCleanExit(run));
  EXPECT_TRUE(sameSettings(run.settings(), run.before()));
}

// An early abort ends without a line end; on a terminal the program ends
// that line, so that the shell's prompt starts on a line of its own. (To a
// pipe the bytes stay as they are: see the main flow's tests.)
TEST(Pty, EarlyAbortEndsItsLineOnATerminal) {
  SKIP_ON_WINDOWS(kNoConsole);
  TempDir dir;  // no description file: the load fails
  PtyRun run(dir);
  ASSERT_TRUE(run.started());
  int status = run.waitForEnd();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 13);
  EXPECT_EQ(run.output(), "Could not find a .PDF file\n\aPatch failed.\n");
}

}  // namespace
