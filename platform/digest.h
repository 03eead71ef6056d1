// SHA-256 of bytes handed over in pieces, from a well-kept library: Nettle
// on Linux (linked statically into the shipped program), the system's own
// BCrypt on Windows. A state is used by one thread at a time.
#pragma once

#include <cstddef>

constexpr size_t kSha256DigestBytes = 32;
constexpr size_t kSha256StateBytes = 128;  // room for either library's state

struct Sha256State {
  alignas(8) unsigned char opaque[kSha256StateBytes];
};

void sha256Init(Sha256State* s);
void sha256Update(Sha256State* s, const void* data, size_t n);
// Writes the digest of everything added since the init and starts over.
void sha256Final(Sha256State* s, unsigned char digest[kSha256DigestBytes]);
// Frees what an initialised state holds (a system handle on Windows); a
// state of zeros holds nothing. The state is then of zeros.
void sha256Release(Sha256State* s);
