#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoringCase(const char* name, const char* suffix) {
  size_t n = strlen(name);
  size_t k = strlen(suffix);
  return n > k && sameNameIgnoringCase(name + n - k, suffix);
}

}  // namespace

bool sameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (foldAscii(*a) != foldAscii(*b)) return false;
  }
  return *a == *b;
}

std::string foldNameCase(const char* name) {
  std::string folded(name);
  for (char& c : folded) c = foldAscii(c);
  return folded;
}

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
    if (sameNameIgnoringCase(e->d_name, name)) {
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

namespace {

// The file `name` names (looked up the DOS way), open for reading; -1 when
// there is none or it is no regular file. A FIFO or device must neither block
// the open nor become the controlling terminal.
int openRegularFile(const char* name) {
  std::string path;
  if (!lookupName(name, &path)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool canOpenForReading(const char* name) {
  int fd = openRegularFile(name);
  if (fd < 0) return false;
  close(fd);
  return true;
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

bool isRegularFile(const char* name) {
  std::string path;
  struct stat st;
  return lookupName(name, &path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readWholeFile(const char* name, size_t maxBytes, std::string* bytes) {
  bytes->clear();
  int fd = openRegularFile(name);
  if (fd < 0) return false;
  bool ok = true;
  char chunk[8192];
  while (ok && bytes->size() <= maxBytes) {
    size_t want = maxBytes + 1 - bytes->size();
    ssize_t got = ::read(fd, chunk, want < sizeof chunk ? want : sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

bool writeFileDurably(const char* tempName, const char* finalName, const std::string& bytes) {
  struct stat st;
  if (lstat(tempName, &st) == 0 && !S_ISDIR(st.st_mode)) unlink(tempName);
  int fd = open(tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return false;
  const char* data = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  while (ok && left > 0) {
    ssize_t done = ::write(fd, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      ok = false;
    } else {
      data += done;
      left -= static_cast<size_t>(done);
    }
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tempName, finalName) == 0;
  if (!ok) {
    unlink(tempName);
    return false;
  }
  if (!syncCurrentDirectory()) {
    unlink(finalName);
    return false;
  }
  return true;
}

bool freeSpace(uint64_t* bytes) {
  struct statvfs vfs;
  if (statvfs(".", &vfs) != 0) return false;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}
