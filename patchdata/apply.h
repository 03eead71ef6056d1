// The patching phase: every entry's new file is written under its output
// name from the target and the patch data file.
#pragma once

#include <cstddef>

#include "description/upgrade_info.h"

// The size of each of the three stream buffers, picked by bench/patch_bench.
constexpr size_t kPatchBufferSize = 128 * 1024;

// Builds one output file; prints its dots, the line end on success, its own
// diagnostic on failure. The output is flushed to the disk before success.
bool applyPatch(const char* targetName, const char* outputName, const char* patchName);

// applyPatch with buffers of another size, for the benchmark that picks it.
bool applyPatchBuffered(const char* targetName, const char* outputName, const char* patchName,
                        size_t bufferSize);

// Runs applyPatch over the list with the phase's texts; on a failure prints
// the failure texts, deletes that entry's output and stops.
bool runPatchingPhase(const UpgradeInfo& info);
