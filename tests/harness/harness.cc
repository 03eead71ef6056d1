/*
 * Supports tests that run the upgrade program as a separate process and compare its screen and
 * files with what they expect. A test fills a temporary directory with description, target and
 * patch bytes built here, and a run then goes through one path: build the command, fork, set up
 * the child, feed and drain its pipes, and reap it. The patch builders share one prefix, a header
 * and a fingerprint of the old file, and differ in the body that follows. Environment variables
 * choose the program under test and a prefix such as an emulator, so the same tests can run
 * against several builds.
 */
#include "tests/harness/harness.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "authoring/delta.h"
#include "patchdata/delta.h"
#include "patchdata/format.h"
#include "platform/codepage.h"

// A variable that is set but empty counts as unset, so the built program is used.
std::string upgradeBin() {
  const char* chosen = getenv("UPKIT_TEST_UPGRADE");
  return chosen && *chosen ? chosen : UPGRADE_BIN;
}

std::string defaultShippedProgram() {
#ifdef SHIPPED_UPGRADE_BIN
  return SHIPPED_UPGRADE_BIN;
#else
  return UPGRADE_BIN;
#endif
}

std::string builtUpgradeBin() { return UPGRADE_BIN; }

// Matches a whole item of the comma-separated list, with no trimming of blanks. A system that is
// not listed gives an empty string, not an error.
std::string shippedProgramFor(const std::string& system) {
  std::istringstream systems(UPKIT_SHIP);
  for (std::string s; std::getline(systems, s, ',');) {
    if (s == system) return std::string(UPKIT_SHIPPED_DIR) + "/" + system + "/upgrade";
  }
  return "";
}

// The prefix is split at white space and has no quoting, so no word of it can contain a blank.
std::vector<std::string> upgradePrefix() {
  std::vector<std::string> words;
  const char* prefix = getenv("UPKIT_TEST_PREFIX");
  std::istringstream in(prefix ? prefix : "");
  for (std::string w; in >> w;) words.push_back(w);
  // execCommand uses execve, which does not search PATH, so a bare first word is resolved here. A
  // word with a slash is already a path. A name that is found nowhere stays as it is.
  if (words.empty() || words[0].find('/') != std::string::npos) return words;
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty item in PATH means the current directory.
    std::string full = (dir.empty() ? "." : dir) + "/" + words[0];
    if (access(full.c_str(), X_OK) == 0) {
      words[0] = full;
      break;
    }
  }
  return words;
}

std::vector<std::string> upgradeCommand() {
  std::vector<std::string> command = upgradePrefix();
  command.push_back(upgradeBin());
  return command;
}

std::string upgradeShellCommand() {
  std::string line;
  for (const std::string& word : upgradeCommand()) {
    if (!line.empty()) line += ' ';
    line += '\'';
    // Inside single quotes a shell treats nothing as special, so a quote in the word must close
    // the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

bool upgradeIsEmulated() { return !upgradePrefix().empty(); }

// Looks at the first two bytes of the program, the mark of a DOS or Windows executable. The answer
// is computed once per process, so a later change of the environment variable does not alter it. A
// file that cannot be read counts as not Windows.
bool upgradeIsWindows() {
  static const bool windows = readFileAt(upgradeBin()).compare(0, 2, "MZ") == 0;
  return windows;
}

// Searches the whole binary for the marker string, also only once per process.
bool upgradeAppliesDeltas() {
  static const bool deltas = readFileAt(upgradeBin()).find(kDeltaReaderMark) != std::string::npos;
  return deltas;
}

namespace {

// An explicit locale wins over the utf8 flag, the same precedence environmentFor uses for LC_ALL.
// The two must agree, or the screen would be converted for a locale the program did not run in.
bool utf8Locale(const RunOptions& opt) {
  if (opt.locale.empty()) return opt.utf8;
  std::string l = opt.locale;
  for (char& c : l) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
}

// The bytes the Linux program prints for a Windows program's screen (see
// RunResult).
std::string asLinuxScreen(const std::string& raw, bool utf8) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // Only a CR directly before an LF is dropped; a lone CR is kept.
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    // Records a test failure but goes on, so the LF still reaches the result and later comparisons
    // stay readable.
    if (c == '\n' && (i == 0 || raw[i - 1] != '\r')) {
      ADD_FAILURE() << "a line end without its CR at byte " << i << " of the screen";
    }
    // Bytes below 0x80 are the same in both encodings. Without UTF-8 the code page bytes pass
    // through unchanged.
    if (utf8 && c >= 0x80) {
      appendUtf8(cp437ToUnicode(c), &out);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string mkupgradeBin() { return MKUPGRADE_BIN; }

namespace {

// Uses lstat, so a symbolic link is itself removed and what it points to is left alone. Errors are
// ignored: a path that is already gone is no problem.
void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away the directory's permissions; without them its entries could not
    // be listed or deleted.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        removeTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The monotonic clock keeps timeouts right when the system time is set during a run.
double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/upkit-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  // mkdtemp makes the directory with mode 0700. A program run under another user through opt.uid
  // must be able to enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() { removeTree(path_); }

void TempDir::write(const std::string& name, const std::string& bytes, mode_t mode) const {
  writeFileAt(at(name), bytes, mode);
}

std::string TempDir::read(const std::string& name) const { return readFileAt(at(name)); }

// True for a dangling symbolic link too, since the link is not followed.
bool TempDir::exists(const std::string& name) const {
  struct stat st;
  return lstat(at(name).c_str(), &st) == 0;
}

std::map<std::string, std::string> TempDir::snapshot() const { return snapshotOf(path_); }

#if defined(__x86_64__) || defined(__aarch64__)
// Installs a seccomp filter that makes one system call fail with the given error. It cannot be
// taken off again and survives execve, so it must be called only in the child. The filter loads
// the architecture, lets foreign ones through, then loads the call number: a match falls into the
// ERRNO statement, anything else skips one statement to ALLOW.
bool failSyscallFromNowOn(long nr, int error) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  // Calls of another architecture's numbering pass untouched.
  sock_filter rules[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
  // Without the no-new-privileges flag the kernel refuses a filter from an unprivileged process,
  // so this call comes first.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#else
// Elsewhere the request is refused, and execChild then exits with 126 rather than running without
// the failure asked for.
bool failSyscallFromNowOn(long, int) { return false; }
#endif

// An ignored signal stays ignored across execve, so the program starts with this setting.
void applySignalOptions(const RunOptions& opt) {
  for (int sig : opt.ignoredSignals) signal(sig, SIG_IGN);
}

// Takes its vectors by value because execve wants pointers to writable strings, which must live
// until the call. args must not be empty, and its first word must be a path. execve returns only
// on failure; _exit then ends the child without running the test process's exit handlers or
// flushing its copied buffers.
void execCommand(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

RunResult runProgram(const std::string& program, const std::string& dir, const RunOptions& opt) {
  return runCommand({program}, dir, opt);
}

namespace {

// The program's environment: the locale asked for, the sanitizers' options
// as this process has them, then opt.env.
std::vector<std::string> environmentFor(const RunOptions& opt) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                  !opt.locale.empty() ? "LC_ALL=" + opt.locale
                                  : opt.utf8          ? "LC_ALL=C.UTF-8"
                                                      : "LC_ALL=C"};
  if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
  if (const char* u = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
  // A setting of the test's replaces an inherited one of the same name
  // (getenv would find the first of two).
  for (const std::string& e : opt.env) {
    // The name keeps its '=', so that PATH= does not also match a variable whose name merely
    // begins with PATH.
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  return env;
}

// The ends of the three pipes to the program's standard files.
struct Pipes {
  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int in[2], out[2], err[2];
};

// In the child: the pipes as standard files, the directory, the limits,
// signals and user that opt asks for, then the command.
[[noreturn]] void execChild(std::vector<std::string> args, std::vector<std::string> env,
                            const std::string& dir, const RunOptions& opt, const Pipes& p) {
  dup2(p.in[0], 0);
  dup2(p.out[1], 1);
  dup2(p.err[1], 2);
  // The child must drop its copy of the write end of its own input, or it would never see the end
  // of that input.
  for (int fd : {p.in[0], p.in[1], p.out[0], p.out[1], p.err[0], p.err[1]}) close(fd);
  if (chdir(dir.c_str()) != 0) _exit(127);
  applySignalOptions(opt);
  if (opt.fileSizeLimit >= 0) {
    // SIGXFSZ keeps its default action: the program itself must turn the
    // limit into a failed write.
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl = {static_cast<rlim_t>(opt.fileSizeLimit),
                        static_cast<rlim_t>(opt.fileSizeLimit)};
    setrlimit(RLIMIT_FSIZE, &rl);
  }
  // Groups and group id are changed before the user id, because a process that has given up root
  // may no longer change them. Exit status 126 marks a setup step that failed, 127 a directory or
  // program that could not be used.
  if (opt.uid != static_cast<uid_t>(-1) && setgroups(opt.groups.size(), opt.groups.data()) != 0) {
    _exit(126);
  }
  if (opt.gid != static_cast<gid_t>(-1) && setgid(opt.gid) != 0) _exit(126);
  if (opt.uid != static_cast<uid_t>(-1) && setuid(opt.uid) != 0) _exit(126);
  // Comes last, so that the setup calls above are not hit by the failure. The execve that follows
  // already runs under the filter.
  if (opt.failedSyscall >= 0 && !failSyscallFromNowOn(opt.failedSyscall, EIO)) _exit(126);
  execCommand(std::move(args), std::move(env));
}

// Feeds opt.input to the program and collects its output and error until
// both close, killing it at opt.killAfterSeconds or, marked as timed out,
// at opt.timeoutSeconds.
void exchange(pid_t pid, const Pipes& p, const RunOptions& opt, RunResult* r) {
  // A program may end without reading its input. The write then fails with an error instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  // A blocking write of a large input could wait for a program that is itself waiting for its full
  // output pipe to be read.
  fcntl(p.in[1], F_SETFL, O_NONBLOCK);
  size_t inputDone = 0;
  int inFd = p.in[1];
  // With no input the pipe is closed at once, so the program reads an end of file instead of
  // waiting.
  if (opt.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  double start = now();
  double deadline = start + opt.timeoutSeconds;
  // Setting killAt to the deadline means that no early kill is due, or that it has been sent.
  double killAt = opt.killAfterSeconds >= 0 ? start + opt.killAfterSeconds : deadline;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // The loop goes on after this kill, so output already in the pipes is still collected and the
    // run is not marked as timed out.
    if (killAt < deadline && now() >= killAt) {
      kill(pid, SIGKILL);
      killAt = deadline;
    }
    struct pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {p.out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {p.err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    double left = deadline - now();
    // Stops without draining the pipes: a descendant of the killed process may still hold them
    // open.
    if (left <= 0) {
      r->timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    double untilNext = std::min(left, killAt - now());
    // Truncating to milliseconds and adding one rounds up: 0.4 ms left waits 1 ms. A plain 0 would
    // make the loop spin until the moment came.
    int ready = poll(fds, n, untilNext > 0 ? static_cast<int>(untilNext * 1000) + 1 : 0);
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      // Any event counts, hang-up and error included, so a closed pipe reaches the read below and
      // is seen as ended.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::write(inFd, opt.input.data() + inputDone, opt.input.size() - inputDone);
        if (w > 0) inputDone += static_cast<size_t>(w);
        // Closing after the last byte is what tells the program that its input has ended. A failed
        // write gives up the rest of the input.
        if (w < 0 || inputDone == opt.input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == p.out[0];
      // Both end of file and a read error close this stream; the loop ends when both streams are
      // closed.
      if (got <= 0) {
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? r->out : r->err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (inFd >= 0) close(inFd);
}

}  // namespace

// Runs the command with opt.args appended and waits for its end. A normal exit fills in status and
// a death by signal fills in signal; the other field keeps its initial value. Failure to create
// the pipes or the process throws, but a program that cannot be started shows up as status 127.
RunResult runCommand(const std::vector<std::string>& command, const std::string& dir,
                     const RunOptions& opt) {
  if (command.empty()) throw std::runtime_error("no program to run");
  Pipes p;
  if (pipe(p.in) != 0 || pipe(p.out) != 0 || pipe(p.err) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = command;
  for (const std::string& a : opt.args) args.push_back(a);
  std::vector<std::string> env = environmentFor(opt);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) execChild(args, env, dir, opt, p);
  // The parent must give up the child's ends before reading: while it held a write end itself, the
  // output pipes would never report an end of file.
  close(p.in[0]);
  close(p.out[1]);
  close(p.err[1]);
  RunResult r;
  exchange(pid, p, opt, &r);
  close(p.out[0]);
  close(p.err[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
  return r;
}

RunResult runUpgradeIn(const TempDir& dir, const RunOptions& opt) {
  return runUpgradeProgramIn(dir, upgradeBin(), opt);
}

RunResult runUpgradeProgramIn(const TempDir& dir, const std::string& program,
                              const RunOptions& opt) {
  std::vector<std::string> command = upgradePrefix();
  command.push_back(program);
  RunResult r = runCommand(command, dir.path(), opt);
  // The program writes its banner before it reads or changes a file, so a
  // run that failed without a byte on either stream (or with only wine's own
  // complaint) never reached it: wine, loaded by a busy machine, now and then
  // fails to start a program. Such a run is tried once more.
  if (upgradeIsWindows() && r.out.empty() && r.status > 0 &&
      (r.err.empty() || r.err.compare(0, 4, "wine") == 0)) {
    std::cerr << "harness: wine started nothing (status " << r.status << ", \"" << r.err
              << "\"); running it once more\n";
    r = runCommand(command, dir.path(), opt);
  }
  // rawOut keeps the bytes as printed; for a Windows program out and err are then rewritten to the
  // Linux form, so one expected text serves both.
  r.rawOut = r.out;
  if (upgradeIsWindows()) {
    r.out = asLinuxScreen(r.rawOut, utf8Locale(opt));
    r.err = asLinuxScreen(r.err, utf8Locale(opt));
  }
  return r;
}

// Fixed-width field: longer text is cut and shorter text is filled with NULs. Text of exactly the
// width has no terminator, so "100" in 3 bytes is just those digits.
std::string field(const std::string& text, size_t width) {
  std::string f = text.substr(0, width);
  f.resize(width, '\0');
  return f;
}

// Low byte first: 258 becomes 02 01.
std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Without a tag the header takes 80 + 3 + 4 + 4 + 2 = 93 bytes and each entry 4 * 13 = 52, so one
// entry makes 145 bytes. A tag goes in front, followed by 4 bytes of required space. entryCount,
// when set, replaces the true count, which lets a test write a description whose count and entries
// disagree.
std::string Description::bytes() const {
  std::string b;
  if (!tag.empty()) b += tag + le32(static_cast<uint32_t>(requiredSpace));
  b += field(product, 80) + field(patchNumber, 3) + field(oldVersion, 4) + field(newVersion, 4);
  b += le16(static_cast<uint16_t>(entryCount ? *entryCount : static_cast<int>(entries.size())));
  for (const EntryNames& e : entries) {
    b += field(e.target, 13) + field(e.patch, 13) + field(e.reserved, 13) + field(e.output, 13);
  }
  return b;
}

// Takes 256 samples at even multiples of size / 257; offsets past the end give 0xFF. For 2570
// bytes the step is 10, so offsets 0, 20, ... 2560 give 129 real bytes and the other 127 are 0xFF.
// Below 257 bytes the step is 0 and every sample is the first byte; an empty file gives 0xFF
// throughout.
std::string fingerprintOf(const std::string& old) {
  std::string fp;
  uint64_t step = old.size() / 257;
  for (uint64_t j = 0; j < 256; ++j) {
    uint64_t off = 2 * j * step;
    fp.push_back(off < old.size() ? old[off] : '\xFF');
  }
  return fp;
}

// With a magic of 4 bytes the header is 4 + 4 + 4 + 2 = 14 bytes and the mode starts at byte 12.
// The 256 bytes of fingerprint after it bring the body to byte 270.
std::string patchHeader(int32_t oldSize, int32_t newSize, uint16_t mode, const std::string& magic) {
  return magic.substr(0, 4) + le32(static_cast<uint32_t>(oldSize)) +
         le32(static_cast<uint32_t>(newSize)) + le16(mode);
}

// The new bytes beyond the old size, each XORed with 0xFE, so 0x41 is stored as 0xBF. Empty when
// the new file is not longer.
std::string tailOf(const std::string& oldData, const std::string& newData) {
  std::string t;
  for (size_t i = oldData.size(); i < newData.size(); ++i) {
    t.push_back(static_cast<char>(newData[i] ^ '\xFE'));
  }
  return t;
}

std::string xorPatch(const std::string& oldData, const std::string& newData) {
  std::string p = patchHeader(static_cast<int32_t>(oldData.size()),
                              static_cast<int32_t>(newData.size()), 0) +
                  fingerprintOf(oldData);
  for (size_t i = 0; i < oldData.size(); ++i) {
    // The body has one byte for each old byte even when the new file is shorter; past the new end
    // it is 0, since the old byte is XORed with itself.
    p.push_back(static_cast<char>(oldData[i] ^ (i < newData.size() ? newData[i] : oldData[i])));
  }
  return p + tailOf(oldData, newData);
}

std::string recordPatch(const std::string& oldData, const std::string& newData) {
  std::string p = patchHeader(static_cast<int32_t>(oldData.size()),
                              static_cast<int32_t>(newData.size()), 1) +
                  fingerprintOf(oldData);
  // Starting at -1 makes a change at position 0 a distance of 1, so a distance of 0 never occurs
  // and the byte 0 is free to mark the longer form.
  int64_t prev = -1;
  auto record = [&](int64_t pos, char value) {
    int64_t d = pos - prev;
    // Distances of 1 to 254 fit in one byte, because 0 and 0xFF introduce the other forms. After a
    // change at 0, one at 299 has distance 299 and is written 00 2B 01 and the value. The 0xFF
    // form stores the absolute position, not the distance.
    if (d >= 1 && d <= 254) {
      p.push_back(static_cast<char>(d));
    } else if (d >= 0 && d <= 65535) {
      p += std::string(1, '\0') + le16(static_cast<uint16_t>(d));
    } else {
      p += std::string(1, '\xFF') + le32(static_cast<uint32_t>(pos));
    }
    p.push_back(value);
    prev = pos;
  };
  for (size_t i = 0; i < oldData.size() && i < newData.size(); ++i) {
    if (oldData[i] != newData[i]) record(static_cast<int64_t>(i), newData[i]);
  }
  // A closing record at the old size, one past the last old byte, ends the list. It is written
  // even when nothing differs.
  record(static_cast<int64_t>(oldData.size()), '\0');
  return p + tailOf(oldData, newData);
}

// Puts the encoder's frames behind the usual prefix and a table built from the body. An encoder
// error is recorded as a test failure, but the function still returns a string.
std::string deltaPatch(const std::string& oldData, const std::string& newData) {
  DeltaBody body;
  std::string error;
  bool ok = encodeDelta(reinterpret_cast<const unsigned char*>(oldData.data()),
                        static_cast<int64_t>(oldData.size()),
                        reinterpret_cast<const unsigned char*>(newData.data()),
                        static_cast<int64_t>(newData.size()), INT64_MAX, &body, &error);
  EXPECT_TRUE(ok) << error;
  std::string p = patchHeader(static_cast<int32_t>(oldData.size()),
                              static_cast<int32_t>(newData.size()), kDeltaLayout,
                              std::string(kDeltaMagic, 4)) +
                  fingerprintOf(oldData) + deltaTable(body);
  for (const std::string& f : body.frames) p += f;
  return p;
}

// A xorshift generator, so a seed gives the same bytes on every platform, and a shorter result is
// the start of a longer one. A state of 0 would stay 0; adding 1 keeps seed 0 away from it.
std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::string closingRule() { return "\n" + std::string(79, '\xC4') + "\n"; }

std::string usageHint(const std::string& programFile, const std::string& product,
                      const std::string& version) {
  return "\nPlease make sure that you uncompressed this patch in the directory in which\n"
         "you installed " + product + " v." + version + ", then run " + programFile +
         " from this directory.\n";
}

// Returns false and leaves both results alone when the system has no such user.
bool nobodyUser(uid_t* uid, gid_t* gid) {
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return false;
  *uid = nobody->pw_uid;
  *gid = nobody->pw_gid;
  return true;
}

// Builds the expected banner from the description. A label puts a point after the first character,
// so "101" reads 1.01, and text ends at its first NUL, as a C string would.
std::string frameFor(const Description& d, const std::string&) {
  auto label = [](const std::string& v) {
    std::string l;
    l += v.size() > 0 ? v[0] : '\0';
    l += '.';
    l += v.substr(1, 2);
    return std::string(l.c_str());
  };
  std::string title = d.product.substr(0, 80);
  title = std::string(title.c_str()) + " v." + label(d.oldVersion) + " to v." + label(d.newVersion);
  // Centres the title around column 40: "Demo v.1.00 to v.1.01" has 21 characters and gets 40 - 10
  // = 30 blanks. A title too long for this gets none.
  int blanks = 40 - static_cast<int>(title.size()) / 2;
  std::string rule(79, '\xC4');
  return "\n" + rule + "\nPatch upgrade #" + d.patchNumber + "-" + d.oldVersion + "-" +
         d.newVersion + " (v.1.02)" + std::string(16, ' ') + "Copyright 2026 upkit project\n\n" +
         std::string(blanks > 0 ? blanks : 0, ' ') + title + "\n" + rule + "\n";
}

void makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
}

// Removing the old file first means that a link at this path is replaced, not written through, and
// that a read-only file is no obstacle. The mode is set last with fchmod, so a mode without write
// permission works and the umask has no effect.
void writeFileAt(const std::string& path, const std::string& bytes, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
}

// A file that is missing or cannot be read gives an empty string, just like an empty file; where
// the difference matters, test for existence too.
std::string readFileAt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes over the descriptor and closes it. A read error ends the text as an end of file does.
std::string readToEndAndClose(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

// Covers regular files directly in the directory; subdirectories and links are left out. A
// directory that cannot be opened gives an empty map.
std::map<std::string, std::string> snapshotOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      struct stat st;
      std::string p = dir + "/" + e->d_name;
      if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files[e->d_name] = readFileAt(p);
    }
    closedir(d);
  }
  return files;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir returns names in no particular order, so they are sorted to make comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Extending with ftruncate sets the size without writing data, so a huge file costs little disk
// space on a file system with sparse files and reads as zeros.
void makeSparseFile(const std::string& path, int64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot make sparse " + path);
  }
  close(fd);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name. Different
// descriptions can end up alike, "a-b" and "a b" both giving a_b, while names within a suite must
// be unique.
std::string testNameOf(const std::string& description) {
  std::string n;
  for (char c : description) n.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return n;
}
