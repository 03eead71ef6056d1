// The hashing pipeline against one-thread SHA-256, on real files read and
// written through tapped streams, in every way the patching code moves
// bytes: filled read buffers, written buffers, and writes straight from a
// read buffer.
#include "patchdata/hashing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "tests/harness/harness.h"

namespace {

Sha256Digest oneThread(const std::string& bytes) {
  Sha256 h;
  sha256Start(&h);
  sha256Add(&h, bytes.data(), bytes.size());
  return sha256End(&h);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Hashing, KnownDigests) {
  EXPECT_EQ(digestHex(oneThread("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestHex(oneThread("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Copies `in` to `out` as the patching code does, with small buffers so
// that every buffer is reused many times: runs written from the output
// buffer, runs written straight from the target's buffer, single bytes.
void copyMixed(ReadStream* in, WriteStream* out, unsigned seed) {
  std::mt19937 rng(seed);
  for (;;) {
    size_t have = fillRead(in);
    if (have == 0) break;
    switch (rng() % 3) {
      case 0:
        if (writeBufferEmpty(out)) {
          ASSERT_TRUE(writeThrough(out, readSpan(in), have));
          consumeRead(in, have);
          break;
        }
        [[fallthrough]];
      case 1: {
        size_t room = reserveWrite(out);
        ASSERT_GT(room, 0u);
        size_t n = std::min<size_t>({have, room, 1 + rng() % 3000});
        std::copy_n(readSpan(in), n, writeSpan(out));
        consumeRead(in, n);
        commitWrite(out, n);
        break;
      }
      default:
        ASSERT_TRUE(writeByte(out, *readSpan(in)));
        consumeRead(in, 1);
    }
  }
}

TEST(Hashing, LanesHashExactlyWhatTheStreamsReadAndWrote) {
  constexpr size_t kCap = 4096;
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  HashPipeline pipeline;
  ASSERT_TRUE(startHashing(&pipeline, 2));
  // Several files through one pipeline: each lane starts over after each.
  for (unsigned round = 0; round < 3; ++round) {
    std::string data = randomBytes(300 * 1024 + round * 977, round);
    dir.write("IN.BIN", data);
    std::vector<unsigned char> inBuf(kCap), outBuf(kCap);
    ReadStream in;
    WriteStream out;
    ASSERT_TRUE(openRead(&in, "IN.BIN", inBuf.data(), kCap));
    ASSERT_TRUE(createOutput(&out, "OUT.BIN", "IN.BIN", outBuf.data(), kCap));
    ASSERT_TRUE(attachRead(&pipeline, 0, &in));
    ASSERT_TRUE(attachWrite(&pipeline, 1, &out));
    copyMixed(&in, &out, round);
    ASSERT_TRUE(closeWrite(&out));
    closeRead(&in);
    Sha256Digest read = finishLane(&pipeline, 0), written = finishLane(&pipeline, 1);
    detachAll(&pipeline);
    EXPECT_EQ(in.buf, inBuf.data());
    EXPECT_EQ(out.buf, outBuf.data());
    EXPECT_EQ(dir.read("OUT.BIN"), data);
    EXPECT_EQ(read, oneThread(data)) << round;
    EXPECT_EQ(written, oneThread(data)) << round;
  }
  stopHashing(&pipeline);
  ASSERT_EQ(chdir("/"), 0);
}

// A read stream that seeks: bytes read again after going back are hashed
// once, so the digest stays the file's; a skip past the bytes read so far
// leaves a hole and is flagged, whatever is read afterwards.
TEST(Hashing, ASkipIsFlaggedAndARereadHashedOnce) {
  constexpr size_t kCap = 4096;
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string data = randomBytes(5 * kCap + 100, 4);
  dir.write("IN.BIN", data);
  HashPipeline pipeline;
  ASSERT_TRUE(startHashing(&pipeline, 1));
  struct Case {
    const char* what;
    std::vector<int64_t> seeks;  // after each of the first three fills
    bool inOrder;
  } cases[] = {
      {"no seek", {}, true},
      {"back to the start", {0}, true},
      {"back into the middle of a run read", {kCap + 7, 10}, true},
      {"forward within the bytes read", {2 * kCap - 1}, true},
      {"to the end of the bytes read", {3 * kCap}, true},
      {"one byte past the bytes read", {3 * kCap + 1}, false},
      {"past them, then back", {4 * kCap, 0}, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> buf(kCap);
    ReadStream in;
    ASSERT_TRUE(openRead(&in, "IN.BIN", buf.data(), kCap));
    ASSERT_TRUE(attachRead(&pipeline, 0, &in));
    for (int i = 0; i < 3; ++i) consumeRead(&in, fillRead(&in));
    for (int64_t to : c.seeks) {
      ASSERT_TRUE(seekTo(&in, to));
      consumeRead(&in, std::min<size_t>(fillRead(&in), 5));
    }
    while (size_t n = fillRead(&in)) consumeRead(&in, n);
    bool inOrder = !c.inOrder;
    Sha256Digest d = finishLane(&pipeline, 0, &inOrder);
    EXPECT_EQ(inOrder, c.inOrder) << c.what;
    if (c.inOrder) {
      EXPECT_EQ(d, oneThread(data)) << c.what;
    }
    detachAll(&pipeline);
  }
  stopHashing(&pipeline);
  ASSERT_EQ(chdir("/"), 0);
}

TEST(Hashing, WholeFileOnTheCallersThread) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string data = randomBytes(70000, 9);
  dir.write("game.exe", data);
  unsigned char buf[1024];
  Sha256Digest d;
  ASSERT_TRUE(hashWholeFile("GAME.EXE", buf, sizeof buf, &d));  // found the DOS way
  EXPECT_EQ(d, oneThread(data));
  EXPECT_FALSE(hashWholeFile("NONE.EXE", buf, sizeof buf, &d));
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
