/*
 * Makes a file system inside a sparse file, mounts it through a loop device, and asks the kernel
 * how much of a file's data is shared there. mountOrSkip hands out only an image whose constructor
 * got through its steps in order: size the file, run mkfs, mount. The first step that fails leaves
 * its reason behind, and the image stays unmounted.
 */
#include "tests/harness/loop_image.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// mkfs, mount and umount live in the system's directories; "" when the
// tool is not installed.
std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

RunResult runTool(std::vector<std::string> command, const std::string& dir) {
  std::string name = command[0];
  command[0] = tool(name);
  if (command[0].empty()) {
    RunResult missing;
    missing.err = "no " + name + " installed";
    missing.status = 127;
    return missing;
  }
  RunOptions opt;
  // The tools may start helpers of their own, which are then found even when the caller's PATH
  // lacks the system directories.
  opt.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return runCommand(command, dir, opt);
}

}  // namespace

const FileSystem kXfs{"xfs", {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}, 300 * kMiB};
const FileSystem kBtrfs{"btrfs", {"mkfs.btrfs", "-q", "-f"}, 128 * kMiB};

LoopImage::LoopImage(const FileSystem& fs) {
  std::string image = dir_.at("image");
  writeFileAt(image, "");
  if (truncate(image.c_str(), fs.imageBytes) != 0) {
    why_ = "cannot make the image";
    return;
  }
  std::vector<std::string> mkfs = fs.mkfs;
  mkfs.push_back(image);
  RunResult made = runTool(mkfs, dir_.path());
  if (made.status != 0) {
    why_ = mkfs[0] + " failed: " + made.err;
    return;
  }
  makeDirectory(mount_ = dir_.at("mnt"));
  RunResult mounted = runTool({"mount", "-o", "loop", image, mount_}, dir_.path());
  if (mounted.status != 0) {
    why_ = "cannot mount the image: " + mounted.err;
    return;
  }
  mounted_ = true;
}

LoopImage::~LoopImage() {
  // Runs before dir_ is destroyed, so the mount is gone by the time the temporary directory around
  // it is removed.
  if (mounted_) runTool({"umount", mount_}, dir_.path());
}

int64_t LoopImage::freeBytes() const {
  struct statvfs st;
  if (statvfs(mount_.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

int64_t sharedBytes(const std::string& path) {
  constexpr size_t kExtentsAtOnce = 256;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::vector<unsigned char> room(sizeof(fiemap) + kExtentsAtOnce * sizeof(fiemap_extent));
  fiemap* map = reinterpret_cast<fiemap*>(room.data());
  int64_t shared = 0;
  uint64_t from = 0;
  for (bool last = false; !last;) {
    std::fill(room.begin(), room.end(), 0);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    // Data still waiting to be written may have no place on disk yet, so the file is flushed
    // before its extents are reported.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtentsAtOnce;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      shared = -1;
      break;
    }
    // An empty file, or one with only a hole left, yields no extent and so no last flag to end the
    // loop.
    if (map->fm_mapped_extents == 0) break;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) shared += static_cast<int64_t>(e.fe_length);
      last = last || (e.fe_flags & FIEMAP_EXTENT_LAST);
      // The next round starts where the last extent seen ended: a file of 600 extents takes three
      // rounds, of 256, 256 and 88.
      from = e.fe_logical + e.fe_length;
    }
  }
  close(fd);
  return shared;
}

std::unique_ptr<LoopImage> mountOrSkip(const FileSystem& fs, std::string* skip) {
  if (geteuid() != 0) {
    *skip = "needs root to mount a loop image";
    return nullptr;
  }
  auto image = std::make_unique<LoopImage>(fs);
  if (!image->ready()) {
    *skip = std::string("no ") + fs.name + " image here: " + image->whyNot();
    return nullptr;
  }
  return image;
}
