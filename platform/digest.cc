/*
 * Keeps Nettle's SHA-256 context inside the caller's opaque bytes, so nothing is allocated;
 * sha256Init must come before any update or final, which reinterpret those bytes as a live
 * context.
 */
#include "platform/digest.h"

#include <nettle/sha2.h>

#include <cstring>
#include <new>

static_assert(sizeof(sha256_ctx) <= kSha256StateBytes, "Nettle's state fits the record");
static_assert(SHA256_DIGEST_SIZE == kSha256DigestBytes, "a SHA-256 digest is 32 bytes");

namespace {

sha256_ctx* context(Sha256State* s) { return reinterpret_cast<sha256_ctx*>(s->opaque); }

}  // namespace

void sha256Init(Sha256State* s) { sha256_init(new (s->opaque) sha256_ctx); }

void sha256Update(Sha256State* s, const void* data, size_t n) {
  sha256_update(context(s), n, static_cast<const uint8_t*>(data));
}

void sha256Final(Sha256State* s, unsigned char digest[kSha256DigestBytes]) {
  sha256_digest(context(s), kSha256DigestBytes, digest);  // also starts over
}

// Nettle's context owns no outside resource, so clearing it is enough.
void sha256Release(Sha256State* s) { memset(s->opaque, 0, sizeof s->opaque); }
