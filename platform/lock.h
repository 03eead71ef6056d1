// One upgrade at a time in a directory: an advisory lock on the current
// directory itself, held until the process ends. The kernel drops it when
// the process dies, so a killed run never leaves a stale lock, and no file
// is created for it.
#pragma once

enum class DirectoryLock {
  Taken,    // this process holds the lock until it ends
  Busy,     // another process holds it
  Unsupported,  // the directory or its file system cannot be locked
};

// Takes the exclusive lock on the current directory without waiting.
// Prints nothing.
DirectoryLock lockCurrentDirectory();
