// Read-only views of whole files, for code that reads them out of order.
// A view's bytes are the page cache's, not the program's own memory: the
// system can drop them and read them again. A file that shrinks while it is
// viewed ends the program when its lost bytes are read (by SIGBUS, or as
// endWhenViewBytesLost says), so views are for the publisher's release
// files, which nothing else writes.
#pragma once

#include <cstdint>
#include <string>

struct FileView {
  const unsigned char* data;  // never null, also for an empty file
  int64_t size = 0;
  void* mapped = nullptr;  // what munmap takes back, or null for an empty file
  FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView();
};

// From this call on, a view whose bytes were lost (its file shrank) ends the
// program with `status` after `text` on standard error, where it would end
// by SIGBUS. `text` must outlive the program.
void endWhenViewBytesLost(const char* text, int status);

// Maps a regular file of exactly `size` bytes. False with *error set (the
// system's reason, or that the size is not the one measured).
bool viewFile(const std::string& path, int64_t size, FileView* view, std::string* error);

