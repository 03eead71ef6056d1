// Files and directories by path, as the authoring tool sees a release and
// its output: listing, kinds, new directories, renames, permission bits,
// removal of a tree and one flush of a whole file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Flushes everything written to the file system that holds `path` to the
// disk, at once: one wait for many files. False on failure.
bool syncFileSystemOf(const std::string& path);
