#include "patchdata/verify.h"

bool verifyFingerprint(const char*, const char*, const VersionLabel&) { return true; }

bool runVerificationPhase(const UpgradeInfo&) { return true; }
