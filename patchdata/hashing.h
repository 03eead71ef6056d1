// SHA-256 of the files that streams read and write, computed on threads of
// their own while the caller streams. A HashPipeline has a few lanes, each
// a thread that hashes one file at a time; a stream attached to a lane
// hands it every buffer it has filled or written, without a copy, and gets
// that buffer back only after every lane that was given bytes of it is done
// with them. Each attached stream works through two buffers, so that a lane
// hashes one while the stream fills or writes the other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "description/checksums.h"
#include "platform/digest.h"
#include "platform/stream.h"

// One SHA-256 computed on the caller's thread; what it holds is freed with
// the record.
struct Sha256 {
  Sha256State state{};
  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { sha256Release(&state); }
};
void sha256Start(Sha256* h);
void sha256Add(Sha256* h, const void* data, size_t n);
Sha256Digest sha256End(Sha256* h);  // and starts over

// SHA-256 of a whole file (looked up the DOS way), read through buf on this
// thread. False when it cannot be opened or read.
bool hashWholeFile(const char* name, unsigned char* buf, size_t cap, Sha256Digest* digest);

constexpr int kMaxHashLanes = 2;
constexpr int kMaxTappedStreams = 2;
constexpr int kBuffersPerTap = 2;
// Spans a lane may hold before a submit waits: every buffer of every tapped
// stream can be waiting at once, each with a span for every lane.
constexpr int kLaneQueueSize = kMaxTappedStreams * kBuffersPerTap * kMaxHashLanes;

struct HashSpan {
  const unsigned char* data;
  size_t n;
};

struct HashLane {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;  // work was queued, or the lane is to stop
  std::condition_variable done;  // a span was hashed
  HashSpan queue[kLaneQueueSize];
  uint64_t submitted = 0;  // spans queued so far
  uint64_t hashed = 0;     // spans hashed so far
  bool stopping = false;
  bool outOfOrder = false; // a tapped stream skipped bytes; the caller's only
  Sha256 state;            // touched by the caller only while the lane is idle
};

struct HashPipeline;

// A stream's attachment to a lane: its two buffers, and for each the last
// span of it that each lane was given.
struct HashTap {
  HashPipeline* pipeline = nullptr;
  int lane = 0;
  StreamTap streamTap;
  unsigned char* buffers[kBuffersPerTap] = {};
  size_t cap = 0;
  uint64_t tickets[kBuffersPerTap][kMaxHashLanes] = {};
  StreamBuffer spare;              // the second buffer
  int64_t next = 0;                // the end of the file's bytes handed so far
  ReadStream* reader = nullptr;    // the stream tapped, one of the two
  WriteStream* writer = nullptr;
};

struct HashPipeline {
  HashLane lanes[kMaxHashLanes];
  int laneCount = 0;
  HashTap taps[kMaxTappedStreams];
  int tapCount = 0;
  ~HashPipeline();  // stops the lanes, so that no thread outlives them
};

// Starts `lanes` threads (at most kMaxHashLanes). False when a thread could
// not be started; nothing is left running then.
bool startHashing(HashPipeline* p, int lanes);

// Attaches a stream to a lane: the stream keeps its buffer and gets a second
// of the same capacity. Bytes that a tapped stream hands to a lane from the
// buffers of another tapped stream (a write straight from a read buffer) are
// tracked too. False when no second buffer could be had. At most
// kMaxTappedStreams streams; detach them all before the next file.
bool attachRead(HashPipeline* p, int lane, ReadStream* s);
bool attachWrite(HashPipeline* p, int lane, WriteStream* s);

// Bytes that reached a tapped write stream's file without passing through
// it (a run shared with another file, platform/extents.h): handed to its
// lane as the next bytes of that file. `data` lies in a tapped stream's
// buffers, which keeps it until the lane is done with it.
void hashBytesWritten(HashPipeline* p, const WriteStream* s, const unsigned char* data, size_t n);

// Waits until the lane has hashed everything it was given and returns the
// digest of those bytes; the lane then starts a new one. A read stream may
// seek: bytes it reads again after going back are hashed once. *inOrder
// (when given) is false when a stream of the lane left a gap, bytes read
// past the end of those it had read (a skip forward), so that the digest
// is not the file's.
Sha256Digest finishLane(HashPipeline* p, int lane, bool* inOrder = nullptr);

// Waits for every lane, releases the second buffers and gives every tapped
// stream back the buffer it was opened with. Call before a stream's buffer
// is released or the stream is used untapped.
void detachAll(HashPipeline* p);

// Detaches, stops and joins the lanes.
void stopHashing(HashPipeline* p);
