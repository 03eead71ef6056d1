// The patching phase: every entry's new file is written under its output
// name from the target and the patch data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "description/upgrade_info.h"

// The size of each of the three stream buffers, picked by bench/patch_bench.
constexpr size_t kPatchBufferSize = 128 * 1024;

// What an output file holds, summed while it was written: its size and the
// CRC-32C of its bytes.
struct OutputSum {
  int64_t size = 0;
  uint32_t crc32c = 0;
};

// Builds one output file, under exactly the name given; prints its dots,
// the line end on success, its own diagnostic on failure. The output is
// flushed to the disk before success, and *sum (when given) then holds its
// size and checksum.
bool applyPatch(const char* targetName, const char* outputName, const char* patchName,
                OutputSum* sum = nullptr);

// applyPatch with buffers of another size, for the benchmark that picks it.
bool applyPatchBuffered(const char* targetName, const char* outputName, const char* patchName,
                        size_t bufferSize, OutputSum* sum = nullptr);

// Runs applyPatch over the list with the phase's texts; *sums gets one sum
// per entry, in list order. On a failure prints the failure texts, deletes
// that entry's output (its exact name) and stops. An ending signal caught
// by catchInterrupts stops it too, with the output being written deleted
// and nothing printed: the caller tells the user.
bool runPatchingPhase(const UpgradeInfo& info, std::vector<OutputSum>* sums);
