// Loop-mounted images of file systems that share blocks between files
// (XFS with reflink, btrfs), for the tests that run the program on them.
// Making one needs root and the file system's mkfs; mountOrSkip says why not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

struct FileSystem {
  const char* name;
  std::vector<std::string> mkfs;  // the image's path goes last
  int64_t imageBytes;              // the smallest each mkfs takes, about
};

extern const FileSystem kXfs;
extern const FileSystem kBtrfs;

// A sparse image file in a temporary directory, made and mounted; unmounted
// and removed with the record.
class LoopImage {
 public:
  explicit LoopImage(const FileSystem& fs);
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool ready() const { return mounted_; }
  const std::string& whyNot() const { return why_; }
  const std::string& path() const { return mount_; }
  std::string at(const std::string& name) const { return mount_ + "/" + name; }
  int64_t freeBytes() const;

 private:
  TempDir dir_;
  std::string mount_;
  std::string why_;
  bool mounted_ = false;
};

// The bytes of a file that lie in extents it shares with another file, as
// the file system reports them (FIEMAP); -1 when it cannot tell.
int64_t sharedBytes(const std::string& path);

// A mounted image, or null with *skip saying why there is none.
std::unique_ptr<LoopImage> mountOrSkip(const FileSystem& fs, std::string* skip);
