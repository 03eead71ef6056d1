// The patching phase: every entry's new file is written under its output
// name from the target and the patch data file.
#pragma once

#include "description/upgrade_info.h"

// Builds one output file; prints its dots, the line end on success, its own
// diagnostic on failure. The output is flushed to the disk before success.
bool applyPatch(const char* targetName, const char* outputName, const char* patchName);

// Runs applyPatch over the list with the phase's texts; on a failure prints
// the failure texts, deletes that entry's output and stops.
bool runPatchingPhase(const UpgradeInfo& info);
