// The verification phase: every target is checked against the size and the
// fingerprint in its patch data file before anything is written.
#pragma once

#include "description/checksums.h"
#include "description/upgrade_info.h"

// Checks one target; prints its dots, the line end on success, its own
// diagnostic on failure. Reads 270 bytes of the patch data file and 256
// single bytes of the target, whatever their sizes.
bool verifyFingerprint(const char* targetName, const char* patchName,
                       const VersionLabel& oldVersionLabel);

enum class VerifyOutcome {
  Valid,
  Failed,      // some target failed its check; "\aPatch failed.\n" was printed
  AlreadyNew,  // every target is already the new release (only with checksums)
};

// Runs verifyFingerprint over the list with the phase's texts; stops at the
// first failure after printing "\aPatch failed.\n" (an ending signal caught
// by catchInterrupts stops it before the next entry, with nothing printed,
// as Failed). With checksums, a target
// that fails its size or a sample but whose SHA-256 is the new one is
// reported as already new, and the phase goes on; when every target is, it
// says so in one line.
VerifyOutcome runVerificationPhase(const UpgradeInfo& info, const ChecksumList* sums);

// The dry run: every target's fingerprint is checked and, with checksums,
// the whole target compared with its old and new SHA-256; one line for each
// target says whether it is ready, already new or damaged, and a last line
// whether the upgrade can be applied (the return value). Reads only.
bool runCheckPhase(const UpgradeInfo& info, const ChecksumList* sums);
