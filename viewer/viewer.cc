#include "viewer/viewer.h"

void offerBugFixList(const UpgradeInfo&) {}

void showBugFixList(const UpgradeInfo&) {}
