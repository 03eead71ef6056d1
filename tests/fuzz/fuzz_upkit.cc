// libFuzzer target: arbitrary bytes as a description file, or as a target
// file and its patch data file, through the loader, the fingerprint check
// and the patching code of every body kind (the seeds hold deltas too). Every run happens inside one temporary directory
// made at start-up, under fixed names, so nothing is written anywhere else.
//
// Input: a first byte that picks the case.
//   'Q':  4 bytes little-endian, the target's length L (cut to what is
//         there), then L bytes of target, then the patch data file.
//   'J':  the rest is a commit journal, UPG.JNL.
//   'S':  the rest is a checksum file, parsed against a description of
//         the seed upgrade's four files.
//   else: the rest is a description file, UPG.PDF.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "description/checksums.h"
#include "description/upgrade_info.h"
#include "journal/journal.h"
#include "patchdata/apply.h"
#include "patchdata/verify.h"
#include "platform/paths.h"

namespace {

constexpr char kDescription[] = "UPG.PDF";
constexpr char kJournal[] = "UPG.JNL";
constexpr uint8_t kPatchCase = 'Q';
constexpr uint8_t kJournalCase = 'J';
constexpr uint8_t kChecksumCase = 'S';
constexpr const char* kSeedTargets[] = {"DENSE.BIN", "EMPTY.DAT", "ONE.DAT", "TEXT.TXT"};
constexpr char kTarget[] = "GAME.EXE";
constexpr char kPatch[] = "GAME.PAT";
constexpr char kOutput[] = "GAME.NEW";
constexpr size_t kLengthBytes = 4;

std::string gDir;

void writeFile(const char* name, const uint8_t* data, size_t size) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

void removeDir() {
  if (!gDir.empty()) removeTree(gDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  std::string error;
  if (!makeTempDirectory(base && *base ? base : "/tmp", "upkit-fuzz-", &gDir, &error) ||
      chdir(gDir.c_str()) != 0) {
    abort();
  }
  atexit(removeDir);
  // The programs' messages are not what is tested; keep libFuzzer's own
  // report on standard error readable.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0];
  ++data;
  --size;
  if (which == kJournalCase) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    Journal journal;
    std::string problem;
    if (decodeJournal(bytes, &journal, &problem) == JournalCheck::Valid) {
      UpgradeInfo info;
      decodeUpgradeInfo(journal.descriptionBytes, journal.descriptionFileName, &info);
    }
    writeFile(kJournal, data, size);
    std::string name;
    findJournal(&name, &journal);
    unlink(kJournal);
    return 0;
  }
  if (which == kChecksumCase) {
    UpgradeInfo info{};
    for (const char* name : kSeedTargets) {
      FileEntry e{};
      strncpy(e.targetName, name, kNameFieldSize);
      info.entries.push_back(e);
    }
    ChecksumList list;
    ChecksumProblem problem;
    if (parseChecksums(std::string(reinterpret_cast<const char*>(data), size), info, &list,
                       &problem) &&
        list.entries.size() != info.entries.size()) {
      abort();
    }
    return 0;
  }
  if (which != kPatchCase) {
    writeFile(kDescription, data, size);
    UpgradeInfo loaded;
    loadUpgradeInfo(&loaded);
    UpgradeInfo decoded;
    decodeUpgradeInfo(std::string(reinterpret_cast<const char*>(data), size), kDescription,
                      &decoded);
    unlink(kDescription);
    return 0;
  }
  size_t targetSize = 0;
  if (size >= kLengthBytes) {
    targetSize = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8 |
                 static_cast<size_t>(data[2]) << 16 | static_cast<size_t>(data[3]) << 24;
    data += kLengthBytes;
    size -= kLengthBytes;
  }
  if (targetSize > size) targetSize = size;
  writeFile(kTarget, data, targetSize);
  writeFile(kPatch, data + targetSize, size - targetSize);
  VersionLabel label;
  makeVersionLabel(&label, "100");
  verifyFingerprint(kTarget, kPatch, label);
  // Patching runs whatever the check said, so that every body reaches it.
  applyPatch(kTarget, kOutput, kPatch);
  unlink(kTarget);
  unlink(kPatch);
  unlink(kOutput);
  return 0;
}
