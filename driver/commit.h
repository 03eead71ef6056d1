// The commit phase: every output replaces its target with one atomic rename,
// and the patch material is deleted. A journal written first lets a later
// run finish a commit that was interrupted.
#pragma once

#include <string>

#include "description/upgrade_info.h"

// Prints "Deleting patch files.", checks that every output exists, writes
// the journal, deletes the description file, replaces each target by its
// output and deletes that entry's patch data file, flushes the directory,
// deletes the journal, then the program's file, and greets. Returns false,
// after "Upgrade incomplete." in place of the greeting, when an output is
// missing or the journal cannot be written (nothing is then changed), when
// a replacement failed ("Could not replace"; that entry's output and patch
// data file, the journal and the program's file are kept), or when the
// directory could not be flushed after the replacements (the journal and
// the program's file are kept). Deletes are not checked.
bool commitUpgrade(const UpgradeInfo& info);

// The same commit, finished from the journal `journalFile` after an
// interruption: steps already done are passed over (an output that is gone
// while its target is there was moved into place; a file already deleted is
// no failure), and the journal is not written again but deleted at the end.
bool resumeCommit(const UpgradeInfo& info, const std::string& journalFile);
