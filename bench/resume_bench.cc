// Times a resumed commit of many entries, every one of them done already:
// the targets are new (their names on disk in lower case, the description's
// in upper case) and the patch data files are gone, so every lookup of a
// target or a patch data file misses its exact name. Reports the wall time
// and the CPU time of the upgrade program finishing the commit.
//
//   resume_bench UPGRADE_PROGRAM [--entries N] [--dir DIR]
//
// Defaults: 32767 entries (the most a description holds), a scratch
// directory under $TMPDIR (or /tmp), removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "description/upgrade_info.h"
#include "journal/journal.h"
#include "patchdata/crc32c.h"

extern char** environ;

namespace {


double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what) {
  perror(what.c_str());
  exit(1);
}

void writeFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    die(path);
  }
  close(fd);
}

void putName(char* field, const std::string& text) {
  memset(field, 0, kNameFieldSize + 1);
  memcpy(field, text.data(), text.size());
}

void removeAll(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: resume_bench UPGRADE_PROGRAM [--entries N] [--dir DIR]\n");
    return 2;
  }
  char resolved[PATH_MAX];
  if (realpath(argv[1], resolved) == nullptr) die(argv[1]);
  std::string program = resolved;
  int entries = static_cast<int>(kMaxEntries);
  const char* base = getenv("TMPDIR");
  std::string parent = base && *base ? base : "/tmp";
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--entries") == 0) entries = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--dir") == 0) parent = argv[i + 1];
  }
  if (entries < 1 || entries > static_cast<int>(kMaxEntries)) entries = static_cast<int>(kMaxEntries);

  std::string tmpl = parent + "/resume-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  std::string dir = tmpl;

  UpgradeInfo info{};
  memcpy(info.productName, "Bench", 5);
  memcpy(info.patchNumber, "1", 1);
  memcpy(info.oldVersion, "100", 3);
  memcpy(info.newVersion, "101", 3);
  info.requiredSpace = kNoSpaceTest;
  Journal journal;
  journal.descriptionFileName = "UPG.PDF";
  for (int i = 0; i < entries; ++i) {
    char n[16];
    snprintf(n, sizeof n, "%05d", i);
    FileEntry e{};
    putName(e.targetName, std::string("F") + n + ".DAT");
    putName(e.patchName, std::string("P") + n + ".PAT");
    putName(e.outputName, std::string("N") + n + ".NEW");
    info.entries.push_back(e);
    std::string contents = std::string("new contents of ") + n;
    writeFile(dir + "/f" + n + ".dat", contents);
    journal.entries.push_back({contents.size(), crc32cUpdate(0, contents.data(), contents.size())});
  }
  info.entryCount = static_cast<int16_t>(entries);
  journal.descriptionBytes = encodeTaggedDescription(info);
  writeFile(dir + "/UPG.JNL", encodeJournal(journal));
  writeFile(dir + "/UPG.EXE", "#!/bin/false\n");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (chdir(dir.c_str()) != 0) die(dir);
  char* args[] = {program.data(), nullptr};
  double start = now();
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ) != 0) die("spawn");
  int status = 0;
  struct rusage usage;
  wait4(pid, &status, 0, &usage);
  double wall = now() - start;
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  printf("resumed commit of %d done entries: %.3f s wall, %.3f s cpu, peak RSS %ld KiB, status %d\n",
         entries, wall, cpu, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  removeAll(dir);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
