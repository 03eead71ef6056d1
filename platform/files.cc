/*
 * Finds, lists, reads, replaces and deletes files of the current directory. Lookups that may
 * differ in case go through lookupName, which tries the exact name first and only then has
 * countMatches search the directory, or the sorted gIndex once keepNameIndex has been called. That
 * index is shared by the whole process and is not read again once built, so the working directory
 * must stay the same from then on. Durable writes order their flushes and the rename so that the
 * final name appears only over finished data.
 */
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "platform/descriptor.h"
#include "platform/failure.h"

namespace {

constexpr size_t kReadChunk = 8192;
constexpr char kSeveralMatches[] = "more than one file has this name when letter case is ignored";
constexpr uint64_t kStatBlockSize = 512;  // the unit of st_blocks
constexpr mode_t kDurableFileMode = 0644;

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool endsWithIgnoringCase(const char* name, const char* suffix) {
  size_t n = strlen(name);
  size_t k = strlen(suffix);
  return n > k && sameNameIgnoringCase(name + n - k, suffix);
}

}  // namespace

namespace {

// Orders names by the same ASCII folding that decides equality, so that all case variants of a
// name lie side by side and equal_range finds them as one run. Bytes compare as unsigned, which
// puts those above 127 after the ASCII ones.
bool foldedLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) {
                                        return static_cast<unsigned char>(foldAscii(x)) <
                                               static_cast<unsigned char>(foldAscii(y));
                                      });
}

// The directory's names as read once, sorted by their folded form, while
// a run keeps them (keepNameIndex). Without it every lookup that misses
// the exact name reads the whole directory, and a phase over thousands of
// entries whose names are gone or differ in case takes quadratic time.
struct NameIndex {
  // Asking for the index and having it are separate states: a failed read leaves built false, and
  // the next lookup that needs the index tries again.
  bool kept = false;
  bool built = false;
  std::vector<std::string> names;
};

NameIndex gIndex;

bool buildIndex() {
  gIndex.names.clear();
  DIR* dir = opendir(".");
  if (dir == nullptr) return false;
  while (struct dirent* e = readdir(dir)) gIndex.names.push_back(e->d_name);
  closedir(dir);
  std::sort(gIndex.names.begin(), gIndex.names.end(), foldedLess);
  gIndex.built = true;
  return true;
}

// The case-insensitive matches of name, counted up to two (-1 when the
// directory cannot be read, errno saying why); *found is the last one seen.
int countMatches(const char* name, std::string* found) {
  int matches = 0;
  if (gIndex.kept) {
    if (!gIndex.built && !buildIndex()) return -1;
    std::string key(name);
    auto range = std::equal_range(gIndex.names.begin(), gIndex.names.end(), key, foldedLess);
    // Two live matches already make the name ambiguous, so the scan stops there. With "A.TXT"
    // deleted and "a.txt" present, the count is 1 and "a.txt" is found.
    for (auto it = range.first; it != range.second && matches < 2; ++it) {
      // A name removed since the directory was read is passed over.
      struct stat st;
      if (lstat(it->c_str(), &st) != 0) continue;
      ++matches;
      *found = *it;
    }
    return matches;
  }
  DIR* dir = opendir(".");
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir)) {
    if (sameNameIgnoringCase(e->d_name, name)) {
      ++matches;
      *found = e->d_name;
    }
  }
  closedir(dir);
  return matches;
}

}  // namespace

void keepNameIndex() { gIndex.kept = true; }

bool lookupName(const char* name, std::string* onDisk) {
  struct stat st;
  if (name[0] == '\0') {
    recordFailure(ENOENT);
    return false;
  }
  // lstat does not follow links, so a symbolic link whose target is missing still counts as an
  // existing name.
  if (lstat(name, &st) == 0) {
    *onDisk = name;
    return true;
  }
  // Saved at once, because the directory search makes calls of its own that may change errno.
  int missing = errno;
  std::string found;
  int matches = countMatches(name, &found);
  if (matches < 0) {
    recordFailure(errno);
    return false;
  }
  if (matches > 1) recordFailureText(kSeveralMatches);
  if (matches == 0) recordFailure(missing);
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
    // stat follows links, so a link to a regular file is listed, while a dangling link or one to a
    // directory is passed over.
    if (stat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool canOpenForReading(const char* name) {
  int fd = openRegularFile(name);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool deleteFile(const char* name) {
  std::string path;
  if (!lookupName(name, &path)) return false;
  if (unlink(path.c_str()) == 0) return true;
  recordFailure(errno);
  return false;
}

bool deleteFileExactly(const char* name) {
  if (name[0] == '\0') return false;
  if (unlink(name) == 0) return true;
  recordFailure(errno);
  return false;
}

bool renameOver(const char* from, const char* to) {
  std::string dest;
  // No match and several matches both fall back to the name as given. The failed lookup leaves its
  // reason recorded even when the rename succeeds, so that reason means something only after a
  // false result.
  if (!lookupName(to, &dest)) dest = to;
  if (rename(from, dest.c_str()) == 0) return true;
  recordFailure(errno);
  return false;
}

bool syncCurrentDirectory() {
  int fd = openDirectory(".");
  bool ok = fd >= 0 && fsync(fd) == 0;
  // Recorded before close, which could overwrite errno.
  if (!ok) recordFailure(errno);
  if (fd >= 0) close(fd);
  return ok;
}

bool isRegularFile(const char* name) {
  std::string path;
  struct stat st;
  return lookupName(name, &path) && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isRegularFileExactly(const char* name) {
  struct stat st;
  return name[0] != '\0' && lstat(name, &st) == 0 && S_ISREG(st.st_mode);
}

bool readWholeFile(const char* name, size_t maxBytes, std::string* bytes) {
  bytes->clear();
  int fd = openRegularFile(name);
  if (fd < 0) return false;
  bool ok = true;
  char chunk[kReadChunk];
  // The one byte beyond the limit shows that a file is too large. With maxBytes 10000, the reads
  // may take 8192 and then 1809 bytes, and the loop ends at 10001.
  while (ok && bytes->size() <= maxBytes) {
    size_t want = maxBytes + 1 - bytes->size();
    ssize_t got = readRetrying(fd, chunk, want < sizeof chunk ? want : sizeof chunk);
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

bool writeFileDurably(const char* tempName, const char* finalName, const std::string& bytes) {
  removeIfNotDirectory(tempName);
  int fd = createExclusive(tempName, kDurableFileMode);
  if (fd < 0) {
    recordFailure(errno);
    return false;
  }
  errno = ENOSPC;  // what a write that takes nothing means
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  // The data must be on the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  ok = ok && fsync(fd) == 0;
  if (!ok) recordFailure(errno);
  // A close failure is recorded only when nothing failed earlier, so the first reason is kept.
  if (close(fd) != 0 && ok) {
    recordFailure(errno);
    ok = false;
  }
  if (ok && rename(tempName, finalName) != 0) {
    recordFailure(errno);
    ok = false;
  }
  if (!ok) {
    unlink(tempName);
    return false;
  }
  // Without a flushed directory the new name might not outlast a crash, so it is taken back and
  // the caller sees a failure. A file that held finalName before has already been replaced by
  // then.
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

uint64_t spaceFreedByDeleting(const char* name) {
  struct stat st;
  // With a second hard link the blocks stay in use after the delete, hence 0. Otherwise allocated
  // blocks count, not the length: 8 blocks give 4096 bytes even for a file of 10 bytes.
  if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  return static_cast<uint64_t>(st.st_blocks) * kStatBlockSize;
}
