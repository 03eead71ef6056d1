// The bug-fix list offer and pager.
#pragma once

#include "description/upgrade_info.h"

// Asks whether to page the bug-fix list, and pages it on Enter. Silent when
// the list cannot be opened.
void offerBugFixList(const UpgradeInfo& info);

// Pages the list, 23 pieces to a page.
void showBugFixList(const UpgradeInfo& info);
