#include "driver/upgrade.h"

#include <string.h>

#include <string>
#include <vector>

#include "description/checksums.h"
#include "description/upgrade_info.h"
#include "driver/commit.h"
#include "journal/journal.h"
#include "messages/messages.h"
#include "patchdata/apply.h"
#include "patchdata/verify.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/signals.h"
#include "viewer/viewer.h"

namespace {

constexpr int kRuleWidth = 79;
constexpr int kTitleCentre = 40;  // centres a title on an 80-column line
constexpr char kRuleChar = '\xC4';
constexpr char kVersion[] = "upgrade (upkit) " UPKIT_VERSION "\n";
constexpr char kHelp[] =
    "Usage: upgrade [--check | -h | --help | --version]\n"
    "\n"
    "Upgrades an installed product in place. Unpack the upgrade (a .PDF\n"
    "description file, its patch data files, this program and an optional\n"
    ".DOC bug-fix list) into the product's installation directory, then run\n"
    "this program from that directory. It checks every installed file\n"
    "against its patch data, writes each new file beside the old one, and\n"
    "only when all are written swaps them in and deletes the patch files.\n"
    "A failed run leaves the installation as it was. If a run is stopped\n"
    "while the new files are being moved in, run the program again in the\n"
    "same directory: it finishes the upgrade from its journal (.JNL).\n"
    "When the upgrade has a .SUM checksum file, every installed file and\n"
    "every new file is also checked against its SHA-256 before anything is\n"
    "replaced.\n"
    "\n"
    "  --check  checks the installed files as an upgrade would (with a .SUM\n"
    "           file, each one read whole) and says for each whether it is\n"
    "           ready, already new or damaged; changes nothing. Status 0 when\n"
    "           the upgrade can be applied, 1 otherwise.\n"
    "\n"
    "Exit status:\n"
    "  0   the upgrade completed\n"
    "  1   verification of the installed files failed\n"
    "  2   building a new file failed\n"
    "  3   a new file could not be moved into place\n"
    "  13  the upgrade could not be loaded, a help request (\"?\"),\n"
    "      a file to be upgraded is missing, or another upgrade is\n"
    "      running in this directory\n"
    "  64  an option this program does not know\n";

// The options the program answers; any other first argument that begins
// with "-" is refused before anything is loaded.
constexpr const char* kOptions[] = {"-h", "--help", "--version", "--check"};

bool isKnownOption(const char* arg) {
  for (const char* option : kOptions) {
    if (strcmp(arg, option) == 0) return true;
  }
  return false;
}

// The early aborts end without a line end; on a terminal the shell's prompt
// would stand on that line, so it is ended there (only there: a log or a
// pipe gets the bytes exactly).
void printPatchFailed() {
  consolePut(MSG_PATCH_FAILED);
  if (consoleIsTerminal()) consolePut("\n");
}

// Until the commit an ending signal only sets a flag, which the load and the
// phases check between runs of bytes: the phase deletes the output it was
// writing, and the program says so and ends by that signal.
void endIfInterrupted() {
  int sig = interruptSignal();
  if (sig == 0) return;
  consolePut(MSG_INTERRUPTED);
  endBySignal(sig);
}

void printRule() {
  char rule[kRuleWidth];
  memset(rule, kRuleChar, sizeof rule);
  consoleWrite(rule, sizeof rule);
  consolePut("\n");
}

void printUsageHint(const UpgradeInfo& info) {
  consolePrintf(MSG_USAGE_HINT, info.productName, info.oldVersionLabel.text,
                info.programFileName.c_str());
}

void printFrame(const UpgradeInfo& info) {
  consolePut("\n");
  printRule();
  consolePrintf(MSG_BANNER MSG_BANNER_GAP MSG_PUBLISHER_NOTICE "\n", info.patchNumber,
                info.oldVersion, info.newVersion);
  consolePut("\n");
  char title[sizeof info.productName + 2 * sizeof(VersionLabel) + sizeof MSG_TITLE];
  int n = snprintf(title, sizeof title, MSG_TITLE, info.productName,
                   info.oldVersionLabel.text, info.newVersionLabel.text);
  int blanks = kTitleCentre - n / 2;
  if (blanks > 0) consolePrintf("%*s", blanks, "");
  consolePut(title);
  consolePut("\n");
  printRule();
}

bool isHelpRequest(int argc, const char* const* argv) {
  if (argc != 1) return false;
  size_t n = strlen(argv[0]);
  return n > 0 && argv[0][n - 1] == '?';
}

// The program's own options (-h, --help, --version, and any other one that
// starts with "-"): true with *status set when the arguments were one.
bool answerOwnOption(int argc, const char* const* argv, int* status) {
  if (argc >= 1 && argv[0][0] == '-' && !isHelpRequest(argc, argv) && !isKnownOption(argv[0])) {
    consoleErrorPrintf(MSG_UNKNOWN_OPTION, argv[0]);
    *status = kExitUnknownOption;
    return true;
  }
  if (argc == 1 && (strcmp(argv[0], "-h") == 0 || strcmp(argv[0], "--help") == 0)) {
    consolePut(kHelp);
    *status = kExitCompleted;
    return true;
  }
  if (argc == 1 && strcmp(argv[0], "--version") == 0) {
    consolePut(kVersion);
    *status = kExitCompleted;
    return true;
  }
  return false;
}

// What this run is to do: a journal means an earlier run was stopped in the
// middle of its commit, and this run finishes that commit instead of
// starting an upgrade (*journalFile is then its name, else empty). False
// after printing why nothing can be done.
bool readUpgrade(UpgradeInfo* info, std::string* journalFile, Journal* journal) {
  switch (findJournal(journalFile, journal)) {
    case JournalSearch::Several:
      consolePut(MSG_SECOND_JNL);
      return false;
    case JournalSearch::Damaged:
      consolePrintf(MSG_JOURNAL_DAMAGED, journalFile->c_str());
      return false;
    case JournalSearch::Found: {
      // An upgrade unpacked over a journal left by another one: finishing
      // that journal would delete the new upgrade's files of the same names.
      std::string other;
      if (findOtherDescription(*journal, &other)) {
        consolePrintf(MSG_JOURNAL_OTHER_UPGRADE, journalFile->c_str(), other.c_str());
        return false;
      }
      if (!decodeUpgradeInfo(journal->descriptionBytes, journal->descriptionFileName, info)) {
        return false;
      }
      if (journal->entries.size() != info->entries.size()) {
        consolePrintf(MSG_JOURNAL_DAMAGED, journalFile->c_str());
        return false;
      }
      return true;
    }
    case JournalSearch::None:
      journalFile->clear();
      return loadUpgradeInfo(info);
  }
  return false;
}

// Further arguments after --check do not turn the dry run into a real one.
bool isCheckRequest(int argc, const char* const* argv) {
  return argc >= 1 && strcmp(argv[0], "--check") == 0;
}

// Every target can be opened; otherwise prints the hint and why.
bool targetsPresent(const UpgradeInfo& info) {
  for (const FileEntry& e : info.entries) {
    if (!canOpenForReading(e.targetName)) {
      printUsageHint(info);
      consolePut(MSG_PRESENCE_FAILED);
      consoleErrorPrintf(MSG_REASON, e.targetName, failureReason().c_str());
      return false;
    }
  }
  return true;
}

// From the frame to the closing rule; returns the exit status. A resumed
// commit has neither the verification nor the patching phase. `proof` is
// the checksum file's contents, or null without one; `check` asks for the
// dry run.
int runPhases(const UpgradeInfo& info, const Journal& journal, const std::string& journalFile,
              const ChecksumList* proof, bool check) {
  bool resuming = !journalFile.empty();
  printFrame(info);
  if (check) {
    // The dry run: with a journal, running the program finishes its commit.
    bool ready = true;
    if (resuming) {
      consolePut(MSG_CHECK_RESUMABLE);
    } else {
      ready = runCheckPhase(info, proof);
    }
    consolePut("\n");
    printRule();
    return ready ? kExitCompleted : kExitVerifyFailed;
  }
  if (resuming) consolePut(MSG_RESUMING);
  int status = kExitCompleted;
  std::vector<OutputSum> sums;
  VerifyOutcome verified = resuming ? VerifyOutcome::Valid : runVerificationPhase(info, proof);
  PatchResult patched = PatchResult::Written;
  if (verified == VerifyOutcome::Failed) {
    endIfInterrupted();
    status = kExitVerifyFailed;
  } else if (verified == VerifyOutcome::AlreadyNew) {
    status = kExitCompleted;  // the upgrade was applied before; nothing changes
  } else if (!resuming &&
             (patched = runPatchingPhase(info, &sums, proof)) != PatchResult::Written) {
    endIfInterrupted();
    status = patched == PatchResult::NotOld ? kExitVerifyFailed : kExitPatchFailed;
  } else {
    // A break request during the commit waits for its end, so that it never
    // stops the swap halfway; it then ends the program at once. One that
    // came before ends it here, with nothing changed.
    holdEndingSignals();
    stopCatchingInterrupts();
    endIfInterrupted();
    bool complete = resuming ? resumeCommit(info, journal, journalFile) : commitUpgrade(info, sums);
    releaseEndingSignals();
    if (complete) {
      offerBugFixList(info.bugListFileName.c_str());
    } else {
      status = kExitIncomplete;
    }
  }
  consolePut("\n");
  printRule();
  return status;
}

}  // namespace

int runUpgrade(int argc, const char* const* argv) {
  int status = kExitCompleted;
  if (answerOwnOption(argc, argv, &status)) return status;

  // A second run in the same directory would remove the first one's
  // outputs and write its own under the same names while the first one
  // commits: only one run may read the upgrade and change the directory.
  // Where the file system has no locks, runs go on unlocked as before.
  if (lockCurrentDirectory() == DirectoryLock::Busy) {
    consolePut(MSG_LOCKED);
    return kExitAborted;
  }
  keepNameIndex();

  catchInterrupts();
  static UpgradeInfo info;  // the one record of the run, read by every phase
  std::string journalFile;
  Journal journal;
  if (!readUpgrade(&info, &journalFile, &journal)) {
    printPatchFailed();
    return kExitAborted;
  }
  endIfInterrupted();
  makeVersionLabel(&info.oldVersionLabel, info.oldVersion);
  makeVersionLabel(&info.newVersionLabel, info.newVersion);
  // A resumed commit proves nothing more: every output was proved before
  // its journal was written.
  static ChecksumList checksums;
  const ChecksumList* proof = nullptr;
  if (journalFile.empty()) {
    switch (loadChecksums(info, &checksums)) {
      case ChecksumLoad::Failed:
        printPatchFailed();
        return kExitAborted;
      case ChecksumLoad::Loaded:
        proof = &checksums;
        break;
      case ChecksumLoad::Absent:
        break;
    }
  }

  if (isHelpRequest(argc, argv)) {
    printUsageHint(info);
    return kExitAborted;
  }
  // Every output of a resumed commit was complete and flushed before the
  // journal was written, and some targets may already be new: no presence
  // check then.
  if (journalFile.empty() && !targetsPresent(info)) return kExitAborted;
  return runPhases(info, journal, journalFile, proof, isCheckRequest(argc, argv));
}
