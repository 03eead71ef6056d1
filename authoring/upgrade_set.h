// An upgrade as a whole, as it is shipped: the files of a directory or of a
// ZIP archive, each inspected by its part in the upgrade, and the set
// checked as the upgrade program and unzip will meet it (one description,
// the patch data file of every entry, the program, executable, nothing that
// would overwrite a file it changes, every archive entry at the top level).
// Prints nothing itself.
#pragma once

#include <string>

#include "authoring/report.h"

// Fills the report of a directory; its files' reports become members.
// Returns true when the upgrade and every file of it are intact.
bool inspectUpgradeDirectory(const std::string& path, FileReport* report);

// Fills the report of a ZIP archive, unpacking its files into a temporary
// directory that is removed again (Ctrl-C, SIGTERM or SIGHUP remove it
// too, and then end the run by that signal). Returns true when intact.
bool inspectUpgradeArchive(const std::string& path, FileReport* report);
