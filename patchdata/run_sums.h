// The CRC-32C of a new file whose unchanged runs were shared with the old
// file instead of written (platform/extents.h). The bytes written through
// the program are summed as they go; a shared run is read back from the old
// file and summed on worker threads while the new file goes on being made,
// and every run's sum is joined into the file's in order. The workers start
// with the first run handed to them and are stopped and joined by
// finishRunSums or when the record goes. Nothing here prints.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// At most this many workers read shared runs back; fewer on a machine
// with fewer processors.
constexpr int kRunSumWorkers = 4;
// A shared run is handed out in pieces of at most this many bytes, so
// that the workers share even one long run.
constexpr int64_t kRunSumPiece = 8 * 1024 * 1024;
// Pieces handed out and not yet joined; handing out one more waits for
// the oldest.
constexpr int kPendingPieces = 64;

struct PendingPiece {
  int64_t offset = 0;
  int64_t n = 0;
  uint32_t crc = 0;
  bool done = false;
  bool whole = false;        // all n bytes were read
  uint32_t afterCrc = 0;     // the bytes written between this piece and the next
  int64_t afterLength = 0;
};

struct RunSums {
  const char* oldName = nullptr;  // opened by each worker for its own reads
  uint32_t joined = 0;            // the sum of every byte before the first pending piece
  uint32_t tail = 0;              // the bytes after the last piece handed out
  int64_t tailLength = 0;
  bool allWhole = true;           // no joined piece came short
  PendingPiece pieces[kPendingPieces];
  uint64_t handed = 0;  // pieces handed out so far
  uint64_t taken = 0;   // of those, taken by a worker
  uint64_t joinedPieces = 0;
  std::mutex mutex;
  std::condition_variable work;      // a piece was handed out, or the workers are to stop
  std::condition_variable finished;  // a piece was summed
  std::atomic<bool> stopping{false};
  std::thread workers[kRunSumWorkers];
  int workerCount = 0;
  bool startFailed = false;

  RunSums() = default;
  RunSums(const RunSums&) = delete;
  RunSums& operator=(const RunSums&) = delete;
  ~RunSums();  // stops the workers, dropping what they did not sum
};

// Sums the next n bytes of the file, written through the program (or read
// here for it).
void sumBytes(RunSums* s, const unsigned char* data, size_t n);

// Hands out the run of n bytes of the old file at `offset`, the next bytes
// of the new file, to be read back and summed. False when no worker could
// be started (the caller then sums the run itself, through sumBytes).
bool sumSharedLater(RunSums* s, int64_t offset, int64_t n);

// Waits for every run handed out and stops the workers; *crc gets the sum
// of the whole file. False when a run could not be read back whole (the
// old file now ends before it, or a read failed).
bool finishRunSums(RunSums* s, uint32_t* crc);
