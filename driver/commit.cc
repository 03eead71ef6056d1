#include "driver/commit.h"

#include "driver/journal.h"
#include "messages/messages.h"
#include "platform/console.h"
#include "platform/files.h"

// What a crash leaves, step by step. Before the phase every target is
// unchanged and every output is complete and flushed to the disk beside it
// (the patching phase syncs each one). A rename over a name is atomic, so a
// target's name always holds its complete old or complete new contents.
// From the moment the journal is in place until the last entry is done, a
// new run finds the journal and finishes the commit from it; every step
// below is safe to repeat there.

namespace {

// Replaces one target. In a resumed commit an output that is gone while its
// target is there was moved into place before the interruption.
bool replaceTarget(const FileEntry& e, bool resuming) {
  if (resuming && !isRegularFile(e.outputName) && isRegularFile(e.targetName)) return true;
  return renameOver(e.outputName, e.targetName);
}

bool runCommit(const UpgradeInfo& info, bool resuming, const std::string& journalFile) {
  consolePut(MSG_DELETING);

  if (!resuming) {
    // Nothing is changed unless every output is there to take its target's
    // place: the description file stays, so the upgrade can be run again.
    bool allThere = true;
    for (const FileEntry& e : info.entries) {
      if (!isRegularFile(e.outputName)) {
        consolePrintf(MSG_COULD_NOT_REPLACE, e.targetName, e.outputName);
        allThere = false;
      }
    }
    // A crash while the journal is written leaves at most its temporary
    // file, which the next run ignores and replaces: that run starts the
    // upgrade afresh from the description file, as if this one never began.
    if (!allThere || !writeJournal(info)) {
      if (allThere) consolePrintf(MSG_JOURNAL_NOT_WRITTEN, info.journalFileName.c_str());
      consolePut(MSG_INCOMPLETE);
      return false;
    }
  }

  // From here on the journal is on the disk. A crash before this delete
  // leaves the description file beside it; the next run takes the journal.
  deleteFile(info.descriptionFileName.c_str());

  bool complete = true;
  for (const FileEntry& e : info.entries) {
    // A crash before this rename leaves the target old and its output
    // complete; after it, the target new and the output's name gone, which
    // the next run takes as done.
    if (!replaceTarget(e, resuming)) {
      // The old file stays in place, and the output and patch data stay
      // beside it with the journal, so a later run can finish this entry.
      consolePrintf(MSG_COULD_NOT_REPLACE, e.targetName, e.outputName);
      complete = false;
      continue;
    }
    // A crash before this delete leaves a patch data file whose target is
    // already new; the next run deletes it.
    deleteFile(e.patchName);
  }
  // Until this flush a power cut may undo renames made above; each target
  // then holds its old contents and its output is back, and the journal,
  // flushed before them, leads the next run to do those entries again. So
  // the journal must outlive a flush that failed: the run ends incomplete
  // and the next one finishes from the journal.
  if (!syncCurrentDirectory()) {
    consolePut(MSG_DIRECTORY_NOT_FLUSHED);
    consolePut(MSG_INCOMPLETE);
    return false;
  }

  if (!complete) {
    // The journal and the program's file stay: once the cause is removed,
    // running the program again finishes the commit.
    consolePut(MSG_INCOMPLETE);
    return false;
  }

  // Every target is new and flushed. A crash after this delete leaves the
  // upgrade complete with only the program's file left over; the journal
  // goes first so that the program is there whenever a journal is.
  deleteFile(journalFile.c_str());
  // Every rename is on the disk already: should this flush fail and a power
  // cut bring the journal back, the next run finds each of its entries done.
  syncCurrentDirectory();
  deleteFile(info.programFileName.c_str());
  consolePrintf(MSG_ENJOY, info.productName, info.newVersionLabel.text);
  return true;
}

}  // namespace

bool commitUpgrade(const UpgradeInfo& info) {
  return runCommit(info, false, info.journalFileName);
}

bool resumeCommit(const UpgradeInfo& info, const std::string& journalFile) {
  // A temporary journal beside a complete one is a leftover of no use.
  if (isJournalLeftover(info.journalTempFileName.c_str())) {
    deleteFile(info.journalTempFileName.c_str());
  }
  return runCommit(info, true, journalFile);
}
