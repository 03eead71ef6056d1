// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum that
// the journal keeps of each new file. crc32cUpdate(0, data, n) is the
// checksum of data, and feeding the bytes in pieces, each call given the
// previous result, gives the same as feeding them at once. Pure: it uses
// the processor's CRC-32C instruction where there is one (chosen when the
// program runs) and tables elsewhere, with the same results.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32cUpdate(uint32_t crc, const void* data, size_t n);

// The table-driven computation alone, for CPUs without the instruction and
// for the tests that compare the two.
uint32_t crc32cUpdatePortable(uint32_t crc, const void* data, size_t n);

// The checksum of A followed by B, from the checksums of A and of B and the
// length of B; for pieces summed apart, on other threads.
uint32_t crc32cJoin(uint32_t crcA, uint32_t crcB, int64_t lengthB);
