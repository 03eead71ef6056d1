/*
 * Turns a commit's journal into bytes and back, finds one in the current directory and writes a
 * new one. Encoding appends the fields in order and closes with a CRC over them; decoding walks
 * the same fields with a running offset, proving each length before it reads what lies behind it.
 * The search and the writer both build on this pair, and leave file access to the platform
 * helpers. No state is kept between calls: results go out through the pointers passed in.
 */
#include "journal/journal.h"

#include <stdio.h>
#include <string.h>

#include <array>

#include "bytes/little_endian.h"
#include "platform/files.h"

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

// Entry i is the remainder of the single byte i after eight shifts, low bit first. For i = 128,
// seven shifts bring the 1 down to bit 0 and the eighth leaves 0xEDB88320 itself.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// Does no bounds check: the caller must already have proved that at + count lies within bytes.
uint64_t le(const std::string& bytes, size_t at, int count) {
  return loadLe(reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
}

// The result is the constant false, so that a failed check can record its problem and return in
// one statement.
bool damaged(std::string* problem, const std::string& what) {
  if (problem != nullptr) *problem = what;
  return false;
}

// The count of `width` bytes at *at, which moves past it; false, with the
// problem "WHAT N exceeds MAX", when it is above max.
bool boundedCount(const std::string& bytes, size_t* at, int width, size_t max, const char* what,
                  size_t* count, std::string* problem) {
  *count = le(bytes, *at, width);
  *at += static_cast<size_t>(width);
  if (*count <= max) return true;
  return damaged(problem, std::string(what) + " " + std::to_string(*count) + " exceeds " +
                              std::to_string(max));
}

}  // namespace

// The register starts as all ones and is inverted at the end, so leading zero bytes change the
// result; for n = 0 the two cancel out and the result is 0.
uint32_t crc32Of(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string encodeJournal(const Journal& journal) {
  std::string out(kJournalMagic, kJournalMagicSize);
  appendLe(&out, static_cast<uint32_t>(journal.descriptionFileName.size()), 2);
  out += journal.descriptionFileName;
  appendLe(&out, static_cast<uint32_t>(journal.descriptionBytes.size()), 4);
  out += journal.descriptionBytes;
  appendLe(&out, static_cast<uint32_t>(journal.entries.size()), 4);
  for (const JournalEntry& e : journal.entries) {
    appendLe(&out, e.size, 8);
    appendLe(&out, e.crc32c, 4);
  }
  // The CRC is computed before appendLe runs, so it covers everything but itself.
  appendLe(&out, crc32Of(out.data(), out.size()), 4);
  return out;
}

JournalCheck decodeJournal(const std::string& bytes, Journal* journal, std::string* problem) {
  if (bytes.size() < kJournalMagicSize || bytes.compare(0, kJournalMagicSize, kJournalMagic) != 0) {
    if (problem != nullptr) *problem = "no journal magic";
    return JournalCheck::NotAJournal;
  }
  auto check = [&]() -> bool {
    size_t at = kJournalMagicSize;
    if (bytes.size() < at + 2) return damaged(problem, "cut short in the name length");
    size_t n = le(bytes, at, 2);
    at += 2;
    if (n == 0 || n > kJournalMaxName) {
      return damaged(problem, "name length " + std::to_string(n) + " out of range 1 to " +
                                  std::to_string(kJournalMaxName));
    }
    // The extra 4 bytes are the description length that follows the name; boundedCount reads it
    // below without a check of its own.
    if (bytes.size() < at + n + 4) return damaged(problem, "cut short in the name");
    std::string name = bytes.substr(at, n);
    if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
      return damaged(problem, "the name holds a NUL or a slash");
    }
    at += n;
    size_t m = 0;
    if (!boundedCount(bytes, &at, 4, kJournalMaxDescription, "description length", &m, problem)) {
      return false;
    }
    // Here the extra 4 bytes are the entry count.
    if (bytes.size() < at + m + 4) return damaged(problem, "cut short in the description");
    size_t description = at;
    at += m;
    size_t k = 0;
    if (!boundedCount(bytes, &at, 4, kJournalMaxEntries, "entry count", &k, problem)) return false;
    // The bounds on m and k were tested first, which keeps this sum small. With an 8-byte name,
    // 100 description bytes and 2 entries, at is 126 here and expected is 126 + 24 + 4 = 154.
    size_t expected = at + k * kJournalEntrySize + 4;
    if (bytes.size() != expected) {
      return damaged(problem, (bytes.size() < expected ? "cut short: " : "too long: ") +
                                  std::to_string(bytes.size()) + " bytes, " +
                                  std::to_string(expected) + " expected");
    }
    uint32_t stored = static_cast<uint32_t>(le(bytes, expected - 4, 4));
    uint32_t computed = crc32Of(bytes.data(), expected - 4);
    if (stored != computed) {
      char text[64];
      snprintf(text, sizeof text, "checksum %08X, computed %08X", stored, computed);
      return damaged(problem, text);
    }
    // Nothing is stored before the checksum has matched, so a damaged file leaves the caller's
    // journal untouched.
    journal->descriptionFileName = name;
    journal->descriptionBytes = bytes.substr(description, m);
    journal->entries.clear();
    // boundedCount left at just behind the entry count, on the first record.
    for (size_t i = 0; i < k; ++i, at += kJournalEntrySize) {
      journal->entries.push_back({le(bytes, at, 8), static_cast<uint32_t>(le(bytes, at + 8, 4))});
    }
    return true;
  };
  if (!check()) return JournalCheck::Damaged;
  if (problem != nullptr) problem->clear();
  return JournalCheck::Valid;
}

JournalSearch findJournal(std::string* name, Journal* journal) {
  JournalSearch result = JournalSearch::None;
  for (const std::string& candidate : findFilesWithSuffix(kJournalSuffix)) {
    std::string bytes;
    bool read = readWholeFile(candidate.c_str(), kJournalMaxSize, &bytes);
    // A file that cannot be read keeps this value: it may be a journal, so it is reported rather
    // than skipped.
    JournalCheck check = JournalCheck::Damaged;
    Journal contents;
    if (read) check = decodeJournal(bytes, &contents, nullptr);
    if (read && check == JournalCheck::NotAJournal) continue;
    // A damaged or unreadable first candidate counts here too; *name then still holds that first
    // one.
    if (result != JournalSearch::None) return JournalSearch::Several;
    *name = candidate;
    // A journal under another name than its description's would escape the
    // name checks that keep the commit from replacing or deleting it.
    bool ownName = check == JournalCheck::Valid &&
                   sameNameIgnoringCase(candidate.c_str(),
                                        deriveName(contents.descriptionFileName, kJournalSuffix).c_str());
    if (ownName) {
      *journal = contents;
      result = JournalSearch::Found;
    } else {
      result = JournalSearch::Damaged;
    }
  }
  return result;
}

bool isJournalLeftover(const char* name) {
  std::string head;
  if (!readWholeFile(name, kJournalMagicSize, &head)) return false;
  // Only the bytes present are compared, since a write may have stopped inside the magic: "UPK"
  // matches on 3 bytes, and an empty file on none.
  return memcmp(head.data(), kJournalMagic, head.size() < kJournalMagicSize ? head.size()
                                                                             : kJournalMagicSize) == 0;
}

bool writeJournal(const UpgradeInfo& info, const std::vector<JournalEntry>& entries) {
  // Any file under the journal's name is not a journal (the search before
  // the load would have taken one), and a temporary file that does not
  // begin like one is not a leftover of ours: both belong to the product
  // or its user, and the commit must neither replace nor delete them.
  std::string existing;
  if (lookupName(info.journalFileName.c_str(), &existing)) return false;
  if (lookupName(info.journalTempFileName.c_str(), &existing) &&
      !isJournalLeftover(existing.c_str())) {
    return false;
  }
  Journal journal{info.descriptionFileName, info.bytesRead, entries};
  return writeFileDurably(info.journalTempFileName.c_str(), info.journalFileName.c_str(),
                          encodeJournal(journal));
}

bool findOtherDescription(const Journal& journal, std::string* other) {
  const std::string& ours = journal.descriptionBytes;
  for (const std::string& name : findFilesWithSuffix(kDescriptionSuffix)) {
    // The loader reads no further than the entries, so bytes after them
    // make no other upgrade.
    std::string bytes;
    bool read = readWholeFile(name.c_str(), ours.size(), &bytes);
    // A prefix comparison: with 100 bytes in the journal, a file of 99 is another description,
    // while one of 120 whose first 100 agree is the same.
    if (!read || bytes.size() < ours.size() || bytes.compare(0, ours.size(), ours) != 0) {
      *other = name;
      return true;
    }
  }
  return false;
}
