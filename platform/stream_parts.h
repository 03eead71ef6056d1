// What the systems' stream sources share with stream_common.cc; nothing
// outside platform/ includes this.
#pragma once

#include "platform/stream.h"

// Empties a stream for a new open, closing its file and dropping its buffer.
void resetRead(ReadStream* s);
void resetWrite(WriteStream* s);

// Hands n bytes to the file, in order after everything before them: the one
// write that differs by system. False once a write has failed.
bool emitWrite(WriteStream* s, const unsigned char* data, size_t n);

// The system's read of at most n bytes at the file's position: the count,
// 0 at its end, or -1 with the failure recorded.
int64_t readFile(ReadStream* s, unsigned char* dst, size_t n);
// Moves the file's position to offset; false when the system refuses.
bool seekFile(ReadStream* s, int64_t offset);
