/*
 * Maps whole files read-only through a FileView, which owns its mapping until it is destroyed or
 * passed to viewFile again. Both paths release it through unmap, which leaves the view empty but
 * still readable. Separately, endWhenViewBytesLost installs a process-wide SIGBUS handler that
 * ends the program with the caller's text and status.
 */
#include "platform/mapping.h"

#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/failure.h"

namespace {

const unsigned char kNoBytes[1] = {0};

const char* gLostText = "";
int gLostStatus = 1;

// Only what is safe in a signal handler: one write and _exit.
void onLostBytes(int) {
  ssize_t ignored = write(STDERR_FILENO, gLostText, strlen(gLostText));
  static_cast<void>(ignored);
  _exit(gLostStatus);
}

// Calling it twice does no harm, because mapped is null after the first call.
void unmap(FileView* view) {
  if (view->mapped != nullptr) munmap(view->mapped, static_cast<size_t>(view->size));
  view->mapped = nullptr;
  view->data = kNoBytes;
  view->size = 0;
}

}  // namespace

void endWhenViewBytesLost(const char* text, int status) {
  // Stored before the handler is installed, so that the first signal already finds them.
  gLostText = text;
  gLostStatus = status;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onLostBytes;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, nullptr);
}

FileView::FileView() : data(kNoBytes) {}

FileView::~FileView() { unmap(this); }

bool viewFile(const std::string& path, int64_t size, FileView* view, std::string* error) {
  unmap(view);
  int fd = openRegularFile(path.c_str());
  if (fd < 0) {
    *error = "cannot open " + path + " for reading: " + failureReason();
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    recordFailure(errno);
    *error = "cannot read " + path + ": " + failureReason();
  } else if (st.st_size != size) {
    *error = path + " changed while it was read";
    ok = false;
  } else if (size > 0) {
    // The mapping outlives the descriptor, so the close below leaves the view valid. An empty file
    // never gets here, since mmap rejects length 0.
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      recordFailure(errno);
      *error = "cannot map " + path + ": " + failureReason();
      ok = false;
    } else {
      view->mapped = p;
      view->data = static_cast<const unsigned char*>(p);
      view->size = size;
    }
  }
  close(fd);
  return ok;
}

