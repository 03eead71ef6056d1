#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

namespace {

bool endsWithIgnoringCase(const char* name, const char* suffix) {
  size_t n = strlen(name);
  size_t k = strlen(suffix);
  return n > k && strcasecmp(name + n - k, suffix) == 0;
}

}  // namespace

bool lookupName(const char* name, std::string* onDisk) {
  struct stat st;
  if (name[0] == '\0') return false;
  if (lstat(name, &st) == 0) {
    *onDisk = name;
    return true;
  }
  DIR* dir = opendir(".");
  if (dir == nullptr) return false;
  int matches = 0;
  std::string found;
  while (struct dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name) == 0) {
      ++matches;
      found = e->d_name;
    }
  }
  closedir(dir);
  if (matches != 1) return false;
  *onDisk = found;
  return true;
}

std::vector<std::string> findFilesWithSuffix(const char* suffix) {
  std::vector<std::string> names;
  DIR* dir = opendir(".");
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (!endsWithIgnoringCase(e->d_name, suffix)) continue;
    struct stat st;
    if (stat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool canOpenForReading(const char* name) {
  std::string path;
  if (!lookupName(name, &path)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

bool deleteFile(const char* name) {
  std::string path;
  if (!lookupName(name, &path)) return false;
  return unlink(path.c_str()) == 0;
}

bool renameOver(const char* from, const char* to) {
  std::string source;
  if (!lookupName(from, &source)) return false;
  std::string dest;
  if (!lookupName(to, &dest)) dest = to;
  return rename(source.c_str(), dest.c_str()) == 0;
}

bool syncCurrentDirectory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool freeSpace(uint64_t* bytes) {
  struct statvfs vfs;
  if (statvfs(".", &vfs) != 0) return false;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}
