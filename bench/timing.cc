/*
 * Starts a program, waits for it and turns the kernel's account of it into a TimedRun. runTimed
 * reads now() just before the spawn and again after the wait, so process start-up counts as wall
 * time. A benchmark makes a scratch directory, runs the program in it and removes it afterwards;
 * die() exits without that removal.
 */
#include "bench/timing.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void die(const std::string& what) {
  perror(what.c_str());
  exit(1);
}

std::string makeScratchDirectory(const std::string& parent, const std::string& prefix) {
  std::string base = parent;
  if (base.empty()) {
    const char* t = getenv("TMPDIR");
    base = t && *t ? t : "/tmp";
  }
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so tmpl holds the finished name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  return tmpl;
}

void removeScratchDirectory(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

bool TimedRun::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TimedRun runTimed(const std::vector<std::string>& args, const std::string& dir) {
  fflush(stdout);
  std::vector<char*> argv;
  // These pointers borrow the strings in args, which must hold at least the program's name.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  double start = now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die(args[0]);
  posix_spawn_file_actions_destroy(&actions);
  TimedRun r;
  struct rusage ru;
  // wait4 reports this child's usage, where getrusage(RUSAGE_CHILDREN) would add up earlier runs
  // too.
  if (wait4(pid, &r.status, 0, &ru) != pid) die("wait4");
  r.seconds = now() - start;
  // The microsecond parts may add up to more than a second: 0.6 s user and 0.7 s system give
  // 1300000 / 1e6 = 1.3.
  r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}
