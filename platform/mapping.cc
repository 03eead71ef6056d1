#include "platform/mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/failure.h"

namespace {

const unsigned char kNoBytes[1] = {0};

void unmap(FileView* view) {
  if (view->mapped != nullptr) munmap(view->mapped, static_cast<size_t>(view->size));
  view->mapped = nullptr;
  view->data = kNoBytes;
  view->size = 0;
}

}  // namespace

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

