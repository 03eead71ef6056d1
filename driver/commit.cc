#include "driver/commit.h"

bool commitUpgrade(const UpgradeInfo&) { return true; }
