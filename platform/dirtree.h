// Directories, paths and the process's surroundings as the authoring tool
// needs them: listing a release, temporary output directories, new files
// with exact permission bits, the terminal test and the locale's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream.h"

enum class PathKind { Missing, Regular, Directory, Symlink, Other };

struct DirItem {
  std::string name;
  PathKind kind = PathKind::Missing;  // from lstat: a link is a Symlink
  int64_t size = 0;                   // bytes, for a regular file
  uint32_t mode = 0;                  // the permission bits (07777)
  uint32_t type = 0;                  // the file type bits, for special files
  uint64_t device = 0;                // st_rdev, for device files
  std::string linkTarget;             // for a symbolic link
};

// The entries of a directory but "." and "..", sorted by name in byte order.
// False with *error set (the system's reason) when it cannot be read.
bool listDirectory(const std::string& path, std::vector<DirItem>* items, std::string* error);

// What a path is; a symbolic link is followed when `follow` is set.
PathKind pathKind(const std::string& path, bool follow);

// The absolute path with every link resolved; false when it does not exist.
bool canonicalPath(const std::string& path, std::string* out);

// Makes a new directory (mode 0700) named parent/prefixXXXXXX. False with
// *error set when it cannot.
bool makeTempDirectory(const std::string& parent, const char* prefix, std::string* path,
                       std::string* error);

// Makes a directory with mode 0777 less the umask. False with *error set.
bool makeDirectory(const std::string& path, std::string* error);

// Removes a path and, for a directory, everything below it; links are
// removed, never followed.
void removeTree(const std::string& path);

// Renames in one step (both on one file system). False with *error set.
bool renamePath(const std::string& from, const std::string& to, std::string* error);

// Sets the permission bits of a path exactly (no umask). False on failure.
bool setMode(const std::string& path, uint32_t mode);

// Creates a new file for writing through buf; fails when the path exists.
// The file gets exactly the permission bits `mode`. False with *error set.
bool createNewFile(WriteStream* s, const std::string& path, uint32_t mode,
                   unsigned char* buf, size_t cap, std::string* error);

// Flushes and closes a file made by createNewFile, without waiting for the
// disk (see syncFileSystemOf). False when a write or the close failed; the
// file is closed in every case.
bool closeNewFile(WriteStream* s);

// Flushes everything written to the file system that holds `path` to the
// disk, at once: one wait for many files. False on failure.
bool syncFileSystemOf(const std::string& path);

// The reason for the last failed system call, as the system words it.
std::string lastSystemError();

// True when standard error is a terminal.
bool stderrIsTerminal();

// The path of the running program, or "" when it cannot be found.
std::string ownExecutablePath();

// Sets the locale from the environment (LC_ALL, LC_CTYPE, LANG).
void initLocale();

// Decodes text in the locale's character set into code points. False with
// *badOffset set to the byte offset of the first byte that is not a
// character of that set.
bool decodeLocaleText(const std::string& bytes, std::vector<uint32_t>* codePoints,
                      size_t* badOffset);

// True when the locale's character set is UTF-8.
bool localeIsUtf8();

// From now on SIGINT, SIGTERM and SIGHUP only record that they came, so
// that a long run can clean up before it ends; interruptSignal() names the
// first one (0 while none came).
void catchInterrupts();
int interruptSignal();
// Ends the process by the signal, with its default action.
void endBySignal(int signal);
