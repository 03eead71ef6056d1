/*
 * Wraps POSIX calls on paths so that failures come back as a return value, often with the system's
 * wording, instead of errno. listDirectory and pathKind share kindOf, which turns a file mode into
 * a kind. Nothing is kept between calls. The error text has to be taken right after the failing
 * call, because a later call may change errno.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/descriptor.h"
#include "platform/process.h"

namespace {

PathKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::Regular;
  if (S_ISDIR(mode)) return PathKind::Directory;
  if (S_ISLNK(mode)) return PathKind::Symlink;
  return PathKind::Other;
}

}  // namespace

bool listDirectory(const std::string& path, std::vector<DirItem>* items, std::string* error) {
  items->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    *error = lastSystemError();
    return false;
  }
  bool ok = true;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call.
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    DirItem item;
    item.name = e->d_name;
    std::string full = path + "/" + item.name;
    struct stat st;
    // An entry removed since readdir returned it fails the whole listing; the items gathered
    // before it stay in the list.
    if (lstat(full.c_str(), &st) != 0) {
      *error = item.name + ": " + lastSystemError();
      ok = false;
      break;
    }
    item.kind = kindOf(st.st_mode);
    item.size = static_cast<int64_t>(st.st_size);
    item.mode = st.st_mode & kPermissionBits;
    item.type = st.st_mode & S_IFMT;
    item.device = static_cast<uint64_t>(st.st_rdev);
    if (item.kind == PathKind::Symlink) {
      char target[PATH_MAX];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      if (n < 0) {
        *error = item.name + ": " + lastSystemError();
        ok = false;
        break;
      }
      // readlink adds no terminating zero, so the length has to come from its result.
      item.linkTarget.assign(target, static_cast<size_t>(n));
    }
    items->push_back(item);
    // The calls above may change errno even when they succeed, which would look like a read error
    // at the end.
    errno = 0;
  }
  if (ok && errno != 0) {
    *error = lastSystemError();
    ok = false;
  }
  closedir(dir);
  std::sort(items->begin(), items->end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return ok;
}

PathKind pathKind(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  // Any failure counts as Missing, also a dangling link when follow is set.
  if (rc != 0) return PathKind::Missing;
  return kindOf(st.st_mode);
}

bool canonicalPath(const std::string& path, std::string* out) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *out = resolved;
  free(resolved);
  return true;
}

bool makeTempDirectory(const std::string& parent, const char* prefix, std::string* path,
                       std::string* error) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable copy with a
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    *error = lastSystemError();
    return false;
  }
  *path = buf.data();
  return true;
}

bool makeDirectory(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0777) != 0) {
    *error = lastSystemError();
    return false;
  }
  return true;
}

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  if (DIR* d = opendir(path.c_str())) {
    // The names are collected and the stream closed before anything is removed, so that removals
    // do not disturb the reading and a deep tree does not hold one descriptor per level.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& n : names) removeTree(path + "/" + n);
  }
  rmdir(path.c_str());
}

bool renamePath(const std::string& from, const std::string& to, std::string* error) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    *error = lastSystemError();
    return false;
  }
  return true;
}

bool setMode(const std::string& path, uint32_t mode) {
  // The mask drops the file type bits, so a full st_mode such as 0100644 sets 0644.
  return chmod(path.c_str(), static_cast<mode_t>(mode & kPermissionBits)) == 0;
}

bool syncFileSystemOf(const std::string& path) {
  int fd = openDirectory(path.c_str());
  if (fd < 0) return false;
  bool ok = syncfs(fd) == 0;
  close(fd);
  return ok;
}
