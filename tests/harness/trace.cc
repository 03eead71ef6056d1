#include "tests/harness/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace {

enum class Kind { None, FdWrite, PathAt0, PathAt1, OpenAt0, OpenAt1, TwoPaths01, TwoPaths13 };

struct Call {
  long nr;
  const char* name;
  Kind kind;
};

// Path-based calls name their file in the given argument; *at calls with a
// relative name and AT_FDCWD act in the current directory, which is the
// run's directory.
const Call kCalls[] = {
    {SYS_openat, "openat", Kind::OpenAt1},
    {SYS_write, "write", Kind::FdWrite},
    {SYS_pwrite64, "pwrite64", Kind::FdWrite},
    {SYS_writev, "writev", Kind::FdWrite},
    {SYS_pwritev, "pwritev", Kind::FdWrite},
    {SYS_pwritev2, "pwritev2", Kind::FdWrite},
    {SYS_fchmod, "fchmod", Kind::FdWrite},
    {SYS_fchown, "fchown", Kind::FdWrite},
    {SYS_ftruncate, "ftruncate", Kind::FdWrite},
    {SYS_fallocate, "fallocate", Kind::FdWrite},
    {SYS_copy_file_range, "copy_file_range", Kind::FdWrite},
    {SYS_unlinkat, "unlinkat", Kind::PathAt1},
    {SYS_renameat2, "renameat2", Kind::TwoPaths13},
    {SYS_linkat, "linkat", Kind::TwoPaths13},
    {SYS_symlinkat, "symlinkat", Kind::PathAt1},
    {SYS_mkdirat, "mkdirat", Kind::PathAt1},
    {SYS_fchmodat, "fchmodat", Kind::PathAt1},
    {SYS_fchownat, "fchownat", Kind::PathAt1},
    {SYS_truncate, "truncate", Kind::PathAt0},
#ifdef SYS_renameat
    {SYS_renameat, "renameat", Kind::TwoPaths13},
#endif
// The calls of the older system call table, which the newer architectures
// (arm64 and those after it) left out as a whole.
#ifdef SYS_open
    {SYS_open, "open", Kind::OpenAt0},
    {SYS_creat, "creat", Kind::PathAt0},
    {SYS_unlink, "unlink", Kind::PathAt0},
    {SYS_rename, "rename", Kind::TwoPaths01},
    {SYS_link, "link", Kind::TwoPaths01},
    {SYS_symlink, "symlink", Kind::PathAt0},
    {SYS_mkdir, "mkdir", Kind::PathAt0},
    {SYS_rmdir, "rmdir", Kind::PathAt0},
    {SYS_chmod, "chmod", Kind::PathAt0},
    {SYS_chown, "chown", Kind::PathAt0},
    {SYS_lchown, "lchown", Kind::PathAt0},
#endif
};

std::string readTraceeString(pid_t pid, uint64_t addr) {
  std::string s;
  char chunk[256];
  while (s.size() < PATH_MAX) {
    struct iovec local = {chunk, sizeof chunk};
    struct iovec remote = {reinterpret_cast<void*>(addr + s.size()), sizeof chunk};
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    size_t n = strnlen(chunk, static_cast<size_t>(got));
    s.append(chunk, n);
    if (n < static_cast<size_t>(got)) break;
  }
  return s;
}

std::string fdPath(pid_t pid, uint64_t fd) {
  char link[PATH_MAX];
  std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  if (n < 0) return "";
  return std::string(link, static_cast<size_t>(n));
}

bool inDir(const std::string& path, const std::string& dir) {
  if (path.empty()) return false;
  if (path[0] != '/') return true;
  return path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Whether the call entered is a change to a file of dir; *what describes it.
bool isChange(pid_t pid, const struct __ptrace_syscall_info& info, const std::string& dir,
              std::string* what) {
  const Call* call = nullptr;
  for (const Call& c : kCalls) {
    if (static_cast<uint64_t>(c.nr) == info.entry.nr) call = &c;
  }
  if (call == nullptr) return false;
  const auto* a = info.entry.args;
  std::string first, second;
  switch (call->kind) {
    case Kind::None:
      return false;
    case Kind::FdWrite:
      first = fdPath(pid, a[0]);
      if (first.compare(0, dir.size() + 1, dir + "/") != 0) return false;
      first = first.substr(dir.size() + 1);
      break;
    case Kind::OpenAt0:
    case Kind::OpenAt1: {
      int argPath = call->kind == Kind::OpenAt0 ? 0 : 1;
      uint64_t flags = a[argPath + 1];
      if ((flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_TRUNC))) return false;
      first = readTraceeString(pid, a[argPath]);
      if (!inDir(first, dir)) return false;
      break;
    }
    case Kind::PathAt0:
    case Kind::PathAt1:
      first = readTraceeString(pid, a[call->kind == Kind::PathAt0 ? 0 : 1]);
      if (!inDir(first, dir)) return false;
      break;
    case Kind::TwoPaths01:
    case Kind::TwoPaths13: {
      bool at = call->kind == Kind::TwoPaths13;
      first = readTraceeString(pid, a[at ? 1 : 0]);
      second = readTraceeString(pid, a[at ? 3 : 1]);
      if (!inDir(first, dir) && !inDir(second, dir)) return false;
      break;
    }
  }
  *what = std::string(call->name) + " " + first + (second.empty() ? "" : " -> " + second);
  return true;
}

// A flush of a file of dir, or of dir itself ("fsync ."); *what describes it.
bool isSync(pid_t pid, const struct __ptrace_syscall_info& info, const std::string& dir,
            std::string* what) {
  if (info.entry.nr != SYS_fsync && info.entry.nr != SYS_fdatasync) return false;
  std::string path = fdPath(pid, info.entry.args[0]);
  std::string name;
  if (path == dir) {
    name = ".";
  } else if (path.compare(0, dir.size() + 1, dir + "/") == 0) {
    name = path.substr(dir.size() + 1);
  } else {
    return false;
  }
  *what = std::string(info.entry.nr == SYS_fsync ? "fsync " : "fdatasync ") + name;
  return true;
}

#if defined(__x86_64__)
// At the entry stop: the call becomes one that does not exist, so the
// kernel skips it.
void skipCall(pid_t pid) {
  ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(offsetof(struct user, regs.orig_rax)),
         reinterpret_cast<void*>(-1L));
}
// At the exit stop: the skipped call returns -error.
void returnError(pid_t pid, int error) {
  ptrace(PTRACE_POKEUSER, pid, reinterpret_cast<void*>(offsetof(struct user, regs.rax)),
         reinterpret_cast<void*>(static_cast<long>(-error)));
}
#else
void skipCall(pid_t) {}
void returnError(pid_t, int) {}
#endif

std::string tempFile(const std::string& contents) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/upkit-trace-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (!contents.empty() && ::write(fd, contents.data(), contents.size()) !=
                               static_cast<ssize_t>(contents.size())) {
    throw std::runtime_error("cannot write " + std::string(buf.data()));
  }
  close(fd);
  return buf.data();
}

}  // namespace

bool tracerCanFailCalls() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

namespace {

// The files that stand in for the program's standard input, output and error.
struct StandardFiles {
  std::string in, out, err;
};

// The program's environment: the locale asked for, the sanitizers' options
// as this process has them, then opt.env.
std::vector<std::string> tracedEnvironment(const RunOptions& opt) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", opt.utf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=C"};
  // LeakSanitizer stops the process with ptrace of its own at exit, which
  // cannot work while this tracer holds it.
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  if (const char* a = getenv("ASAN_OPTIONS")) asan = std::string("ASAN_OPTIONS=") + a + ":detect_leaks=0";
  env.push_back(asan);
  if (const char* u = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
  for (const std::string& e : opt.env) env.push_back(e);
  return env;
}

// In the child: the standard files, the directory, the signals and the user
// that opt asks for, then the command, stopped for the tracer right after
// its exec.
[[noreturn]] void execTraced(const TempDir& dir, const RunOptions& opt, const StandardFiles& files,
                             std::vector<std::string> args, std::vector<std::string> env) {
  int in = open(files.in.c_str(), O_RDONLY);
  int out = open(files.out.c_str(), O_WRONLY);
  int err = open(files.err.c_str(), O_WRONLY);
  if (in < 0 || out < 0 || err < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close(in);
  close(out);
  close(err);
  if (chdir(dir.path().c_str()) != 0) _exit(127);
  applySignalOptions(opt);
  if (opt.gid != static_cast<gid_t>(-1) && setgid(opt.gid) != 0) _exit(126);
  if (opt.uid != static_cast<uid_t>(-1) && setuid(opt.uid) != 0) _exit(126);
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
  execCommand(std::move(args), std::move(env));
}

// What the tracer keeps from one stop to the next.
struct Tracer {
  pid_t pid;
  const std::string& dir;   // the run's directory, its real path
  const TraceOptions& opt;
  TraceResult* r;
  int failSeen = 0;         // calls so far that match opt.failCall
  bool failAtExit = false;  // the call now running was skipped
};

// At a system call's entry: counts it, logs it when it is a change, and
// does what opt asks for at it. True when the program is to be killed
// before the call runs.
bool atEntry(Tracer* t, const struct __ptrace_syscall_info& info) {
  const TraceOptions& opt = t->opt;
  TraceResult* r = t->r;
  ++r->syscalls;
  if (info.entry.nr == SYS_clone
#ifdef SYS_clone3
      || info.entry.nr == SYS_clone3
#endif
  ) {
    ++r->threadsStarted;
  }
  bool kill9 = opt.killAtSyscall > 0 && r->syscalls == opt.killAtSyscall;
  std::string what;
  bool change = isChange(t->pid, info, t->dir, &what);
  if ((change || isSync(t->pid, info, t->dir, &what)) && !opt.failCall.empty() &&
      what.compare(0, opt.failCall.size(), opt.failCall) == 0 && ++t->failSeen == opt.failNumber) {
    skipCall(t->pid);
    t->failAtExit = true;
  }
  if (change) {
    int n = r->changes + 1;
    if (opt.killBeforeChange == n) kill9 = true;
    if (opt.signalBeforeChange == n && opt.signalToSend != 0) kill(t->pid, opt.signalToSend);
    if (opt.pauseBeforeChange == n && opt.whilePaused) opt.whilePaused();
    if (!kill9) {
      r->changes = n;
      r->log.push_back(what);
      r->changeAt.push_back(r->syscalls);
    }
  }
  return kill9;
}

// Follows the program, stopped after its exec, from system call to system
// call until it ends; its last wait status in *status.
void traceToEnd(Tracer* t, int* status) {
  pid_t pid = t->pid;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (waitpid(pid, status, 0) < 0 || WIFEXITED(*status) || WIFSIGNALED(*status)) return;
    if (!WIFSTOPPED(*status)) continue;
    int sig = WSTOPSIG(*status);
    if (sig != (SIGTRAP | 0x80)) {
      if (sig != SIGTRAP) deliver = sig;
      continue;
    }
    struct __ptrace_syscall_info info;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
      continue;
    }
    if (info.op == PTRACE_SYSCALL_INFO_EXIT && t->failAtExit) {
      returnError(pid, t->opt.failErrno);
      t->failAtExit = false;
      t->r->failed = true;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !atEntry(t, info)) continue;
    // A tracee killed in its syscall-entry stop never runs the call.
    kill(pid, SIGKILL);
    t->r->killed = true;
    while (waitpid(pid, status, 0) >= 0 && !WIFEXITED(*status) && !WIFSIGNALED(*status)) {
    }
    return;
  }
}

}  // namespace

TraceResult runUpgradeTraced(const TempDir& dir, const TraceOptions& opt) {
  if (upgradeIsEmulated()) {
    ADD_FAILURE() << "a test that traces must begin with SKIP_UNLESS_TRACEABLE()";
  }
  char real[PATH_MAX];
  if (realpath(dir.path().c_str(), real) == nullptr) throw std::runtime_error("realpath");
  std::string dirPath = real;
  StandardFiles files{tempFile(opt.run.input), tempFile(""), tempFile("")};
  std::vector<std::string> env = tracedEnvironment(opt.run);
  std::vector<std::string> args = upgradeCommand();
  for (const std::string& a : opt.run.args) args.push_back(a);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) execTraced(dir, opt.run, files, args, env);

  TraceResult r;
  int status = 0;
  waitpid(pid, &status, 0);  // stopped after the exec
  if (WIFSTOPPED(status)) {
    Tracer t{pid, dirPath, opt, &r};
    traceToEnd(&t, &status);
  }
  if (WIFEXITED(status)) r.run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.run.signal = WTERMSIG(status);
  r.run.out = readFileAt(files.out);
  r.run.err = readFileAt(files.err);
  for (const std::string& path : {files.in, files.out, files.err}) unlink(path.c_str());
  return r;
}
