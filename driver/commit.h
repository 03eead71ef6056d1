// The commit phase: every output replaces its target with one atomic rename,
// and the patch material is deleted.
#pragma once

#include "description/upgrade_info.h"

// Prints "Deleting patch files.", deletes the description file, replaces
// each target by its output and deletes that entry's patch data file, flushes
// the directory, then deletes the program's file and greets. A replacement
// that fails is reported ("Could not replace"), keeps that entry's output and
// patch data file and the program's file, and ends the phase with "Upgrade
// incomplete." instead of the greeting; the function then returns false.
// Deletes are not checked.
bool commitUpgrade(const UpgradeInfo& info);
