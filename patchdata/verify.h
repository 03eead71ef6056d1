// The verification phase: every target is checked against the size and the
// fingerprint in its patch data file before anything is written.
#pragma once

#include "description/upgrade_info.h"

// Checks one target; prints its dots, the line end on success, its own
// diagnostic on failure. Reads 270 bytes of the patch data file and 256
// single bytes of the target, whatever their sizes.
bool verifyFingerprint(const char* targetName, const char* patchName,
                       const VersionLabel& oldVersionLabel);

// Runs verifyFingerprint over the list with the phase's texts; stops at the
// first failure after printing "\aPatch failed.\n". An ending signal caught
// by catchInterrupts stops it before the next entry, with nothing printed.
bool runVerificationPhase(const UpgradeInfo& info);
