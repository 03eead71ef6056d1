// The commit phase: every output replaces its target with one atomic rename,
// and the patch material is deleted.
#pragma once

#include "description/upgrade_info.h"

// Replaces the targets and deletes the patch material, then greets. Returns
// false when a replacement failed (after printing that failure's texts).
bool commitUpgrade(const UpgradeInfo& info);
