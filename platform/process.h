// The running process: the wording of its last failed system call, whether
// its standard error is a terminal, and the path of its program.
#pragma once

#include <string>

// The reason for the last failed system call, as the system words it.
std::string lastSystemError();

// True when standard error is a terminal.
bool stderrIsTerminal();

// The path of the running program, or "" when it cannot be found.
std::string ownExecutablePath();
