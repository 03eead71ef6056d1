/*
 * Lists, creates and removes directory entries by exact path, and holds the process's locale and
 * signal steps. Failures come back as false, often with a text that lastSystemError makes from
 * errno, so it is taken before any other call can change errno. A new file goes from createNewFile
 * through the WriteStream it fills to closeNewFile, which flushes what is still buffered. Signals
 * are only noted by the handler in gInterrupt; callers poll interruptSignal and can end the
 * process with endBySignal. Text decoding follows the character set that initLocale takes from the
 * environment.
 */
#include "platform/dirtree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr size_t kIconvChunk = 4096;
constexpr uint32_t kPermissionBits = 07777;
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the signal handler, hence the type: a volatile sig_atomic_t may be stored from a
// handler.
volatile sig_atomic_t gInterrupt = 0;

void recordInterrupt(int sig) {
  // The first signal wins: a SIGTERM after a SIGINT leaves SIGINT recorded.
  if (gInterrupt == 0) gInterrupt = sig;
}

PathKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return PathKind::Regular;
  if (S_ISDIR(mode)) return PathKind::Directory;
  if (S_ISLNK(mode)) return PathKind::Symlink;
  return PathKind::Other;
}

}  // namespace

// Entries are described by lstat, so links are reported as links. On a failure part way, items
// keeps the entries read so far, sorted.
bool listDirectory(const std::string& path, std::vector<DirItem>* items, std::string* error) {
  items->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    *error = lastSystemError();
    return false;
  }
  bool ok = true;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be 0 before each call that counts.
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    DirItem item;
    item.name = e->d_name;
    std::string full = path + "/" + item.name;
    struct stat st;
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
      // readlink adds no NUL, so the length comes from its count.
      item.linkTarget.assign(target, static_cast<size_t>(n));
    }
    items->push_back(item);
    // The calls above may have left errno set, which would make a normal end look like an error.
    errno = 0;
  }
  if (ok && errno != 0) {
    *error = lastSystemError();
    ok = false;
  }
  closedir(dir);
  // readdir gives no fixed order; sorting by byte value makes the listing the same on any file
  // system and in any locale.
  std::sort(items->begin(), items->end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return ok;
}

PathKind pathKind(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  // Any failure counts as Missing, so a dangling link is Missing when followed and Symlink when
  // not.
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
  // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy.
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

// Removes what it can and reports nothing. A link is unlinked itself, never entered, so its
// target's contents stay.
void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  if (DIR* d = opendir(path.c_str())) {
    // The names are gathered and the directory closed before recursing, so a deep tree holds one
    // directory open at a time and no entry is removed during the reading.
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
  return chmod(path.c_str(), static_cast<mode_t>(mode & kPermissionBits)) == 0;
}

bool createNewFile(WriteStream* s, const std::string& path, uint32_t mode,
                   unsigned char* buf, size_t cap, std::string* error) {
  *s = WriteStream();
  // O_EXCL refuses an existing path, links included. The file starts private to its owner and gets
  // its real mode from fchmod, which the umask does not reduce.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                S_IRUSR | S_IWUSR);
  if (fd < 0) {
    *error = lastSystemError();
    return false;
  }
  if (fchmod(fd, static_cast<mode_t>(mode & kPermissionBits)) != 0) {
    *error = lastSystemError();
    close(fd);
    unlink(path.c_str());
    return false;
  }
  s->fd = fd;
  s->buf = buf;
  s->cap = cap;
  return true;
}

// The descriptor is closed even when the flush fails, and set to -1 so that a second call returns
// false instead of closing another file's descriptor.
bool closeNewFile(WriteStream* s) {
  if (s->fd < 0) return false;
  bool ok = flushWrite(s);
  if (close(s->fd) != 0) ok = false;
  s->fd = -1;
  return ok;
}

bool syncFileSystemOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = syncfs(fd) == 0;
  close(fd);
  return ok;
}

std::string lastSystemError() { return strerror(errno); }

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string ownExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

void initLocale() { setlocale(LC_ALL, ""); }

bool localeIsUtf8() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
}

bool decodeLocaleText(const std::string& bytes, std::vector<uint32_t>* codePoints,
                      size_t* badOffset) {
  codePoints->clear();
  // The byte order is named, so iconv writes no byte order mark and the bytes can be put together
  // the same way on any machine.
  iconv_t cd = iconv_open("UTF-32LE", nl_langinfo(CODESET));
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *badOffset = 0;
    return false;
  }
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  bool ok = true;
  // Each pass yields at most 4096 / 4 = 1024 code points. A full output buffer (E2BIG) just means
  // another pass, as iconv has advanced in and inLeft past what it converted.
  while (inLeft > 0) {
    char out[kIconvChunk];
    char* outPtr = out;
    size_t outLeft = sizeof out;
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    size_t produced = sizeof out - outLeft;
    for (size_t i = 0; i + 4 <= produced; i += 4) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(out + i);
      codePoints->push_back(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 |
                            static_cast<uint32_t>(p[3]) << 24);
    }
    // iconv leaves in at the sequence it could not convert: in UTF-8, the bytes 61 62 FF give
    // offset 2. A sequence cut off at the end stops here too, and the code points before it stay
    // in the vector.
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      *badOffset = static_cast<size_t>(in - bytes.data());
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

void catchInterrupts() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // With no SA_RESTART in the flags, a blocking call that a signal interrupts can return EINTR.
  sa.sa_handler = recordInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaughtSignals) sigaction(sig, &sa, nullptr);
}

int interruptSignal() { return gInterrupt; }

// With the default action back, raise normally ends the process by the signal itself, so the
// parent sees the true cause. The _exit is for a signal that did not end it: SIGINT, 2, gives
// status 130.
void endBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}
