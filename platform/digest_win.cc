#include "platform/digest.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstring>

namespace {

// One provider for the program, opened at its first use.
BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) h = nullptr;
    return h;
  }();
  return handle;
}

BCRYPT_HASH_HANDLE* handleOf(Sha256State* s) {
  return reinterpret_cast<BCRYPT_HASH_HANDLE*>(s->opaque);
}

}  // namespace

// A hash that cannot be made (no provider) stays null, and its digest is
// all zeros, which no checksum file holds for real contents.
void sha256Init(Sha256State* s) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (provider() == nullptr || BCryptCreateHash(provider(), &h, nullptr, 0, nullptr, 0, 0) != 0) {
    h = nullptr;
  }
  *handleOf(s) = h;
}

void sha256Update(Sha256State* s, const void* data, size_t n) {
  BCRYPT_HASH_HANDLE h = *handleOf(s);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  constexpr size_t kMaxPiece = 1u << 30;  // the call takes a 32-bit count
  while (h != nullptr && n > 0) {
    ULONG piece = static_cast<ULONG>(n < kMaxPiece ? n : kMaxPiece);
    BCryptHashData(h, const_cast<PUCHAR>(p), piece, 0);
    p += piece;
    n -= piece;
  }
}

void sha256Final(Sha256State* s, unsigned char digest[kSha256DigestBytes]) {
  BCRYPT_HASH_HANDLE h = *handleOf(s);
  memset(digest, 0, kSha256DigestBytes);
  if (h != nullptr) {
    BCryptFinishHash(h, digest, kSha256DigestBytes, 0);
    BCryptDestroyHash(h);
  }
  sha256Init(s);
}

void sha256Release(Sha256State* s) {
  if (*handleOf(s) != nullptr) BCryptDestroyHash(*handleOf(s));
  *handleOf(s) = nullptr;
}
