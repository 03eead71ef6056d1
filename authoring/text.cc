/*
 * Both converters decode the whole input to code points, then map each one to a single code page
 * 437 byte. They differ when decoding fails: convertLine stops at once, while convertDocument
 * first converts what did decode, so that its error can give a line and column. After a failure
 * the output may hold a partial conversion and should not be used.
 */
#include "authoring/text.h"

#include <cstdio>
#include <vector>

#include "platform/codepage.h"
#include "platform/locale.h"

namespace {

constexpr uint32_t kFirstPrintable = 0x20;
constexpr uint32_t kDelete = 0x7F;
constexpr uint32_t kLineFeed = 0x0A;
constexpr uint32_t kCarriageReturn = 0x0D;
constexpr uint32_t kByteOrderMark = 0xFEFF;
constexpr size_t kReserveLineEnds = 16;  // room for one CR in 16 characters

std::string codePointName(uint32_t cp) {
  char buf[16];
  snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

// The 1-based character number of byte `offset`, counting decoded
// characters before it.
size_t characterAt(const std::string& text, size_t offset) {
  // Decodes the bytes before the offset again just to count them: two characters before the bad
  // byte give 3.
  std::vector<uint32_t> before;
  size_t ignored;
  decodeLocaleText(text.substr(0, offset), &before, &ignored);
  return before.size() + 1;
}

}  // namespace

// On success *characters equals the length of *cp437, as each character gives one byte; on failure
// it is not set.
bool convertLine(const std::string& localeText, std::string* cp437, size_t* characters,
                 std::string* error) {
  std::vector<uint32_t> cps;
  size_t bad;
  if (!decodeLocaleText(localeText, &cps, &bad)) {
    *error = "character " + std::to_string(characterAt(localeText, bad)) +
             " is not text in the locale's character set";
    return false;
  }
  cp437->clear();
  for (size_t i = 0; i < cps.size(); ++i) {
    unsigned char b;
    if (cps[i] < kFirstPrintable || cps[i] == kDelete) {
      *error = "character " + std::to_string(i + 1) + " is a control character";
      return false;
    }
    if (!unicodeToCp437(cps[i], &b)) {
      *error = "character " + std::to_string(i + 1) + " (" + codePointName(cps[i]) +
               ") has no code page 437 form";
      return false;
    }
    cp437->push_back(static_cast<char>(b));
  }
  *characters = cps.size();
  return true;
}

bool convertDocument(const std::string& localeText, std::string* cp437, std::string* error) {
  std::vector<uint32_t> cps;
  size_t bad;
  bool decoded = decodeLocaleText(localeText, &cps, &bad);
  // Lines and columns are counted over what decoded, so a bad byte is
  // placed after the last good character.
  size_t line = 1, column = 1;
  cp437->clear();
  // Only a guess at the size, 1700 bytes for 1600 characters; more line ends than that merely make
  // the string grow.
  cp437->reserve(cps.size() + cps.size() / kReserveLineEnds);
  // A byte order mark marks the encoding and is no character of the text.
  size_t first = !cps.empty() && cps[0] == kByteOrderMark ? 1 : 0;
  for (size_t i = first; i < cps.size(); ++i) {
    uint32_t cp = cps[i];
    if (cp == kLineFeed) {
      // Looks at the input, not the output, so CR LF gains no second CR. The test for 0 keeps the
      // index from going below the start.
      if (i == 0 || cps[i - 1] != kCarriageReturn) {
        cp437->push_back(static_cast<char>(kCarriageReturn));
      }
      cp437->push_back(static_cast<char>(kLineFeed));
      ++line;
      column = 1;
      continue;
    }
    unsigned char b;
    if (!unicodeToCp437(cp, &b)) {
      *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
               codePointName(cp) + " has no code page 437 form";
      return false;
    }
    cp437->push_back(static_cast<char>(b));
    ++column;
  }
  if (!decoded) {
    *error = "line " + std::to_string(line) + ", column " + std::to_string(column) +
             ": not text in the locale's character set";
    return false;
  }
  return true;
}
