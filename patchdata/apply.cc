#include "patchdata/apply.h"

bool applyPatch(const char*, const char*, const char*) { return true; }

bool runPatchingPhase(const UpgradeInfo&) { return true; }
