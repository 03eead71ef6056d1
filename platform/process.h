// The running process: the wording of its last failed system call, whether
// its standard error is a terminal, the path of its program, its process
// id and machine; and whether another process has ended.
#pragma once

#include <string>

// The reason for the last failed system call, as the system words it.
std::string lastSystemError();

// True when standard error is a terminal.
bool stderrIsTerminal();

// The path of the running program, or "" when it cannot be found.
std::string ownExecutablePath();

int ownProcessId();

// The machine's host name, or "" when it has none.
std::string ownHostName();

// True only when no process of this id exists on this machine (any longer).
bool processHasEnded(int pid);

// The directory for the process's temporary files: $TMPDIR when it is set,
// otherwise /tmp.
std::string temporaryFilesDirectory();
