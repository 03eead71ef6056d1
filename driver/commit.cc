#include "driver/commit.h"

#include <vector>

#include "messages/messages.h"
#include "patchdata/apply.h"
#include "patchdata/crc32c.h"
#include "platform/console.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/stream.h"

// What a crash leaves, step by step. Before the phase every target is
// unchanged and every output is complete and flushed to the disk beside it
// (the patching phase syncs each one). A rename over a name is atomic, so a
// target's name always holds its complete old or complete new contents.
// From the moment the journal is in place until the last entry is done, a
// new run finds the journal and finishes the commit from it; every step
// below is safe to repeat there, because the resumed commit proves each
// entry's state from the file contents before it changes anything.
//
// On NTFS (the Windows build) a rename over a name is one write-through
// move: when it returns, NTFS has logged it and the log is on the disk, so
// a power cut never undoes it. Deletes are logged too, in the order they
// were made: after a crash NTFS replays a first part of the steps below,
// never a later step without the earlier ones, and each state a crash can
// leave is one of those the comments below name.

namespace {

void sayWhy(const char* name) { consoleErrorPrintf(MSG_REASON, name, failureReason().c_str()); }

// What a resumed commit found for one entry.
enum class Found { Done, ReadyToMove, OutputMissing, OutputDamaged };

// True when the file holds exactly the contents the record describes. A
// resume is rare, so the whole file is read.
bool holds(const char* name, const JournalEntry& want) {
  static std::vector<unsigned char> buffer(kPatchBufferSize);
  ReadStream s;
  if (!openRead(&s, name, buffer.data(), buffer.size())) return false;
  int64_t size = 0;
  bool same = streamSize(&s, &size) && static_cast<uint64_t>(size) == want.size;
  uint32_t crc = 0;
  uint64_t seen = 0;
  while (same) {
    size_t n = fillRead(&s);
    if (n == 0) break;
    crc = crc32cUpdate(crc, readSpan(&s), n);
    consumeRead(&s, n);
    seen += n;
  }
  same = same && !s.failed && seen == want.size && crc == want.crc32c;
  closeRead(&s);
  return same;
}

Found examine(const FileEntry& e, const JournalEntry& want) {
  if (holds(e.targetName, want)) return Found::Done;
  // The output was created under exactly its name: a file that matches it
  // only in letter case is the user's.
  if (!isRegularFileExactly(e.outputName)) return Found::OutputMissing;
  return holds(e.outputName, want) ? Found::ReadyToMove : Found::OutputDamaged;
}

// Proves every entry of a resumed commit before anything is changed: each
// target is new already, or its output is there complete. Reports every
// entry that is neither, and returns false when there is one.
bool proveEntries(const UpgradeInfo& info, const std::vector<JournalEntry>& entries,
                  std::vector<Found>* found) {
  bool provable = true;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const FileEntry& e = info.entries[i];
    Found f = examine(e, entries[i]);
    if (f == Found::OutputMissing) consolePrintf(MSG_RESUME_OUTPUT_MISSING, e.targetName, e.outputName);
    if (f == Found::OutputDamaged) consolePrintf(MSG_RESUME_OUTPUT_DAMAGED, e.targetName, e.outputName);
    provable = provable && (f == Found::Done || f == Found::ReadyToMove);
    found->push_back(f);
  }
  return provable;
}

// Deletes the way the commit does; a file that is there and stays (a
// read-only directory, an immutable file) gets the system's reason on
// standard error, and the commit goes on.
void deleteSayingWhy(const char* name) {
  if (!deleteFile(name) && !failureIsNothingToDelete()) sayWhy(name);
}

// What the commit may move, in *found, once the journal is on the disk:
// when resuming, the entries the files prove; otherwise every entry, after
// the journal is written. False, with the reason out and nothing changed,
// when the commit cannot begin.
bool readyToCommit(const UpgradeInfo& info, const std::vector<JournalEntry>& entries,
                   bool resuming, std::vector<Found>* found) {
  if (resuming) {
    // The journal stays and nothing is changed: the files must be put right
    // (or the journal deleted, see the README) before a run can go on.
    return proveEntries(info, entries, found);
  }
  // Nothing is changed unless every output is there to take its target's
  // place: the description file stays, so the upgrade can be run again.
  bool allThere = true;
  for (const FileEntry& e : info.entries) {
    if (!isRegularFileExactly(e.outputName)) {
      consolePrintf(MSG_COULD_NOT_REPLACE, e.targetName, e.outputName);
      allThere = false;
    }
  }
  if (!allThere) return false;
  // A crash while the journal is written leaves at most its temporary
  // file, which the next run ignores and replaces: that run starts the
  // upgrade afresh from the description file, as if this one never began.
  if (!writeJournal(info, entries)) {
    consolePrintf(MSG_JOURNAL_NOT_WRITTEN, info.journalFileName.c_str());
    sayWhy(info.journalFileName.c_str());
    return false;
  }
  found->assign(info.entries.size(), Found::ReadyToMove);
  return true;
}

// Moves each output that is ready over its target and deletes the entry's
// patch data; false when a target could not be replaced (the others still
// are).
bool replaceTargets(const UpgradeInfo& info, const std::vector<Found>& found) {
  bool complete = true;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const FileEntry& e = info.entries[i];
    // A crash before this rename leaves the target old and its output
    // complete; after it, the target new, which the next run proves.
    if (found[i] == Found::ReadyToMove && !renameOver(e.outputName, e.targetName)) {
      // The old file stays in place, and the output and patch data stay
      // beside it with the journal, so a later run can finish this entry.
      consolePrintf(MSG_COULD_NOT_REPLACE, e.targetName, e.outputName);
      sayWhy(e.targetName);
      complete = false;
      continue;
    }
    // A crash before this delete leaves a patch data file whose target is
    // already new; the next run deletes it.
    deleteSayingWhy(e.patchName);
  }
  return complete;
}

bool runCommit(const UpgradeInfo& info, const std::vector<JournalEntry>& entries, bool resuming,
               const std::string& journalFile) {
  consolePut(MSG_DELETING);
  std::vector<Found> found;
  if (!readyToCommit(info, entries, resuming, &found)) {
    consolePut(MSG_INCOMPLETE);
    return false;
  }

  // From here on the journal is on the disk. A crash before this delete
  // leaves the description file beside it; the next run takes the journal.
  deleteSayingWhy(info.descriptionFileName.c_str());
  bool complete = replaceTargets(info, found);
  // Until this flush a power cut may undo renames made above; each target
  // then holds its old contents and its output is back, and the journal,
  // flushed before them, leads the next run to do those entries again. So
  // the journal must outlive a flush that failed: the run ends incomplete
  // and the next one finishes from the journal.
  if (!syncCurrentDirectory()) {
    consolePut(MSG_DIRECTORY_NOT_FLUSHED);
    sayWhy(".");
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
  deleteSayingWhy(journalFile.c_str());
  // Every rename is on the disk already: should this flush fail and a power
  // cut bring the journal back, the next run finds each of its entries done.
  syncCurrentDirectory();
  deleteSayingWhy(info.programFileName.c_str());
  consolePrintf(MSG_ENJOY, info.productName, info.newVersionLabel.text);
  return true;
}

}  // namespace

bool commitUpgrade(const UpgradeInfo& info, const std::vector<OutputSum>& sums) {
  std::vector<JournalEntry> entries;
  for (const OutputSum& s : sums) entries.push_back({static_cast<uint64_t>(s.size), s.crc32c});
  return runCommit(info, entries, false, info.journalFileName);
}

bool resumeCommit(const UpgradeInfo& info, const Journal& journal, const std::string& journalFile) {
  // A temporary journal beside a complete one is a leftover of no use.
  if (isJournalLeftover(info.journalTempFileName.c_str())) {
    deleteSayingWhy(info.journalTempFileName.c_str());
  }
  return runCommit(info, journal.entries, true, journalFile);
}
