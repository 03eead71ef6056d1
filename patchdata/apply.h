// The patching phase: every entry's new file is written under its output
// name from the target and the patch data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "description/checksums.h"
#include "description/upgrade_info.h"

struct HashPipeline;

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

enum class PatchResult {
  Written,
  Failed,  // the new file could not be built, or it does not match its checksum
  NotOld,  // the target does not match its old checksum
};

// The proof of one entry: a pipeline with two lanes (target, output) and
// the checksums that the target and the output must have.
struct PatchProof {
  HashPipeline* pipeline;
  const EntryChecksums* sums;
  const VersionLabel* oldVersionLabel;
  const VersionLabel* newVersionLabel;
};

// applyPatchBuffered, and with a proof (not null) also the target's and the
// output's SHA-256 as they are read and written, on the pipeline's threads:
// once the output is complete, a target that does not match its old
// checksum gets the verification's "is either not ... or damaged" text (or,
// when it matches the new checksum, "already at"), and an output that does
// not match its new checksum a text of its own.
PatchResult applyPatchProved(const char* targetName, const char* outputName,
                             const char* patchName, size_t bufferSize, OutputSum* sum,
                             const PatchProof* proof);

// Runs applyPatch over the list with the phase's texts, proving each entry
// with its checksums when there are some; *sums gets one sum per entry, in
// list order. On a failure prints the failure texts, deletes that entry's
// output (its exact name) and stops. An ending signal caught by
// catchInterrupts stops it too, with the output being written deleted and
// nothing printed: the caller tells the user.
PatchResult runPatchingPhase(const UpgradeInfo& info, std::vector<OutputSum>* sums,
                             const ChecksumList* checksums = nullptr);
