// What the systems' stream sources share with stream_common.cc; nothing
// outside platform/ includes this.
#pragma once

#include "platform/stream.h"

// Empties a stream for a new open, closing its file and dropping its buffer.
void resetRead(ReadStream* s);
void resetWrite(WriteStream* s);

// The count of bytes the refill about to be made reads, at most `most`;
// it takes up a limit set by limitNextFill.
size_t refillSize(ReadStream* s, size_t most);

// Hands n bytes to the file, in order after everything before them: the one
// write that differs by system. False once a write has failed.
bool emitWrite(WriteStream* s, const unsigned char* data, size_t n);
