// The commit phase: every output replaces its target with one atomic rename,
// and the patch material is deleted. A journal written first lets a later
// run finish a commit that was interrupted, proving each step it takes.
#pragma once

#include <string>
#include <vector>

#include "description/upgrade_info.h"
#include "journal/journal.h"
#include "patchdata/apply.h"

// Prints "Deleting patch files.", checks that every output exists (under
// its exact name), writes the journal with each output's sum, deletes the
// description file, replaces each target by its output and deletes that
// entry's patch data file, flushes the directory, deletes the journal, then
// the program's file, and greets. Returns false, after "Upgrade incomplete."
// in place of the greeting, when an output is missing or the journal cannot
// be written (nothing is then changed), when a replacement failed ("Could
// not replace"; that entry's output and patch data file, the journal and
// the program's file are kept), or when the directory could not be flushed
// after the replacements (the journal and the program's file are kept).
// Deletes are not checked.
bool commitUpgrade(const UpgradeInfo& info, const std::vector<OutputSum>& sums);

// The same commit, finished from the journal `journalFile` after an
// interruption. Before any change each entry is proved from the files: done
// when its target holds exactly the new contents the journal records,
// to be moved when its output (exact name) does; any other entry is
// reported by name and the run returns false, after "Upgrade incomplete.",
// with nothing changed and the journal kept. The journal is not written
// again but deleted at the end.
bool resumeCommit(const UpgradeInfo& info, const Journal& journal, const std::string& journalFile);
