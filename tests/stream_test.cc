// The streams' ownership rules, which no run of the programs can show: a
// stream closes its file and frees its buffer when it goes out of scope,
// and an explicit close still reports a flush that failed.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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
