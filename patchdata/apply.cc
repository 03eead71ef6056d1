#include "patchdata/apply.h"

#include <new>

#include "driver/messages.h"
#include "patchdata/format.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/stream.h"

namespace {

// Each of the three streams has one buffer of this size.
constexpr size_t kStreamBufferSize = 128 * 1024;
// A dot follows every output byte at which the counter has passed this.
constexpr int32_t kBytesPerDot = 8192;

struct Progress {
  int32_t counter = 0;
  void step() {
    if (counter > kBytesPerDot) {
      consolePut(MSG_PROGRESS_DOT);
      counter = 0;
    }
    ++counter;
  }
};

// The three buffers of one applyPatch call; released when it returns.
struct Buffers {
  unsigned char* patch = nullptr;
  unsigned char* target = nullptr;
  unsigned char* output = nullptr;
  ~Buffers() {
    delete[] patch;
    delete[] target;
    delete[] output;
  }
};

unsigned char* obtainBuffer() { return new (std::nothrow) unsigned char[kStreamBufferSize]; }

struct Job {
  const char* targetName;
  const char* outputName;
  const char* patchName;
  ReadStream* patch;
  ReadStream* target;
  WriteStream* output;
  PatchHeader header;
  Progress progress;
};

bool eofIn(const char* name) {
  consolePrintf(MSG_UNEXPECTED_EOF, name);
  return false;
}

bool put(Job* job, unsigned char byte) {
  if (!writeByte(job->output, byte)) {
    consolePrintf(MSG_DISK_FULL, job->outputName);
    return false;
  }
  job->progress.step();
  return true;
}

bool writeXorBody(Job* job) {
  for (int32_t position = 0; position < job->header.oldSize; ++position) {
    int old = readByte(job->target);
    if (old < 0) return eofIn(job->targetName);
    int body = readByte(job->patch);
    if (body < 0) return eofIn(job->patchName);
    if (!put(job, static_cast<unsigned char>(old ^ body))) return false;
  }
  return true;
}

bool writeRecordBody(Job* job) {
  ChangeRecord pending;
  if (!readChangeRecord(job->patch, kFirstPrevious, &pending)) return eofIn(job->patchName);
  for (int32_t position = 0; position < job->header.oldSize; ++position) {
    int old = readByte(job->target);
    if (old < 0) return eofIn(job->targetName);
    if (position == pending.offset) {
      if (!put(job, pending.value)) return false;
      if (!readChangeRecord(job->patch, position, &pending)) return eofIn(job->patchName);
    } else if (!put(job, static_cast<unsigned char>(old))) {
      return false;
    }
  }
  return true;
}

bool writeTail(Job* job) {
  for (int32_t position = job->header.oldSize; position < job->header.newSize; ++position) {
    int stored = readByte(job->patch);
    if (stored < 0) return eofIn(job->patchName);
    if (!put(job, static_cast<unsigned char>(stored ^ kTailMask))) return false;
  }
  return true;
}

}  // namespace

bool applyPatch(const char* targetName, const char* outputName, const char* patchName) {
  Buffers buffers;
  ReadStream patch;
  buffers.patch = obtainBuffer();
  if (!openRead(&patch, patchName, buffers.patch, kStreamBufferSize)) {
    consolePrintf(MSG_CANT_OPEN_INPUT, patchName);
    return false;
  }
  if (buffers.patch == nullptr) {
    consolePut(MSG_NO_MEMORY_BUFFER);
    closeRead(&patch);
    return false;
  }
  Job job{targetName, outputName, patchName, &patch, nullptr, nullptr, {}, {}};
  Fingerprint skipped;
  if (!readPatchHeader(&patch, patchName, &job.header) ||
      !readFingerprint(&patch, patchName, &skipped)) {
    closeRead(&patch);
    return false;
  }

  ReadStream target;
  buffers.target = obtainBuffer();
  if (!openRead(&target, targetName, buffers.target, kStreamBufferSize)) {
    consolePrintf(MSG_CANT_OPEN_INPUT, targetName);
    closeRead(&patch);
    return false;
  }
  if (buffers.target == nullptr) {
    consolePut(MSG_NO_MEMORY_BUFFER);
    closeRead(&target);
    closeRead(&patch);
    return false;
  }
  job.target = &target;

  WriteStream output;
  buffers.output = obtainBuffer();
  if (!createOutput(&output, outputName, targetName, buffers.output, kStreamBufferSize)) {
    consolePrintf(MSG_CANT_OPEN_OUTPUT, outputName);
    closeRead(&target);
    closeRead(&patch);
    return false;
  }
  if (buffers.output == nullptr) {
    consolePut(MSG_NO_MEMORY_BUFFER);
    abandonWrite(&output);
    closeRead(&target);
    closeRead(&patch);
    return false;
  }
  job.output = &output;

  bool ok = job.header.mode == kModeXor ? writeXorBody(&job) : writeRecordBody(&job);
  if (ok) ok = writeTail(&job);
  if (!ok) {
    abandonWrite(&output);
    closeRead(&target);
    closeRead(&patch);
    return false;
  }
  closeRead(&patch);
  if (!closeWrite(&output)) {
    consolePrintf(MSG_DISK_FULL, outputName);
    closeRead(&target);
    return false;
  }
  closeRead(&target);
  consolePut("\n");
  return true;
}

bool runPatchingPhase(const UpgradeInfo& info) {
  for (const FileEntry& e : info.entries) {
    consolePrintf(MSG_PATCHING, e.targetName);
    if (!applyPatch(e.targetName, e.outputName, e.patchName)) {
      consolePrintf(MSG_COULD_NOT_PATCH, e.targetName);
      consolePut(MSG_PATCH_FAILED);
      deleteFile(e.outputName);
      return false;
    }
    consolePrintf(MSG_PATCHED, e.targetName);
  }
  return true;
}
