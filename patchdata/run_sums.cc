#include "patchdata/run_sums.h"

#include <algorithm>
#include <system_error>

#include "patchdata/crc32c.h"
#include "platform/stream.h"

namespace {

// Each worker reads through a buffer of this size: the old file's bytes are
// in the page cache as a rule, and larger reads measured no faster.
constexpr size_t kReadBackBuffer = 64 * 1024;

// Reads n bytes at `offset` and sums them; false when the file ends first,
// a read fails or the workers are stopped.
bool readBack(const RunSums* s, ReadStream* in, int64_t offset, int64_t n, uint32_t* crc) {
  if (!seekTo(in, offset)) return false;
  while (n > 0) {
    if (s->stopping.load(std::memory_order_relaxed)) return false;
    size_t have = fillRead(in);
    if (have == 0) return false;
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(have)));
    *crc = crc32cUpdate(*crc, readSpan(in), k);
    consumeRead(in, k);
    n -= static_cast<int64_t>(k);
  }
  return true;
}

void runWorker(RunSums* s) {
  ReadStream in;
  bool opened = false;
  bool tried = false;
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [s] { return s->stopping || s->taken < s->handed; });
    if (s->stopping) return;
    PendingPiece* p = &s->pieces[s->taken++ % kPendingPieces];
    const int64_t offset = p->offset;
    const int64_t n = p->n;
    lock.unlock();
    if (!tried) {
      tried = true;
      opened = openRead(&in, s->oldName, StreamBuffer(kReadBackBuffer)) && hasBuffer(&in);
    }
    uint32_t crc = 0;
    bool whole = opened && readBack(s, &in, offset, n, &crc);
    lock.lock();
    p->crc = crc;
    p->whole = whole;
    p->done = true;
    s->finished.notify_all();
  }
}

bool startWorkers(RunSums* s) {
  if (s->workerCount > 0 || s->startFailed) return !s->startFailed;
  // One processor stays with the thread that makes the file.
  unsigned processors = std::thread::hardware_concurrency();
  int wanted = std::clamp(static_cast<int>(processors) - 1, 1, kRunSumWorkers);
  for (int i = 0; i < wanted; ++i) {
    try {
      s->workers[s->workerCount] = std::thread(runWorker, s);
      ++s->workerCount;
    } catch (const std::system_error&) {
      break;
    }
  }
  s->startFailed = s->workerCount == 0;
  return !s->startFailed;
}

void stopWorkers(RunSums* s) {
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->stopping = true;
  }
  s->work.notify_all();
  for (int i = 0; i < s->workerCount; ++i) s->workers[i].join();
  s->workerCount = 0;
}

// Joins the summed pieces at the front, in order; with `wait`, all of them,
// waiting for each. Called with the lock held.
void joinFront(RunSums* s, std::unique_lock<std::mutex>* lock, bool wait) {
  while (s->joinedPieces < s->handed) {
    PendingPiece* p = &s->pieces[s->joinedPieces % kPendingPieces];
    if (!p->done) {
      if (!wait) return;
      s->finished.wait(*lock, [p] { return p->done; });
    }
    s->joined = crc32cJoin(s->joined, p->crc, p->n);
    s->allWhole = s->allWhole && p->whole;
    ++s->joinedPieces;
    if (s->joinedPieces == s->handed) {
      // The last piece handed out: what was written after it follows.
      s->joined = crc32cJoin(s->joined, s->tail, s->tailLength);
      s->tail = 0;
      s->tailLength = 0;
    } else {
      s->joined = crc32cJoin(s->joined, p->afterCrc, p->afterLength);
    }
  }
}

}  // namespace

RunSums::~RunSums() { stopWorkers(this); }

void sumBytes(RunSums* s, const unsigned char* data, size_t n) {
  // Read by this thread only, and the workers never change it.
  if (s->handed == s->joinedPieces) {
    s->joined = crc32cUpdate(s->joined, data, n);
  } else {
    s->tail = crc32cUpdate(s->tail, data, n);
    s->tailLength += static_cast<int64_t>(n);
  }
}

bool sumSharedLater(RunSums* s, int64_t offset, int64_t n) {
  if (!startWorkers(s)) return false;
  std::unique_lock<std::mutex> lock(s->mutex);
  while (n > 0) {
    joinFront(s, &lock, false);
    if (s->handed - s->joinedPieces == kPendingPieces) {
      PendingPiece* oldest = &s->pieces[s->joinedPieces % kPendingPieces];
      s->finished.wait(lock, [oldest] { return oldest->done; });
      joinFront(s, &lock, false);
    }
    if (s->handed > s->joinedPieces) {
      PendingPiece* last = &s->pieces[(s->handed - 1) % kPendingPieces];
      last->afterCrc = s->tail;
      last->afterLength = s->tailLength;
      s->tail = 0;
      s->tailLength = 0;
    }
    int64_t k = std::min(n, kRunSumPiece);
    PendingPiece* p = &s->pieces[s->handed % kPendingPieces];
    *p = PendingPiece{};
    p->offset = offset;
    p->n = k;
    ++s->handed;
    s->work.notify_one();
    offset += k;
    n -= k;
  }
  return true;
}

bool finishRunSums(RunSums* s, uint32_t* crc) {
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    joinFront(s, &lock, true);
  }
  stopWorkers(s);
  *crc = s->joined;
  return s->allWhole;
}
