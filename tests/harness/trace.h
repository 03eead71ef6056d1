// Runs the upgrade program under ptrace, counting the changes it makes to
// the files of its directory, and stops it with SIGKILL (or sends it another
// signal) at a chosen change or system call. The program itself carries no
// hook: the tracer sees only its system calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

struct TraceOptions {
  RunOptions run;               // args, input, env, uid/gid, locale
  int killBeforeChange = 0;     // SIGKILL right before the Nth change (1-based); 0: never
  int64_t killAtSyscall = 0;    // SIGKILL at the entry of the Nth system call of any kind
  int signalBeforeChange = 0;   // send `signalToSend` right before the Nth change
  int signalToSend = 0;
  int pauseBeforeChange = 0;    // call `whilePaused` right before the Nth change
  std::function<void()> whilePaused;
  // Makes the `failNumber`th call (1-based) whose description starts with
  // `failCall` fail with `failErrno`: the call is skipped on entry and
  // returns the error. Calls are described as in the log ("renameat A -> B",
  // "unlink A"), and flushes as "fsync NAME", "fsync ." for the directory.
  std::string failCall;
  int failNumber = 1;
  int failErrno = 5;            // EIO
};

// False where the tracer cannot make a call fail (it rewrites registers
// on x86-64 only).
bool tracerCanFailCalls();

struct TraceResult {
  RunResult run;                // out, status, signal (timeouts are not watched)
  int changes = 0;              // changes made before the end (or the kill)
  int64_t syscalls = 0;         // system calls entered
  bool killed = false;          // the tracer's SIGKILL ended it
  std::vector<std::string> log; // one line per change: "renameat GAME.NEW -> GAME.EXE"
  std::vector<int64_t> changeAt; // the system call (1-based) of each change
  int threadsStarted = 0;       // clone calls: a thread's calls would go unseen
  bool failed = false;          // the call named by failCall was made to fail
};

// A change is a system call that may create, write, rename, delete or change
// the mode or owner of a file in the run's directory: opens for writing or
// creating, writes, renames, links, unlinks, mkdir/rmdir, chmod/chown,
// truncate, fallocate. Flushes (fsync) change nothing a kill could show.
TraceResult runUpgradeTraced(const TempDir& dir, const TraceOptions& opt);

// First line of every test that traces: under an emulator the tracer would
// see the emulator's system calls and threads, not the program's.
#define SKIP_UNLESS_TRACEABLE() \
  SKIP_WHEN_EMULATED("the ptrace tracer would see the emulator's system calls, not the program's")
