#include "driver/commit.h"

#include "driver/messages.h"
#include "platform/console.h"
#include "platform/files.h"

// What a crash leaves, step by step. Before the phase every target is
// unchanged and every output is complete and flushed to the disk beside it
// (the patching phase syncs each one), so every state below holds each
// target's complete old or complete new contents: a rename over a name is
// atomic, and the target's name is never without a file.
bool commitUpgrade(const UpgradeInfo& info) {
  consolePut(MSG_DELETING);

  // A crash after this delete leaves the targets old and the outputs
  // complete, but no description file to run the upgrade again from.
  deleteFile(info.descriptionFileName.c_str());

  bool complete = true;
  for (const FileEntry& e : info.entries) {
    // A crash before this rename leaves the target old and its output
    // complete; after it, the target new and the output's name gone.
    if (!renameOver(e.outputName, e.targetName)) {
      // The old file stays in place, and the output and patch data stay
      // beside it, so nothing needed to finish this entry is lost.
      consolePrintf(MSG_COULD_NOT_REPLACE, e.targetName, e.outputName);
      complete = false;
      continue;
    }
    // A crash before this delete leaves a patch data file whose target is
    // already new; it is of no further use and harms nothing.
    deleteFile(e.patchName);
  }
  // Until this flush a power cut may lose renames made above; each target
  // then still holds its old contents, since the rename is all or nothing.
  syncCurrentDirectory();

  if (!complete) {
    // The program's file stays: the user needs it to run the upgrade again
    // once the cause is removed.
    consolePut(MSG_INCOMPLETE);
    return false;
  }
  deleteFile(info.programFileName.c_str());
  consolePrintf(MSG_ENJOY, info.productName, info.newVersionLabel.text);
  return true;
}
