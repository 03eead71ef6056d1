// The streams' ownership rules, which no run of the programs can show: a
// stream closes its file and frees its buffer when it goes out of scope,
// and an explicit close still reports a flush that failed, also one made
// on the way while a long file was still being written.
#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "platform/failure.h"
#include "platform/stream.h"
#include "tests/harness/harness.h"

namespace {

int openDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
  closedir(d);
  return count;
}

}  // namespace

TEST(Streams, CloseTheirFilesWhenTheyGoOutOfScope) {
  TempDir dir;
  dir.write("IN.DAT", "abc");
  int before = openDescriptors();
  {
    ReadStream in;
    ASSERT_TRUE(openRead(&in, dir.at("IN.DAT").c_str(), StreamBuffer(4096)));
    ASSERT_TRUE(openRead(&in, dir.at("IN.DAT").c_str(), StreamBuffer(4096)));  // reopened
    EXPECT_EQ(readByte(&in), 'a');
    WriteStream out;
    std::string error;
    ASSERT_TRUE(createNewFile(&out, dir.at("OUT.DAT"), 0644, StreamBuffer(4096), &error));
    EXPECT_TRUE(writeByte(&out, 'x'));
    EXPECT_EQ(openDescriptors(), before + 2);
  }
  EXPECT_EQ(openDescriptors(), before);
  // Not closed explicitly: abandoned, without its buffered byte.
  EXPECT_EQ(dir.read("OUT.DAT"), "");
}

// A write that fails only when the buffer is flushed (a file-size limit,
// which fails writes as a full disk does) is reported by the close.
TEST(Streams, ExplicitCloseReportsAFailedFlush) {
  TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    streamsInit();
    struct rlimit limit = {2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
    WriteStream out;
    unsigned char buf[16];
    if (!createOutput(&out, dir.at("OUT.DAT").c_str(), "NONE", buf, sizeof buf)) _exit(2);
    if (!writeBlock(&out, "abcd", 4)) _exit(3);  // still in the buffer
    _exit(closeWrite(&out) ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A new file longer than the stretch after which its data is flushed on the
// way (64 MiB) is flushed by a thread of its own while it is written. Such
// a flush reports a failed write-back to itself only, so its failure must
// reach the close, although the close's own fsync then succeeds.
TEST(Streams, AFlushOnTheWayThatFailsFailsTheClose) {
  constexpr size_t kLong = 66u << 20;
  constexpr size_t kBlock = 1u << 20;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "fdatasync fails" : "fdatasync works");
    TempDir dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (failing && !failSyscallFromNowOn(SYS_fdatasync, EIO)) _exit(5);
      std::string block(kBlock, 'u');
      WriteStream out;
      if (!createOutput(&out, dir.at("OUT.DAT").c_str(), "NONE", StreamBuffer(128 * 1024))) {
        _exit(2);
      }
      for (size_t done = 0; done < kLong; done += kBlock) {
        if (!writeBlock(&out, block.data(), block.size())) _exit(3);
      }
      bool closed = closeWrite(&out);
      if (failing) _exit(!closed && failureReason() == strerror(EIO) ? 0 : 4);
      _exit(closed ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.at("OUT.DAT").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kLong);
  }
}
