/*
 * Hashes stream data on lane threads while the caller keeps streaming, passing pointers through a
 * bounded queue instead of copying. Stream callbacks land in tapPassed, which drops repeated bytes
 * and submits the rest, and in tapReuse, which swaps buffers once the recorded tickets are
 * reached. A ticket is a lane's running span count, so comparing it with the lane's hashed count
 * tells whether a buffer is still in use. Lanes must be started before streams are attached, and
 * finishLane ends one file's digest without stopping its thread.
 */
#include "patchdata/hashing.h"

#include <system_error>
#include <utility>

namespace {

void runLane(HashLane* lane) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  for (;;) {
    lane->wake.wait(lock, [lane] { return lane->stopping || lane->hashed < lane->submitted; });
    if (lane->hashed == lane->submitted) return;  // stopping, and nothing is left
    HashSpan span = lane->queue[lane->hashed % kLaneQueueSize];
    // Hashing runs unlocked so the caller can keep queueing. The slot is not reused meanwhile,
    // because hashed only moves on afterwards, which also tells waiters that the span's bytes are
    // no longer needed.
    lock.unlock();
    sha256Add(&lane->state, span.data, span.n);
    lock.lock();
    ++lane->hashed;
    lane->done.notify_all();
  }
}

// Ticket 0 marks a buffer this lane was never given, and returns at once.
void waitFor(HashLane* lane, uint64_t ticket) {
  std::unique_lock<std::mutex> lock(lane->mutex);
  lane->done.wait(lock, [lane, ticket] { return lane->hashed >= ticket; });
}

// The tapped buffer that holds data, if any, and its index there.
HashTap* tapHolding(HashPipeline* p, const unsigned char* data, int* which) {
  for (int t = 0; t < p->tapCount; ++t) {
    HashTap* tap = &p->taps[t];
    for (int b = 0; b < kBuffersPerTap; ++b) {
      const unsigned char* start = tap->buffers[b];
      if (start != nullptr && data >= start && data < start + tap->cap) {
        *which = b;
        return tap;
      }
    }
  }
  return nullptr;
}

void submit(HashPipeline* p, int laneIndex, const unsigned char* data, size_t n) {
  HashLane* lane = &p->lanes[laneIndex];
  uint64_t ticket;
  {
    std::unique_lock<std::mutex> lock(lane->mutex);
    // With 8 slots, the ninth span would land in slot 0 again, so it waits until the first has
    // been hashed.
    lane->done.wait(lock, [lane] { return lane->submitted - lane->hashed < kLaneQueueSize; });
    lane->queue[lane->submitted % kLaneQueueSize] = HashSpan{data, n};
    ticket = ++lane->submitted;
  }
  lane->wake.notify_one();
  int which;
  // The holder may be another stream's tap, as when a write goes straight from a read buffer; the
  // ticket then holds back the reader's buffer. Data outside all tapped buffers gets no ticket, so
  // nothing here delays its reuse.
  if (HashTap* holder = tapHolding(p, data, &which)) holder->tickets[which][laneIndex] = ticket;
}

// A stream that went back hands bytes it handed before: only those past
// them are hashed. Bytes that start past the next one due leave a hole, and
// the digest is then not the file's.
void tapPassed(void* context, const unsigned char* data, size_t n, int64_t offset) {
  HashTap* tap = static_cast<HashTap*>(context);
  if (offset > tap->next) tap->pipeline->lanes[tap->lane].outOfOrder = true;
  int64_t end = offset + static_cast<int64_t>(n);
  if (end <= tap->next) return;
  if (offset < tap->next) {
    // With next at 4096, a span of 200 bytes at 4000 ends at 4200: the first 96 are skipped and
    // 104 are hashed.
    size_t seen = static_cast<size_t>(tap->next - offset);
    data += seen;
    n -= seen;
  }
  tap->next = end;
  submit(tap->pipeline, tap->lane, data, n);
}

// Hands out the other buffer of the pair once no lane still reads it.
unsigned char* tapReuse(void* context, unsigned char* buf) {
  HashTap* tap = static_cast<HashTap*>(context);
  int next = buf == tap->buffers[0] ? 1 : 0;
  // Every lane is checked, not just the tap's own, since another stream's lane may have been given
  // bytes of this buffer.
  for (int l = 0; l < tap->pipeline->laneCount; ++l) {
    waitFor(&tap->pipeline->lanes[l], tap->tickets[next][l]);
  }
  return tap->buffers[next];
}

HashTap* newTap(HashPipeline* p, int lane, unsigned char* buf, size_t cap) {
  if (p->tapCount >= kMaxTappedStreams || lane < 0 || lane >= p->laneCount) return nullptr;
  // Allocated before a tap slot is taken, so a failure leaves tapCount unchanged.
  StreamBuffer spare(cap);
  if (spare.data == nullptr) return nullptr;
  HashTap* tap = &p->taps[p->tapCount++];
  *tap = HashTap();
  tap->pipeline = p;
  tap->lane = lane;
  tap->buffers[0] = buf;
  tap->buffers[1] = spare.data;
  tap->spare = std::move(spare);
  tap->cap = cap;
  tap->streamTap = StreamTap{tap, tapPassed, tapReuse};
  return tap;
}

}  // namespace

static_assert(kSha256Size == kSha256DigestBytes, "one digest size");

void sha256Start(Sha256* h) { sha256Init(&h->state); }

void sha256Add(Sha256* h, const void* data, size_t n) { sha256Update(&h->state, data, n); }

Sha256Digest sha256End(Sha256* h) {
  Sha256Digest d;
  sha256Final(&h->state, d.bytes);  // also starts the state over
  return d;
}

bool hashWholeFile(const char* name, unsigned char* buf, size_t cap, Sha256Digest* digest) {
  ReadStream s;
  if (!openRead(&s, name, buf, cap)) return false;
  Sha256 h;
  sha256Start(&h);
  while (size_t n = fillRead(&s)) {
    sha256Add(&h, readSpan(&s), n);
    consumeRead(&s, n);
  }
  *digest = sha256End(&h);
  // The loop ends on a zero fill, and this check tells a failed read from the end of the file. The
  // digest has been stored either way.
  return !readFailed(&s);
}

bool startHashing(HashPipeline* p, int lanes) {
  if (lanes < 1 || lanes > kMaxHashLanes || p->laneCount != 0) return false;
  for (int l = 0; l < lanes; ++l) {
    HashLane* lane = &p->lanes[l];
    sha256Start(&lane->state);
    lane->submitted = lane->hashed = 0;
    lane->stopping = false;
    try {
      lane->thread = std::thread(runLane, lane);
    } catch (const std::system_error&) {
      stopHashing(p);
      return false;
    }
    // Raised only once the thread runs, so that stopHashing after a failed start joins just the
    // lanes that exist.
    p->laneCount = l + 1;
  }
  return true;
}

bool attachRead(HashPipeline* p, int lane, ReadStream* s) {
  HashTap* tap = newTap(p, lane, s->buf, s->cap);
  if (tap == nullptr) return false;
  tap->reader = s;
  // Bytes already in the buffer count as handed over and are not hashed; attach before the first
  // fill to cover the whole file.
  tap->next = s->bufStart + static_cast<int64_t>(s->len);
  s->tap = &tap->streamTap;
  return true;
}

bool attachWrite(HashPipeline* p, int lane, WriteStream* s) {
  HashTap* tap = newTap(p, lane, s->buf, s->cap);
  if (tap == nullptr) return false;
  tap->writer = s;
  tap->next = s->written;
  s->tap = &tap->streamTap;
  return true;
}

void hashBytesWritten(HashPipeline* p, const WriteStream* s, const unsigned char* data,
                      size_t n) {
  for (int t = 0; t < p->tapCount; ++t) {
    HashTap* tap = &p->taps[t];
    if (tap->writer != s) continue;
    // Passing next as the offset makes these bytes neither a gap nor a repeat, and moves next past
    // them.
    tapPassed(tap, data, n, tap->next);
    return;
  }
}

Sha256Digest finishLane(HashPipeline* p, int laneIndex, bool* inOrder) {
  HashLane* lane = &p->lanes[laneIndex];
  if (inOrder != nullptr) *inOrder = !lane->outOfOrder;
  lane->outOfOrder = false;
  std::unique_lock<std::mutex> lock(lane->mutex);
  // Once the counts match, the lane is idle and the held lock keeps it off the state while the
  // digest is taken.
  lane->done.wait(lock, [lane] { return lane->hashed == lane->submitted; });
  return sha256End(&lane->state);
}

void detachAll(HashPipeline* p) {
  // All lanes must drain before any tap is reset, because a queued span may point into any tap's
  // buffers.
  for (int l = 0; l < p->laneCount; ++l) {
    HashLane* lane = &p->lanes[l];
    std::unique_lock<std::mutex> lock(lane->mutex);
    lane->done.wait(lock, [lane] { return lane->hashed == lane->submitted; });
  }
  for (int t = 0; t < p->tapCount; ++t) {
    HashTap* tap = &p->taps[t];
    if (tap->reader != nullptr) {
      tap->reader->tap = nullptr;
      tap->reader->buf = tap->buffers[0];
      // Unread bytes are dropped, as they may lie in the second buffer, which is about to be
      // freed.
      tap->reader->pos = tap->reader->len = 0;
    }
    if (tap->writer != nullptr) {
      tap->writer->tap = nullptr;
      tap->writer->buf = tap->buffers[0];
    }
    *tap = HashTap();  // frees the second buffer
  }
  p->tapCount = 0;
}

void stopHashing(HashPipeline* p) {
  detachAll(p);
  for (int l = 0; l < p->laneCount; ++l) {
    HashLane* lane = &p->lanes[l];
    {
      // Set under the mutex so that a lane between testing its condition and going to sleep cannot
      // miss the wakeup.
      std::lock_guard<std::mutex> lock(lane->mutex);
      lane->stopping = true;
    }
    lane->wake.notify_one();
    lane->thread.join();
  }
  // Makes a second call harmless, such as the destructor's after an explicit stop, and lets
  // startHashing run again.
  p->laneCount = 0;
}

HashPipeline::~HashPipeline() { stopHashing(this); }
