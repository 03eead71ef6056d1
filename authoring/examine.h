// `mkupgrade inspect`: what a description file or a patch data file holds,
// field by field with offsets, and for a damaged file what is wrong and at
// which offset; for an upgrade program, the system and architecture it is
// for and whether it is static. Reads each file as a stream; prints nothing
// itself.
#pragma once

#include <string>

#include "authoring/report.h"

// Fills one file's report. Returns true when the file is intact (it loads,
// or every field is complete), false when it is damaged or unreadable.
bool inspectFile(const std::string& path, FileReport* report);
