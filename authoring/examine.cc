/*
 * Tells from a file's first bytes and its name what kind of file it is and puts a field-by-field
 * account of it into a FileReport. inspectFile points the file-wide `out` at the caller's report,
 * opens one stream and hands it to a single inspector; helpers add fields, notes and problems
 * through `out`, so two inspections cannot run at once. The inspectors of patch data, journals and
 * descriptions read on from where the stream stands, so each probe that reads ahead has to seek
 * back to 0 first. A false result means damaged or unreadable, and the fields found before the
 * damage stay in the report.
 */
#include "authoring/examine.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "authoring/names.h"
#include "authoring/program.h"
#include "authoring/report.h"
#include "bytes/little_endian.h"
#include "description/checksums.h"
#include "description/upgrade_info.h"
#include "journal/journal.h"
#include "patchdata/delta.h"
#include "patchdata/format.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "platform/stream.h"

namespace {

constexpr size_t kInspectBufferSize = 64 * 1024;
constexpr size_t kChunkSize = 4096;
constexpr size_t kSniffSize = 4;  // enough for the patch and journal magics
// The size of a tagged description with the most entries allowed; it serves as the reading limit
// for the description that lies beside a checksum file.
constexpr size_t kMaxDescriptionSize = kTaggedHeaderSize + kMaxEntries * kFileEntrySize;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstHigh = 0x80;

// Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole path is returned.
std::string baseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// A code page 437 field for the screen: its text up to the first NUL,
// control bytes as \xNN, high bytes as their characters in a UTF-8 locale.
std::string shown(const unsigned char* bytes, size_t width) {
  std::string out = "\"";
  size_t n = 0;
  while (n < width && bytes[n] != 0) ++n;
  // Stops at the first NUL, so whatever follows it in the field is not shown.
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = bytes[i];
    if (c < kFirstPrintable || c == kDelete || (c >= kFirstHigh && !localeIsUtf8())) {
      char esc[8];
      // The escape takes four characters and a NUL, which fits the eight bytes of esc.
      snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else if (c >= kFirstHigh) {
      appendUtf8(cp437ToUnicode(c), &out);
    } else {
      // Quotes and backslashes get a backslash of their own, so that a literal \x41 in the field
      // cannot be mistaken for an escaped byte.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  if (n == width) out += " (fills the field, no NUL)";
  return out;
}

// Code page 437 text as the console shows it in this locale.
std::string forScreen(const std::string& cp437) {
  return localeIsUtf8() ? cp437ToUtf8(cp437) : cp437;
}

// The stream of the inspected file with the size it had when it was opened. The position moves
// with each read, so code that reports an offset has to take offset() before it reads.
struct Reader {
  ReadStream stream;
  int64_t size = 0;
  int64_t offset() const { return readOffset(&stream); }
};

// The report of the file being inspected.
FileReport* out = nullptr;

// Records a problem but does not stop the inspection: the caller has to return false or clear its
// own intact flag.
void damaged(int64_t offset, const std::string& what) { addProblem(out, offset, what); }

void note(const std::string& text) { addNote(out, text); }

// A fact with no place in the file.
void property(const char* name, const std::string& text) {
  addField(out, kNoOffset, name, text, textValue(text));
}

// Reads a field of n bytes or reports where the file ends inside it.
bool field(Reader* r, unsigned char* dst, size_t n, const char* name) {
  // Taken before the read, so that a short field is reported at its first byte and not at the end
  // of the file.
  int64_t at = r->offset();
  size_t got = readBlock(&r->stream, dst, n);
  if (got == n) return true;
  damaged(at, std::string("the file ends inside ") + name + " (" + std::to_string(n) +
                  " bytes needed, " + std::to_string(got) + " present)");
  return false;
}

void line(int64_t offset, const char* name, const std::string& shownValue,
          ReportValue value = ReportValue()) {
  addField(out, offset, name, shownValue, std::move(value));
}

// A text field's bytes up to its first NUL, for the report's value.
std::string fieldText(const unsigned char* bytes, size_t width) {
  // Gives the raw bytes, without the quotes, escapes and character conversion that shown() adds
  // for the screen.
  size_t n = 0;
  while (n < width && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

// A description held in memory, read field by field the way the loader
// reads it, with the offset of each field.
struct Bytes {
  // A reference, not a copy: the string has to outlive this object.
  const std::string& data;
  size_t pos = 0;
  bool field(unsigned char* dst, size_t n, const char* name) {
    // The subtraction cannot wrap, because pos never passes data.size(): it moves over the tag
    // only when the tag is there, and by n only when n bytes were present. With 10 bytes, pos 8
    // and n 4, got is 2; the problem is reported at 8 and pos stays there.
    size_t got = data.size() - pos < n ? data.size() - pos : n;
    memcpy(dst, data.data() + pos, got);
    if (got == n) {
      pos += n;
      return true;
    }
    damaged(static_cast<int64_t>(pos), std::string("the file ends inside ") + name + " (" +
                                           std::to_string(n) + " bytes needed, " +
                                           std::to_string(got) + " present)");
    return false;
  }
};

// The header's fields of description bytes, up to the entry count, which
// goes to *count; false where the bytes end inside one or the count is
// negative.
bool showDescriptionHeader(Bytes* b, const std::string& bytes, int16_t* count) {
  // The length is tested first, so the two tag bytes are looked at only when they exist.
  bool tagged = bytes.size() >= kFormatTagSize &&
                isFormatTag(static_cast<unsigned char>(bytes[0]),
                            static_cast<unsigned char>(bytes[1]));
  note(std::string(tagged ? "tagged" : "untagged") + " layout");
  if (bytes.size() < kFormatTagSize) {
    damaged(0, "the file is shorter than the 2 bytes of its first read");
    return false;
  }
  // One buffer serves all the reads below, so no header field may be wider than
  // kProductNameFieldSize.
  unsigned char buf[kProductNameFieldSize];
  if (tagged) {
    std::string tag = "\"";
    tag.append(bytes, 0, kFormatTagSize);
    tag += '"';
    line(0, "formatTag", tag, textValue(bytes.substr(0, kFormatTagSize)));
    // Steps over the tag by hand, as it was taken straight from `bytes`. In an untagged
    // description pos stays 0 and those same two bytes are the start of productName.
    b->pos = kFormatTagSize;
    if (!b->field(buf, kRequiredSpaceSize, "requiredSpace")) return false;
    // The cast makes the value signed, so that it can be compared with kNoSpaceTest and is
    // reported with its sign.
    int32_t space = static_cast<int32_t>(loadLe32(buf));
    line(kFormatTagSize, "requiredSpace",
         std::to_string(space) + (space == kNoSpaceTest ? " (no free-space test)" : " bytes"),
         numberValue(space));
  }
  struct {
    const char* name;
    size_t width;
  } texts[] = {{"productName", kProductNameFieldSize},
               {"patchNumber", kPatchNumberFieldSize},
               {"oldVersion", kVersionFieldSize},
               {"newVersion", kVersionFieldSize}};
  // The table's order is the order of the fields in the file; each read starts where the one
  // before it ended.
  for (auto& t : texts) {
    int64_t at = static_cast<int64_t>(b->pos);
    if (!b->field(buf, t.width, t.name)) return false;
    std::string value = shown(buf, t.width);
    // The version fields are recognised by their width alone, so another field given this width
    // would get a version label too.
    if (t.width == kVersionFieldSize) {
      VersionLabel label;
      // One byte longer than the field and zeroed, so the text ends in a NUL even when the version
      // fills its field.
      char version[kVersionFieldSize + 1] = {};
      memcpy(version, buf, t.width);
      makeVersionLabel(&label, version);
      value += " (shown as " + std::string(label.text) + ")";
    }
    line(at, t.name, value, textValue(fieldText(buf, t.width)));
  }
  int64_t at = static_cast<int64_t>(b->pos);
  if (!b->field(buf, kEntryCountSize, "entryCount")) return false;
  *count = static_cast<int16_t>(loadLe16(buf));
  // Reported before the sign test, so that a negative count still shows up as a field.
  line(at, "entryCount", std::to_string(*count), numberValue(*count));
  if (*count < 0) {
    damaged(at, "entryCount is negative (the upgrade program says it has no memory for it)");
    return false;
  }
  return true;
}

// The four names of each of `count` entries; false where the bytes end
// inside one.
bool showDescriptionEntries(Bytes* b, int count) {
  // A count of 0 reads nothing and is no damage here; the loader's verdict follows in that case
  // too.
  for (int i = 0; i < count; ++i) {
    int64_t at = static_cast<int64_t>(b->pos);
    unsigned char e[kFileEntrySize];
    std::string name = "entry " + std::to_string(i + 1);
    if (!b->field(e, kFileEntrySize, name.c_str())) return false;
    ReportValue names;
    names.type = ReportValue::Type::Names;
    const char* keys[] = {"target", "patch", "reserved", "output"};
    std::string shownNames;
    for (size_t k = 0; k < sizeof keys / sizeof keys[0]; ++k) {
      // The names lie side by side, each kNameFieldSize wide, so keys[] has to keep the order of
      // the file: the third name, k = 2, starts at 2 * kNameFieldSize within the entry.
      const unsigned char* f = e + k * kNameFieldSize;
      names.names.push_back({keys[k], fieldText(f, kNameFieldSize)});
      shownNames += std::string(k > 0 ? ", " : "") + keys[k] + " " + shown(f, kNameFieldSize);
    }
    line(at, name.c_str(), shownNames, names);
  }
  return true;
}

// The loader's own verdict on the bytes: the name rules and anything the
// fields missed. True when it loads them.
bool showLoaderVerdict(const std::string& bytes, const std::string& fileName) {
  UpgradeInfo info;
  std::string said;
  // Between the two consoleCapture calls the loader's messages go into `said` instead of onto the
  // screen. Capturing has to end before `said` goes out of scope, and before anything else is
  // meant to reach the console.
  consoleCapture(&said);
  bool loads = decodeUpgradeInfo(bytes, fileName, &info);
  consoleCapture(nullptr);
  while (!said.empty() && said.back() == '\n') said.pop_back();
  if (loads) {
    note("the upgrade program: loads it (the free-space test aside)");
  } else {
    addVerdict(out, "the upgrade program: " + forScreen(said));
  }
  return loads;
}

// Prints the fields of description bytes; `fileName` is the name the
// loader would have found them under. `total` is the size of the whole file,
// of which `bytes` may hold only the part the loader can read.
bool showDescription(const std::string& bytes, int64_t total, const std::string& fileName) {
  Bytes b{bytes};
  int16_t count = 0;
  // When the bytes end early or the count is negative, the problem is already reported and the
  // loader is not asked as well.
  if (!showDescriptionHeader(&b, bytes, &count) || !showDescriptionEntries(&b, count)) {
    return false;
  }
  // Compared with the size of the whole file, because `bytes` may have been cut at what the loader
  // can read. With 1000 bytes in the file and the last entry ending at 900, the note says 100.
  if (static_cast<int64_t>(b.pos) < total) {
    note(std::to_string(total - static_cast<int64_t>(b.pos)) +
         " bytes after the last entry (never read)");
  }
  note("program " + deriveName(fileName, kProgramSuffix) + ", bug-fix list " +
       deriveName(fileName, kBugListSuffix));
  return showLoaderVerdict(bytes, fileName);
}

// The part of a file the loader can read: the tagged header and the most
// entries a count can announce.
bool readLoaderPart(Reader* r, std::string* bytes) {
  constexpr size_t kMostUseful = kTaggedHeaderSize + kMaxEntries * kFileEntrySize;
  bytes->clear();
  unsigned char chunk[kChunkSize];
  // Reads in chunks until kMostUseful bytes are held or nothing more comes. The last request is
  // cut to what is still wanted, so the result never exceeds that size however large the file is.
  while (bytes->size() < kMostUseful) {
    size_t want = kMostUseful - bytes->size() < sizeof chunk ? kMostUseful - bytes->size()
                                                             : sizeof chunk;
    size_t n = readBlock(&r->stream, chunk, want);
    if (n == 0) break;
    bytes->append(reinterpret_cast<const char*>(chunk), n);
  }
  // A read of 0 bytes may mean the end or an error, and this tells them apart. A file shorter than
  // the limit is no failure here; showDescription finds what is missing.
  return !readFailed(&r->stream);
}

bool inspectDescription(const std::string& path, Reader* r) {
  out->kind = "description";
  out->heading = "description file, " + std::to_string(r->size) + " bytes";
  std::string bytes;
  if (!readLoaderPart(r, &bytes)) {
    addVerdict(out, "cannot be read to its end");
    return false;
  }
  // Passes the file's real size beside the bytes, so that data beyond the part that was read is
  // still counted as unread.
  return showDescription(bytes, r->size, baseName(path));
}

bool inspectJournal(Reader* r) {
  out->kind = "journal";
  out->heading = "journal of an interrupted commit, " + std::to_string(r->size) + " bytes";
  // Tested before reading, which bounds the memory used below. The problem is placed at the first
  // byte beyond the limit.
  if (r->size > static_cast<int64_t>(kJournalMaxSize)) {
    damaged(static_cast<int64_t>(kJournalMaxSize),
            "longer than any journal (" + std::to_string(kJournalMaxSize) + " bytes at most)");
    return false;
  }
  std::string bytes;
  unsigned char chunk[kChunkSize];
  while (size_t n = readBlock(&r->stream, chunk, sizeof chunk)) {
    bytes.append(reinterpret_cast<const char*>(chunk), n);
  }
  Journal journal;
  std::string problem;
  // The journal is decoded as a whole before any field is shown. The offsets below are worked out
  // from the decoded sizes, so they hold only for a journal found valid.
  if (decodeJournal(bytes, &journal, &problem) != JournalCheck::Valid) {
    damaged(kNoOffset, problem);
    return false;
  }
  line(0, "magic", "\"UPKJNL\\r\\n\"");
  // From here `at` walks the layout. The name and the description are each preceded by a length,
  // and the reported offset is that of the length, not of the data behind it.
  int64_t at = static_cast<int64_t>(kJournalMagicSize);
  line(at, "name", "\"" + journal.descriptionFileName + "\"",
       textValue(journal.descriptionFileName));
  at += static_cast<int64_t>(kJournalNameLengthSize + journal.descriptionFileName.size());
  line(at, "description",
       std::to_string(journal.descriptionBytes.size()) + " bytes, checksum right");
  at += static_cast<int64_t>(kJournalLengthSize + journal.descriptionBytes.size());
  line(at, "entries", std::to_string(journal.entries.size()),
       numberValue(static_cast<int64_t>(journal.entries.size())));
  // Steps over the entry count, so `at` now names the first entry; the loop then moves it by one
  // entry size each time.
  at += static_cast<int64_t>(kJournalLengthSize);
  for (size_t i = 0; i < journal.entries.size(); ++i, at += kJournalEntrySize) {
    char text[64];
    // The longest result is 56 characters, with a 20-digit size, so 64 bytes are enough.
    snprintf(text, sizeof text, "new file of %" PRIu64 " bytes, CRC-32C %08X",
             journal.entries[i].size, journal.entries[i].crc32c);
    line(at, ("entry " + std::to_string(i + 1)).c_str(), text);
  }
  // showDescription counts from the start of the description, not of the journal, so the fields
  // that follow begin again at offset 0.
  note("the description it holds (offsets within it):");
  return showDescription(journal.descriptionBytes,
                         static_cast<int64_t>(journal.descriptionBytes.size()),
                         journal.descriptionFileName);
}

// An upgrade program: what system and machine it is for, and whether it
// needs anything of the machine it runs on (an interpreter, libraries).
// Reads parts of the file being inspected for the program readers.
ReadAt readAtOf(Reader* r) {
  // The returned function keeps the pointer r, so the Reader has to outlive it, and each call
  // moves the reader's stream. Its parameter `out` hides the file-wide report inside the body.
  return [r](uint64_t offset, size_t n, std::string* out) {
    // The string is given its full size first, because readBlock writes straight into it. A read
    // that gets fewer than n bytes counts as a failure.
    out->assign(n, '\0');
    return seekTo(&r->stream, static_cast<int64_t>(offset)) &&
           readBlock(&r->stream, out->data(), n) == n;
  };
}

// A file that begins with MZ is inspected as a Windows program only when
// its PE headers can be read; a DOS program or other bytes are named for
// what they seem to be.
bool isWindowsProgram(Reader* r) {
  ProgramFacts f;
  std::string problem;
  bool pe = readProgramFacts(readAtOf(r), &f, &problem) && f.isWindows;
  // Reading the headers moved the stream. The inspector chosen next may read from the current
  // position, so it is put back whatever the answer.
  seekTo(&r->stream, 0);
  return pe;
}

bool inspectProgram(Reader* r) {
  out->kind = "program";
  out->heading = "program, " + std::to_string(r->size) + " bytes";
  ReadAt readAt = readAtOf(r);
  ProgramFacts f;
  std::string problem;
  if (!readProgramFacts(readAt, &f, &problem)) {
    damaged(kNoOffset, problem);
    return false;
  }
  static const char* const kTypes[] = {"no file type", "relocatable object", "executable",
                                       "position-independent executable or library",
                                       "core dump"};
  // Types 0 to 4 have names in the table; a higher number is shown as it is, for example "type 5".
  std::string type = f.type < std::size(kTypes) ? kTypes[f.type] : "type " + std::to_string(f.type);
  if (f.isWindows) {
    property("format", std::string("PE") + (f.bits == 64 ? "32+" : "32") + ", " + type);
  } else {
    property("format", "ELF, " + std::to_string(f.bits) + "-bit " +
                          (f.bigEndian ? "big" : "little") + "-endian, " + type);
  }
  std::string system = f.isLinux ? "Linux" : f.isWindows ? "Windows" : describeSystem(f);
  if (f.isLinux && !f.abiNote.empty()) {
    // Keeps what follows the first space: a note "Linux 3.2.0" gives "kernel 3.2.0 or later". A
    // note without a space is used whole, because npos + 1 is 0.
    system += ", kernel " + f.abiNote.substr(f.abiNote.find(' ') + 1) + " or later";
  }
  property("system", system);
  property("architecture", machineName(f.machine));
  const TargetSystem* target = targetOf(f);
  // A program for none of the known targets is still reported as intact; the field just says so
  // and lists the names that are known.
  property("target",
           target ? target->name : "none that mkupgrade knows (" + targetNames() + ")");
  std::string windowsOwn;
  for (const std::string& n : f.systemLibraries) windowsOwn += (windowsOwn.empty() ? "" : ", ") + n;
  // A static Windows program can still import DLLs of the system, so it is tested before the
  // general static case and its imports are listed.
  if (f.isWindows && f.isStatic()) {
    property("linking", "static: imports only Windows' own DLLs (" +
                            (windowsOwn.empty() ? std::string("none") : windowsOwn) + ")");
  } else if (f.isStatic()) {
    property("linking", "static: no program interpreter, no needed library");
  } else {
    property("linking", std::string("dynamic: ") +
                            (f.interpreter.empty() ? "no program interpreter"
                                                   : "program interpreter " + f.interpreter));
    std::string needed;
    for (const std::string& n : f.needed) needed += (needed.empty() ? "" : ", ") + n;
    property("needs", needed.empty() ? "no library" : needed);
  }
  property("patch bodies", appliesDeltaBodies(out->path)
                               ? "XOR, change records and delta"
                               : "XOR and change records only: mkupgrade makes no delta for it");
  return true;
}

// A delta body, after the prefix: its table, its frames, and a walk
// through its steps without the old file, which checks everything in it
// but the bytes it would make.
bool inspectDelta(Reader* r, const PatchHeader& header) {
  int64_t at = r->offset();
  DeltaStats stats;
  // The empty names and the two null pointers stand where the old file and the output would be;
  // the body comes from the reader's stream, which has to stand just after the fingerprint.
  // decodeDelta leaves its findings in `stats`.
  DeltaJob job{"", "", out->path.c_str(), &r->stream, nullptr, nullptr,
               header.oldSize, header.newSize, {}, {}, &stats};
  DeltaResult result = decodeDelta(&job);
  // A failure that names no frame is taken to lie in the table. The frame sizes cannot be relied
  // on then, so nothing more is listed. Past this point either all went well or failedFrame is a
  // valid index.
  if (stats.failedFrame < 0 && result != DeltaResult::kDone) {
    damaged(at, std::string("the delta's table: ") +
                    (*stats.problem ? stats.problem : "cannot be read"));
    return false;
  }
  line(at, "table", std::to_string(kDeltaTableSize) + " bytes: the sizes of the first " +
                        std::to_string(kDeltaFrames - 1) + " frames");
  at += static_cast<int64_t>(kDeltaTableSize);
  // Keeps where each frame begins, because `at` has run past them all by the time a failure is
  // reported. If the first frame starts at 300 and has 10 bytes, the second starts at 310, and a
  // failure in it is reported at 310.
  int64_t starts[kDeltaFrames];
  for (int i = 0; i < kDeltaFrames; ++i) {
    starts[i] = at;
    line(at, deltaFrameName(i),
         std::to_string(stats.frameBytes[i]) + " bytes compressed" +
             (i == kDeltaFrames - 1 ? ", to the end of the file" : ""),
         numberValue(stats.frameBytes[i]));
    at += stats.frameBytes[i];
  }
  // Comes after the list of frames, so that a damaged delta still shows its frame sizes. The
  // offset is the start of the failing frame, not the exact byte; the number of steps done narrows
  // it down.
  if (result != DeltaResult::kDone) {
    int64_t where = stats.failedFrame < 0 ? at : starts[stats.failedFrame];
    damaged(where, std::string("in the ") + deltaFrameName(stats.failedFrame) + " frame: " +
                       stats.problem + " (after " + std::to_string(stats.steps) + " steps)");
    return false;
  }
  note(std::to_string(stats.steps) + " steps: " + std::to_string(stats.addedBytes) +
       " bytes from the old file (" + std::to_string(stats.changedBytes) + " of them changed), " +
       std::to_string(stats.insertedBytes) + " inserted");
  note("makes a file of " + std::to_string(header.newSize) + " bytes from one of " +
       std::to_string(header.oldSize) + " bytes");
  return true;
}

bool isDelta(const PatchHeader& header) {
  // Compares the whole magic with its NUL, unlike inspectFile, which looks at the letters alone.
  return memcmp(header.magic, kDeltaMagic, sizeof kDeltaMagic) == 0;
}

std::string shownMagic(const PatchHeader& header) {
  std::string magic = "\"";
  // Does not stop at a NUL as shown() does, so the closing NUL appears as \x00. Bytes from 0x7F up
  // are escaped in every locale.
  for (size_t i = 0; i < kPatchMagicSize; ++i) {
    unsigned char c = header.magic[i];
    if (c >= kFirstPrintable && c < kDelete) {
      magic.push_back(static_cast<char>(c));
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02X", c);
      magic += esc;
    }
  }
  return magic + "\"";
}

// The header's fields. False when the rest cannot be read as a patch (no
// header, or not the magic); *intact is cleared for a damaged field.
bool showPatchHeader(Reader* r, PatchHeader* header, bool* intact) {
  unsigned char h[kPatchHeaderSize];
  if (!field(r, h, kPatchHeaderSize, "the header")) return false;
  *header = decodePatchHeader(h);
  // Shown before it is judged, so that the report holds the actual bytes of a wrong magic.
  line(0, "magic", shownMagic(*header),
       textValue(std::string(reinterpret_cast<const char*>(header->magic), kPatchMagicSize)));
  bool delta = isDelta(*header);
  if (!hasPatchMagic(*header) && !delta) {
    damaged(0, "the magic is not \"QVZ\" or \"QVD\" and a NUL: the upgrade program rejects "
               "the file");
    return false;
  }
  line(kOldSizeOffset, "oldSize", std::to_string(header->oldSize), numberValue(header->oldSize));
  // The remark on a smaller newSize is left out for a delta, whose output is newSize bytes long
  // and may be shorter than the old file.
  line(kNewSizeOffset, "newSize",
       std::to_string(header->newSize) + (!delta && header->newSize < header->oldSize
                                              ? " (below oldSize: no tail; the output keeps "
                                                "oldSize bytes)"
                                              : ""),
       numberValue(header->newSize));
  // Any mode other than kModeXor counts as change records; showBody makes the same choice, and the
  // two have to agree.
  bool records = header->mode != kModeXor;
  if (delta) {
    line(kModeOffset, "mode", "layout " + std::to_string(header->mode) + " (delta)",
         numberValue(header->mode));
    // In a delta the mode field holds a layout number. What follows an unknown layout cannot be
    // interpreted, so reading stops here.
    if (header->mode != kDeltaLayout) {
      damaged(kModeOffset, "a delta layout this program does not know (it knows " +
                               std::to_string(kDeltaLayout) + "): the upgrade program rejects the file");
      return false;
    }
  } else {
    line(kModeOffset, "mode",
         std::to_string(header->mode) + (records ? " (change records)" : " (XOR)"),
         numberValue(header->mode));
  }
  // Clears the flag but goes on, so that the remaining parts are still shown. For a positional
  // body inspectPatch then uses 0 as the old size.
  if (header->oldSize < 0) {
    damaged(kOldSizeOffset, "oldSize is negative: no installed file has that size");
    *intact = false;
  }
  return true;
}

// The fingerprint: how many samples lie in the old file, and a sample past
// its end that is not 0xFF (no file can match it).
bool showFingerprint(Reader* r, const PatchHeader& header, bool* intact) {
  Fingerprint fp;
  if (!field(r, fp.bytes, kFingerprintSize, "the fingerprint")) return false;
  int inside = 0;
  int badPastEnd = -1;
  for (int j = 0; j < static_cast<int>(kFingerprintSize); ++j) {
    // A sample whose place lies at or past oldSize has no byte in the old file, so it has to hold
    // the past-end value. The first one that does not is remembered, and the count goes on.
    if (fingerprintOffset(j, header.oldSize) < header.oldSize) {
      ++inside;
    } else if (fp.bytes[j] != kPastEndSample && badPastEnd < 0) {
      badPastEnd = j;
    }
  }
  line(kPatchHeaderSize, "fingerprint",
       "256 samples, step " + std::to_string(header.oldSize / kFingerprintDivisor) + ": " +
           std::to_string(inside) + " from the file, " +
           std::to_string(static_cast<int>(kFingerprintSize) - inside) + " past its end");
  if (badPastEnd >= 0) {
    // The samples are single bytes right after the header, so sample 5 lies at kPatchHeaderSize +
    // 5.
    damaged(static_cast<int64_t>(kPatchHeaderSize) + badPastEnd,
            "fingerprint sample " + std::to_string(badPastEnd) +
                " lies past the end of the old file but is not 0xFF: no file matches it");
    *intact = false;
  }
  return true;
}

// The change records up to and including the closing one.
bool showRecordBody(Reader* r, const PatchHeader& header, int64_t bodyStart) {
  int64_t applied = 0;
  // `previous` is the position last applied. Reading a record and judging it both need it, so it
  // has to be updated before the next read.
  int32_t previous = kFirstPrevious, first = -1;
  for (;;) {
    // Taken before the read. When the record turns out to be the closing one, `at` is where the
    // applied records end, so the body size shown leaves the closing record out, while
    // PairScan::recordBodySize includes it.
    int64_t at = r->offset();
    ChangeRecord rec;
    if (!readChangeRecord(&r->stream, previous, &rec)) {
      damaged(at, "the file ends inside change record " + std::to_string(applied + 1) +
                      (applied == 0 ? "; a body needs its closing record"
                                    : " (after " + std::to_string(applied) +
                                          " applied records, the closing record is missing)"));
      return false;
    }
    // The body has no count and no separate end mark: the first record that does not apply closes
    // it. With oldSize 100 and records at 10, 40 and 100, two are applied, the report says
    // positions 10 to 40, and the third closes the body. The stream is then at the tail.
    if (!changeRecordApplies(previous, rec.offset, header.oldSize)) {
      line(bodyStart, "body",
           "change records, " + std::to_string(applied) + " applied" +
               (applied > 0 ? " (positions " + std::to_string(first) + " to " +
                                  std::to_string(previous) + ")"
                            : "") +
               ", " + std::to_string(at - bodyStart) + " bytes");
      line(at, "closing", "record naming position " + std::to_string(rec.offset) +
                              (rec.offset >= header.oldSize ? " (at or past oldSize)"
                                                            : " (not ahead of the last)"));
      return true;
    }
    if (applied == 0) first = rec.offset;
    ++applied;
    previous = rec.offset;
  }
}

// The body, XOR bytes or change records; oldSize is the header's, at least 0.
bool showBody(Reader* r, const PatchHeader& header, int64_t oldSize) {
  int64_t bodyStart = r->offset();
  if (header.mode != kModeXor) return showRecordBody(r, header, bodyStart);
  // The body is measured against the file size and its bytes are not read.
  if (r->size - bodyStart < oldSize) {
    damaged(r->size, "the file ends inside the XOR body (" + std::to_string(oldSize) +
                         " bytes needed, " + std::to_string(r->size - bodyStart) + " present)");
    return false;
  }
  line(bodyStart, "body", "XOR, " + std::to_string(oldSize) + " bytes");
  // showTail takes the start of the tail from the stream's position, so the body has to be stepped
  // over here.
  seekTo(&r->stream, bodyStart + oldSize);
  return true;
}

bool showTail(Reader* r, const PatchHeader& header, int64_t oldSize) {
  // With sizes 100 and 130 the tail is 30 bytes; with 100 and 80 it is 0 and the output keeps 100
  // bytes. Both comparisons below are needed: for a header with oldSize -5 and newSize -3 the
  // first one holds, and the second keeps the tail from becoming negative.
  int64_t tailStart = r->offset();
  // The body leaves the position at oldSize, or at 0 when oldSize is
  // negative (it writes nothing then); the tail runs from there to newSize.
  int64_t tail = header.newSize > header.oldSize && header.newSize > oldSize
                     ? static_cast<int64_t>(header.newSize) - oldSize
                     : 0;
  if (r->size - tailStart < tail) {
    damaged(r->size, "the file ends inside the tail (" + std::to_string(tail) +
                         " bytes needed, " + std::to_string(r->size - tailStart) + " present)");
    return false;
  }
  line(tailStart, "tail", std::to_string(tail) + " bytes", numberValue(tail));
  // Cannot be negative, since the test above made sure that the tail is there in full.
  int64_t after = r->size - tailStart - tail;
  if (after > 0) note(std::to_string(after) + " bytes after the tail (never read)");
  note("makes a file of " + std::to_string(oldSize + tail) + " bytes from one of " +
       std::to_string(header.oldSize) + " bytes");
  return true;
}

bool inspectPatch(Reader* r) {
  out->kind = "patch";
  out->heading = "patch data file, " + std::to_string(r->size) + " bytes";
  PatchHeader header;
  bool intact = true;
  // Header, fingerprint, body and tail are read in file order, each starting where the one before
  // left the stream. A false return means that reading cannot go on; `intact` gathers damage that
  // still allows it.
  if (!showPatchHeader(r, &header, &intact) || !showFingerprint(r, header, &intact)) {
    return false;
  }
  // `intact` stands last, here and in the final return, so that a field damaged earlier does not
  // keep the rest from being inspected and reported.
  if (isDelta(header)) return inspectDelta(r, header) && intact;
  int64_t oldSize = header.oldSize > 0 ? header.oldSize : 0;
  return showBody(r, header, oldSize) && showTail(r, header, oldSize) && intact;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // "a/b" gives "a", "b" gives ".", and "/b" gives "/", because a slash at position 0 is kept.
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The description beside a checksum file, found as the upgrade program
// finds names: the exact name, else the one name equal to it ignoring case.
bool findDescriptionBeside(const std::string& sumPath, std::string* name, std::string* path) {
  // *name is set before anything below can fail, because inspectChecksums puts it into its message
  // when no description is found.
  std::string dir = directoryOf(sumPath);
  *name = deriveName(baseName(sumPath), kDescriptionSuffix);
  std::vector<DirItem> items;
  std::string error;
  if (!listDirectory(dir, &items, &error)) return false;
  int matches = 0;
  std::string found;
  for (const DirItem& item : items) {
    // An exact match settles the search, whatever was counted before it. Without one, two names
    // that differ from the wanted name in case alone make matches 2, and the search fails rather
    // than pick one.
    if (item.name == *name) {
      found = item.name;
      matches = 1;
      break;
    }
    if (upperAscii(item.name) == upperAscii(*name)) {
      ++matches;
      found = item.name;
    }
  }
  if (matches != 1) return false;
  *path = dir + "/" + found;
  return true;
}

// Reads a file, but no more than a little past `limit` bytes, so that a
// caller can tell one that is too large.
bool readSmallFile(const std::string& path, size_t limit, std::string* bytes) {
  ReadStream s;
  if (!openRead(&s, path.c_str(), StreamBuffer(kInspectBufferSize)) || !hasBuffer(&s)) {
    return false;
  }
  bytes->clear();
  while (size_t n = fillRead(&s)) {
    bytes->append(reinterpret_cast<const char*>(readSpan(&s)), n);
    consumeRead(&s, n);
    // Tested after appending, so the result can be longer than `limit` by up to one buffer fill.
    // The function still returns true then, and a caller that cares has to compare the size
    // itself.
    if (bytes->size() > limit) break;
  }
  return !readFailed(&s);
}

std::string problemText(const ChecksumProblem& p, const std::string& descriptionName) {
  switch (p.fault) {
    case ChecksumFault::NotChecksumFile:
      return std::string("the first line is not \"") + kChecksumKindLine + "\"";
    case ChecksumFault::DamagedLine:
      return "line " + std::to_string(p.line) + " is neither \"#old HASH  NAME\" nor "
             "\"HASH  NAME\" (HASH: 64 hex digits)";
    case ChecksumFault::Twice:
      return "line " + std::to_string(p.line) + " is a second line of its kind for " + p.name;
    case ChecksumFault::UnknownName:
      return "line " + std::to_string(p.line) + " names " + p.name + ", which " +
             descriptionName + " does not upgrade";
    case ChecksumFault::Missing:
      return "no old or no new checksum for " + p.name;
    // Leaves the switch for the general word below, so that a text is returned in this case too.
    case ChecksumFault::None:
      break;
  }
  return "damaged";
}

bool inspectChecksums(const std::string& path, Reader* r) {
  out->kind = "checksums";
  out->heading = "checksum file, " + std::to_string(r->size) + " bytes";
  std::string descriptionName, descriptionPath, description, text;
  // A checksum file can be judged only together with its description, which says which names
  // belong in it and how many. The search runs first, because it fills in the path that is read
  // next.
  if (!findDescriptionBeside(path, &descriptionName, &descriptionPath) ||
      !readSmallFile(descriptionPath, kMaxDescriptionSize, &description)) {
    damaged(kNoOffset, "no description " + descriptionName + " beside it to check it against");
    return false;
  }
  UpgradeInfo info;
  std::string said;
  // Keeps the loader's messages off the screen. They are dropped: the report says merely that the
  // description does not load.
  consoleCapture(&said);
  bool loads = decodeUpgradeInfo(description, baseName(descriptionPath), &info);
  consoleCapture(nullptr);
  if (!loads) {
    damaged(kNoOffset, "the description " + baseName(descriptionPath) +
                           " beside it does not load, so it cannot be checked");
    return false;
  }
  property("checkedAgainst", baseName(descriptionPath));
  size_t limit = maxChecksumFileSize(info.entries.size());
  // Reads the file again by its path; the reader `r` is used for nothing but the size in the
  // heading.
  if (!readSmallFile(path, limit, &text)) {
    addVerdict(out, "cannot be read to its end");
    return false;
  }
  // readSmallFile stops soon after passing the limit, so a longer text means the file is too
  // large, not that this is its full length.
  if (text.size() > limit) {
    damaged(static_cast<int64_t>(limit), "longer than a checksum file of " +
                                             std::to_string(info.entries.size()) +
                                             " entries can be");
    return false;
  }
  ChecksumList list;
  ChecksumProblem problem;
  if (!parseChecksums(text, info, &list, &problem)) {
    damaged(kNoOffset, problemText(problem, baseName(descriptionPath)));
    return false;
  }
  // list.entries runs parallel to info.entries: the same index means the same file, in the order
  // of the description.
  for (size_t i = 0; i < info.entries.size(); ++i) {
    std::string name = info.entries[i].targetName;
    std::string oldHex = digestHex(list.entries[i].oldSum);
    std::string newHex = digestHex(list.entries[i].newSum);
    line(kNoOffset, ("old " + name).c_str(), oldHex, textValue(oldHex));
    line(kNoOffset, ("new " + name).c_str(), newHex, textValue(newHex));
  }
  note("the upgrade program: checks every file before and after with it");
  return true;
}

}  // namespace

// Enough of a file's start to tell text from binary contents.
constexpr size_t kTextSniffSize = 4096;
constexpr unsigned char kTab = '\t', kLineFeed = '\n', kFormFeed = '\f', kReturn = '\r';
constexpr unsigned char kCtrlZ = 0x1A;  // ends a bug-fix list

// Text in any 8-bit character set: no NUL, and no control bytes but the
// line and page ends, tabs and the Ctrl-Z that ends a bug-fix list.
bool looksLikeText(const unsigned char* bytes, size_t n) {
  // Returns true for n = 0, so otherKindOf tests for an empty file itself. Bytes from 0x7F up
  // pass, while a control byte such as 0x1B does not.
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = bytes[i];
    if (c < 0x20 && c != kTab && c != kLineFeed && c != kFormFeed && c != kReturn && c != kCtrlZ) {
      return false;
    }
  }
  return true;
}

// What a file without a patch data magic is taken for, by its name and its
// first bytes; nullptr for a file that may be damaged patch data.
const char* otherKindOf(const std::string& path, const unsigned char* start, size_t n) {
  // The order of the tests decides. A script is text as well, so #! has to come before the plain
  // text case. An empty file without an .EXE name reaches the nullptr at the end and is then
  // inspected as patch data, which reports the missing header.
  bool text = n > 0 && looksLikeText(start, n);
  if (hasSuffix(path, kBugListSuffix) && text) return "a bug-fix list (a .DOC name and text)";
  if (n >= 2 && start[0] == 'M' && start[1] == 'Z') return "a DOS or Windows program (it begins with MZ)";
  if (n >= 2 && start[0] == '#' && start[1] == '!') return "a script (it begins with #!)";
  if (hasSuffix(path, kProgramSuffix)) return "a program (an .EXE name)";
  if (text) return "a text file";
  return nullptr;
}

bool inspectFile(const std::string& path, FileReport* report) {
  *report = FileReport();
  // appliesDeltaBodies and inspectDelta take the path from the report, so it has to be set before
  // an inspector runs.
  report->path = path;
  out = report;
  Reader r;
  // The tests run from left to right and stop at the first failure, so a path that is not a
  // regular file is never opened.
  if (pathKind(path, true) != PathKind::Regular ||
      !openRead(&r.stream, path.c_str(), StreamBuffer(kInspectBufferSize)) ||
      !hasBuffer(&r.stream) ||
      !streamSize(&r.stream, &r.size)) {
    report->kind = "unreadable";
    report->heading = std::string("cannot be read (") +
                      (pathKind(path, true) == PathKind::Missing ? "no such file"
                                                                 : "not a readable file") +
                      ")";
    report->intact = false;
    // `out` is cleared on both ways out, so that it does not go on pointing at the caller's
    // report.
    out = nullptr;
    return false;
  }
  report->size = r.size;
  unsigned char sniff[kSniffSize] = {};
  // A file may be shorter than the sniff, so the tests below look at `got` as well as at the
  // bytes.
  size_t got = readBlock(&r.stream, sniff, kSniffSize);
  seekTo(&r.stream, 0);
  bool intact;
  constexpr size_t kMagicLetters = kPatchMagicSize - 1;  // a damaged NUL is still a patch
  // The letters are enough to send a file to inspectPatch: "QVZ" followed by a wrong fourth byte
  // is reported there as a bad magic instead of being named as some other kind of file.
  bool looksPatch = got >= kMagicLetters && (memcmp(sniff, kPatchMagic, kMagicLetters) == 0 ||
                                             memcmp(sniff, kDeltaMagic, kMagicLetters) == 0);
  bool looksJournal = got == kSniffSize && memcmp(sniff, kJournalMagic, kSniffSize) == 0;
  bool looksChecksums = got >= 2 && sniff[0] == kChecksumKindLine[0] && sniff[1] == ' ';
  // Holds the bytes actually read, without the zeros that pad `sniff` for a short file.
  std::string first(reinterpret_cast<char*>(sniff), got);
  // An untagged description may begin with MZ too; it is known by its name.
  if ((got == kSniffSize && looksLikeElf(first)) ||
      (looksLikePe(first) && !hasSuffix(path, kDescriptionSuffix) && isWindowsProgram(&r))) {
    intact = inspectProgram(&r);
  } else if (looksJournal) {
    intact = inspectJournal(&r);
  } else if (!looksPatch && (looksChecksums || hasSuffix(path, kChecksumSuffix))) {
    intact = inspectChecksums(path, &r);
  } else if (!looksPatch &&
             (hasSuffix(path, kDescriptionSuffix) ||
              (got >= kFormatTagSize && isFormatTag(sniff[0], sniff[1])))) {
    intact = inspectDescription(path, &r);
  } else {
    unsigned char start[kTextSniffSize];
    size_t n = looksPatch ? 0 : readBlock(&r.stream, start, sizeof start);
    // inspectPatch reads its header from the current position, so the bytes taken for the text
    // test have to be given back.
    seekTo(&r.stream, 0);
    const char* kind = looksPatch ? nullptr : otherKindOf(path, start, n);
    if (kind != nullptr) {
      report->kind = "other";
      report->heading = std::string(kind) + ", " + std::to_string(r.size) + " bytes";
      note("not patch data: patch data begins with \"QVZ\" or \"QVD\" and a NUL");
      // A file of another kind is not damaged, so it counts as intact although nothing in it was
      // checked.
      intact = true;
    } else {
      intact = inspectPatch(&r);
    }
  }
  // Joins the two results, so that a false already stored in the report is not overwritten by an
  // inspector's true.
  report->intact = report->intact && intact;
  out = nullptr;
  return report->intact;
}
