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
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench/timing.h"
#include "description/upgrade_info.h"
#include "journal/journal.h"
#include "patchdata/crc32c.h"

namespace {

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
  std::string parent;  // $TMPDIR or /tmp
  for (int i = 2; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--entries") == 0) entries = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--dir") == 0) parent = argv[i + 1];
  }
  if (entries < 1 || entries > static_cast<int>(kMaxEntries)) entries = static_cast<int>(kMaxEntries);

  std::string dir = makeScratchDirectory(parent, "resume-bench");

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

  TimedRun run = runTimed({program}, dir);
  printf("resumed commit of %d done entries: %.3f s wall, %.3f s cpu, peak RSS %ld KiB, status %d\n",
         entries, run.seconds, run.cpuSeconds, run.maxRssKiB,
         WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1);
  removeScratchDirectory(dir);
  return run.succeeded() ? 0 : 1;
}
