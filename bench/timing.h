// What the benchmarks share: the clock, scratch directories and timed runs
// of other programs. Every failure here ends the benchmark with a message
// on standard error and status 1.
#pragma once

#include <string>
#include <vector>

// Seconds on the monotonic clock.
double now();

// Prints what failed with the system's reason and exits with status 1.
[[noreturn]] void die(const std::string& what);

// A new directory named PREFIX-XXXXXX under `parent`, or under $TMPDIR (or
// /tmp) when `parent` is empty.
std::string makeScratchDirectory(const std::string& parent, const std::string& prefix);

// Deletes the files of a directory (not below it), then the directory.
void removeScratchDirectory(const std::string& dir);

struct TimedRun {
  double seconds = 0;     // wall clock
  double cpuSeconds = 0;  // user and system time of the child
  long maxRssKiB = -1;    // the child's ru_maxrss
  int status = -1;        // wait status
  bool succeeded() const;  // exited with status 0
};

// Runs args[0] (looked up in $PATH) with the arguments that follow in the
// directory `dir` (the current one when empty), standard input and output
// on /dev/null, and waits for its end.
TimedRun runTimed(const std::vector<std::string>& args, const std::string& dir = "");
