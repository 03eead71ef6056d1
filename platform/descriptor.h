// File descriptor steps that several platform/ sources share; nothing
// outside platform/ includes this. Every call retries after a signal.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The permission bits of a mode, set-ID and sticky bits included.
constexpr mode_t kPermissionBits = 07777;

// The file a name (looked up the DOS way) names, open for reading; -1 when
// there is none or it is no regular file (the reason recorded). A FIFO or device neither blocks
// the open nor becomes the controlling terminal.
int openRegularFile(const char* name);

// Creates a new file for writing with the permission bits `mode`: -1 when
// the path exists (a link included, which is never followed).
int createExclusive(const char* path, mode_t mode);

// Removes an existing file or link of exactly this name; a directory stays.
// 0 when nothing is left in the way, else why (EISDIR for a directory).
int removeIfNotDirectory(const char* path);

// Opens a directory for a flush of its entries or its file system; -1 on
// failure.
int openDirectory(const char* path);

// read(2) that retries after a signal: the count read, 0 at the end, -1 on
// an error (recorded for failureReason).
ssize_t readRetrying(int fd, void* dst, size_t n);

// Writes all n bytes; false on an error or a write that takes nothing.
bool writeAll(int fd, const void* src, size_t n);
