// Code page 437, the character set of every text the upgrade files hold.
#pragma once

#include <cstdint>
#include <string>

// The Unicode code point of a code page 437 byte. Bytes below 0x80 map to
// themselves (control bytes included).
uint32_t cp437ToUnicode(unsigned char byte);

// The code page 437 byte for a code point; false when code page 437 has no
// such character.
bool unicodeToCp437(uint32_t codePoint, unsigned char* byte);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(uint32_t codePoint, std::string* out);

// Code page 437 text in UTF-8.
std::string cp437ToUtf8(const char* text, size_t n);
inline std::string cp437ToUtf8(const std::string& text) {
  return cp437ToUtf8(text.data(), text.size());
}

// Decodes one UTF-8 sequence at text[*pos], advancing *pos; false (and *pos
// left alone) on a malformed or truncated sequence.
bool decodeUtf8(const std::string& text, size_t* pos, uint32_t* codePoint);
