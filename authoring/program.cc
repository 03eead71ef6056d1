/*
 * Finds out what a program file was built for and matches that against a fixed table of targets.
 * readProgramFacts fetches bytes through a ReadAt callback, tells PE from ELF by the first bytes
 * and fills ProgramFacts on one of two paths, which share Reader for bounded reads and number
 * decoding. Library names are reached through memory addresses, so each path loads the segment or
 * section table before it follows them. targetOf and describeSystem work from the filled facts
 * alone, while appliesDeltaBodies searches a file's whole content and needs no facts.
 */
#include "authoring/program.h"

#include <ctype.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "patchdata/delta.h"
#include "platform/stream.h"

namespace {

constexpr uint16_t kPeMachineX86 = 0x14C, kPeMachineX8664 = 0x8664, kPeMachineArm64 = 0xAA64;

// Rows without a third value are ELF targets. targetOf matches on that flag together with the
// machine number, so each pair must stay unique.
constexpr TargetSystem kTargets[] = {
    {"linux-x86_64", 62},
    {"linux-arm64", 183},
    {"windows-x86_64", kPeMachineX8664, true},
};

// The literal is in two pieces because E is a hex digit: written as one, the escape would run on
// past 7F.
constexpr char kElfMagic[] = "\x7F" "ELF";
constexpr size_t kElfMagicSize = 4;
constexpr size_t kIdentSize = 16;
constexpr size_t kClassAt = 4, kDataAt = 5, kOsAbiAt = 7;
constexpr uint8_t kClass32 = 1, kClass64 = 2;
constexpr uint8_t kDataLittle = 1, kDataBig = 2;
constexpr uint8_t kOsAbiSystemV = 0, kOsAbiLinux = 3;
constexpr size_t kHeaderSize32 = 52, kHeaderSize64 = 64;
constexpr size_t kSegmentSize32 = 32, kSegmentSize64 = 56;
constexpr uint16_t kExtendedSegmentCount = 0xFFFF;  // the real count stands elsewhere
constexpr uint32_t kLoad = 1, kDynamic = 2, kInterpreter = 3, kNote = 4;
constexpr uint64_t kDynNull = 0, kDynNeeded = 1, kDynStrings = 5, kDynStringsSize = 10;
constexpr uint32_t kNoteAbiTag = 1;
constexpr size_t kAbiTagSize = 16;
constexpr uint64_t kNoteAlign8 = 8;
// Sane bounds for the parts read whole: no real program comes near them.
constexpr size_t kMaxPartSize = 1 << 20;
constexpr size_t kReadBufferSize = 64 * 1024;

const char* const kAbiSystems[] = {"Linux", "GNU Hurd", "Solaris", "FreeBSD"};

// The program header fields used here, widened to 64 bits so that both ELF word sizes share one
// form.
struct Segment {
  uint32_t type = 0;
  uint64_t offset = 0, vaddr = 0, fileSize = 0, align = 0;
};

// Decodes numbers in the file's byte order and reads bounded parts. It holds only a reference to
// the callback, which must outlive it.
struct Reader {
  const ReadAt& readAt;
  bool big = false;
  // Builds a number from n bytes, at most 8: the bytes 01 02 give 0x0102 when `big` is set and
  // 0x0201 otherwise. Bounds are not checked, so at + n must lie within b.
  uint64_t get(const std::string& b, size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      uint64_t byte = static_cast<unsigned char>(b[at + i]);
      v |= byte << (8 * (big ? n - 1 - i : i));
    }
    return v;
  }
  bool part(uint64_t offset, uint64_t size, const char* what, std::string* out,
            std::string* problem) const {
    // The limit comes before the read because the callback may allocate `size` bytes up front, as
    // the one in readProgramFactsOf does; a damaged size field could otherwise ask for gigabytes.
    if (size > kMaxPartSize) {
      *problem = std::string("the ") + what + " claims " + std::to_string(size) + " bytes";
      return false;
    }
    if (!readAt(offset, static_cast<size_t>(size), out)) {
      *problem = std::string("the ") + what + " lies beyond the end of the file";
      return false;
    }
    return true;
  }
  // The `count` rows of `rowSize` bytes at `offset`, each read by
  // makeRow(table, rowStart); failures as part's.
  template <typename Row, typename MakeRow>
  bool rows(uint64_t offset, size_t count, size_t rowSize, const char* what, MakeRow makeRow,
            std::vector<Row>* out, std::string* problem) const {
    std::string table;
    // Callers take the count, and the row size where it varies, from 16-bit fields, so the widened
    // product cannot wrap.
    if (!part(offset, static_cast<uint64_t>(rowSize) * count, what, &table, problem)) return false;
    for (size_t i = 0; i < count; ++i) out->push_back(makeRow(table, i * rowSize));
    return true;
  }
};

// The file offset of a virtual address, through the loadable segments.
bool fileOffsetOf(const std::vector<Segment>& segments, uint64_t vaddr, uint64_t* offset) {
  for (const Segment& s : segments) {
    // Subtracting after the >= test avoids the sum of address and size, which could wrap with
    // damaged values. A segment at address 0x1000 and offset 0x200 maps 0x1010 to 0x210. Memory
    // beyond fileSize has no bytes in the file and is not matched.
    if (s.type == kLoad && vaddr >= s.vaddr && vaddr - s.vaddr < s.fileSize) {
      *offset = s.offset + (vaddr - s.vaddr);
      return true;
    }
  }
  return false;
}

// Rounds up to a multiple of align, which must not be 0: with 4, a 5 becomes 8 and an 8 stays 8.
uint64_t alignUp(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }

// Looks for the GNU ABI tag among the notes and stores it as text. A note that does not fit ends
// the walk without an error, and whatever was found before it stays; a later tag replaces an
// earlier one.
void readNotes(const Reader& r, const std::string& notes, uint64_t align, ProgramFacts* f) {
  size_t at = 0;
  while (at + 12 <= notes.size()) {
    uint64_t nameSize = r.get(notes, at, 4), descSize = r.get(notes, at + 4, 4);
    uint64_t type = r.get(notes, at + 8, 4);
    uint64_t nameAt = at + 12, descAt = nameAt + alignUp(nameSize, align);
    // The description counts here without its padding, so a last note that lacks trailing padding
    // is still read. The step to the next note then passes the end and the loop stops.
    if (nameSize > notes.size() || descSize > notes.size() || descAt + descSize > notes.size()) {
      return;
    }
    if (type == kNoteAbiTag && nameSize == 4 && notes.compare(nameAt, 4, "GNU\0", 4) == 0 &&
        descSize >= kAbiTagSize) {
      uint64_t os = r.get(notes, descAt, 4);
      // The words 0, 3, 2, 0 become "Linux 3.2.0"; a system number outside the table, such as 7,
      // starts the text with "system 7". readProgramFacts tests for the prefix "Linux ", so the
      // name and the space after it must keep this form.
      f->abiNote = os < std::size(kAbiSystems) ? kAbiSystems[os] : "system " + std::to_string(os);
      // The kernel version as major.minor.patch, one part at a time.
      for (int part = 0; part < 3; ++part) {
        f->abiNote += part == 0 ? ' ' : '.';
        f->abiNote += std::to_string(r.get(notes, descAt + 4 + 4 * part, 4));
      }
    }
    at = descAt + alignUp(descSize, align);
  }
}

// Works in two passes, because the entries give names as offsets into a string table whose own
// address may come later in the same section: offsets are gathered first, and names are read once
// the table is found.
bool readNeeded(const Reader& r, const std::vector<Segment>& segments, const Segment& dynamic,
                ProgramFacts* f, std::string* problem) {
  std::string table;
  if (!r.part(dynamic.offset, dynamic.fileSize, "dynamic section", &table, problem)) return false;
  // An entry is a tag and a value of one word each: 16 bytes in a 64-bit file, 8 in a 32-bit one.
  size_t entry = f->bits == 64 ? 16 : 8, word = entry / 2;
  std::vector<uint64_t> neededAt;
  uint64_t stringsAddr = 0, stringsSize = 0;
  bool haveStrings = false;
  for (size_t at = 0; at + entry <= table.size(); at += entry) {
    uint64_t tag = r.get(table, at, word), value = r.get(table, at + word, word);
    if (tag == kDynNull) break;
    if (tag == kDynNeeded) neededAt.push_back(value);
    if (tag == kDynStrings) {
      stringsAddr = value;
      haveStrings = true;
    }
    if (tag == kDynStringsSize) stringsSize = value;
  }
  // Checked before the string table is looked for, so a program that needs no library may lack a
  // readable one.
  if (neededAt.empty()) return true;
  uint64_t stringsOffset = 0;
  if (!haveStrings || !fileOffsetOf(segments, stringsAddr, &stringsOffset)) {
    *problem = "the dynamic section names libraries but has no readable string table";
    return false;
  }
  std::string strings;
  if (!r.part(stringsOffset, stringsSize, "string table", &strings, problem)) return false;
  for (uint64_t at : neededAt) {
    if (at >= strings.size()) {
      *problem = "a needed library's name lies outside the string table";
      return false;
    }
    // The name runs to its NUL. If the table's last name has none, the terminator that std::string
    // keeps behind its data ends it.
    f->needed.push_back(std::string(strings.c_str() + at));
  }
  return true;
}

// Windows programs: the PE format. The MZ header points at the PE header;
// its COFF part names the machine, its optional part the word size and the
// import directory, whose entries name the DLLs the program loads.
constexpr char kMzMagic[] = "MZ";
constexpr size_t kMzMagicSize = 2;
constexpr size_t kPeOffsetAt = 0x3C;
constexpr char kPeSignature[] = "PE\0\0";
constexpr size_t kPeSignatureSize = 4;
constexpr size_t kCoffSize = 20;
constexpr uint16_t kOptionalPe32 = 0x10B, kOptionalPe32Plus = 0x20B;
constexpr uint16_t kCoffExecutable = 0x0002, kCoffDll = 0x2000;
// A PE program's kind, told as the ELF file types that ProgramFacts holds.
constexpr uint16_t kElfTypeExecutable = 2, kElfTypeLibrary = 3;
constexpr size_t kDataDirectoriesAt32 = 96, kDataDirectoriesAt64 = 112;
constexpr size_t kImportDirectory = 1;
constexpr size_t kDataDirectorySize = 8;
constexpr size_t kSectionSize = 40;
constexpr size_t kImportEntrySize = 20;
constexpr size_t kImportNameAt = 12;
constexpr size_t kMaxDllName = 256;
// The DLLs that are part of Windows itself; a program that imports no
// other needs nothing installed beside it.
const char* const kWindowsDlls[] = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll",
                                    "user32.dll", "bcrypt.dll"};

struct PeSection {
  uint64_t vaddr = 0, size = 0, offset = 0;
};

bool peFileOffsetOf(const std::vector<PeSection>& sections, uint64_t rva, uint64_t* offset) {
  for (const PeSection& s : sections) {
    if (rva >= s.vaddr && rva - s.vaddr < s.size) {
      *offset = s.offset + (rva - s.vaddr);
      return true;
    }
  }
  return false;
}

// The name is a copy, lowered in place, since import tables spell DLL names in either case:
// "KERNEL32.dll" must match "kernel32.dll".
bool isWindowsDll(std::string name) {
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* dll : kWindowsDlls) {
    if (name == dll) return true;
  }
  return false;
}

// Goes from the MZ header to the PE header, the optional header, the section table and then the
// imports, each step giving the place of the next. *problem must be empty on entry, because the
// import loop tests it to learn which step failed.
bool readPeFacts(const Reader& r, ProgramFacts* f, std::string* problem) {
  f->isWindows = true;
  std::string at;
  if (!r.part(kPeOffsetAt, 4, "MZ header", &at, problem)) return false;
  uint64_t pe = r.get(at, 0, 4);
  std::string coff;
  if (!r.part(pe, kPeSignatureSize + kCoffSize, "PE header", &coff, problem)) return false;
  // The lengths are given because the signature ends in two NUL bytes, where a plain C string
  // comparison would stop.
  if (coff.compare(0, kPeSignatureSize, kPeSignature, kPeSignatureSize) != 0) {
    *problem = "an MZ file without the PE signature (a DOS program?)";
    return false;
  }
  // `coff` starts with the 4 signature bytes, so each offset here is the field's place in the COFF
  // header plus 4.
  f->machine = static_cast<uint16_t>(r.get(coff, 4, 2));
  size_t sectionCount = r.get(coff, 6, 2);
  size_t optionalSize = r.get(coff, 20, 2);
  uint64_t characteristics = r.get(coff, 22, 2);
  // The DLL flag is tested first because a DLL normally carries the executable flag as well.
  f->type = (characteristics & kCoffDll) != 0          ? kElfTypeLibrary
            : (characteristics & kCoffExecutable) != 0 ? kElfTypeExecutable
                                                       : 0;
  std::string optional;
  uint64_t optionalAt = pe + kPeSignatureSize + kCoffSize;
  if (!r.part(optionalAt, optionalSize, "optional header", &optional, problem)) return false;
  // An optional header too short for a magic yields 0, which the next test refuses, instead of a
  // read past its end.
  uint64_t magic = optional.size() >= 2 ? r.get(optional, 0, 2) : 0;
  if (magic != kOptionalPe32 && magic != kOptionalPe32Plus) {
    *problem = "the PE optional header names no known word size";
    return false;
  }
  f->bits = magic == kOptionalPe32Plus ? 64 : 32;
  size_t directories = f->bits == 64 ? kDataDirectoriesAt64 : kDataDirectoriesAt32;
  size_t importAt = directories + kImportDirectory * kDataDirectorySize;
  // In a 64-bit program the import directory's entry starts at 112 + 1 * 8 = 120, so the optional
  // header must have at least 128 bytes to hold it.
  if (importAt + kDataDirectorySize > optional.size()) return true;  // imports nothing
  uint64_t importRva = r.get(optional, importAt, 4);
  if (importRva == 0) return true;
  std::vector<PeSection> sections;
  auto section = [&r](const std::string& table, size_t s) {
    PeSection row;
    row.size = std::max(r.get(table, s + 8, 4), r.get(table, s + 16, 4));
    row.vaddr = r.get(table, s + 12, 4);
    row.offset = r.get(table, s + 20, 4);
    return row;
  };
  // The section table follows the optional header, whose length is the one the COFF part states,
  // not one fixed by the word size.
  if (!r.rows(optionalAt + optionalSize, sectionCount, kSectionSize, "section table", section,
              &sections, problem)) {
    return false;
  }
  // The table has no count; an entry whose name address is 0 ends it. Without such an entry, the
  // loop fails once the address leaves the sections or the file.
  for (uint64_t entry = importRva;; entry += kImportEntrySize) {
    uint64_t offset = 0;
    std::string bytes;
    if (!peFileOffsetOf(sections, entry, &offset) ||
        !r.part(offset, kImportEntrySize, "import directory", &bytes, problem)) {
      // part leaves a message of its own, so an empty one means that the address lookup failed.
      if (problem->empty()) *problem = "the import directory lies outside every section";
      return false;
    }
    uint64_t nameRva = r.get(bytes, kImportNameAt, 4);
    if (nameRva == 0) break;
    std::string name;
    if (!peFileOffsetOf(sections, nameRva, &offset)) {
      *problem = "an imported DLL's name lies outside every section";
      return false;
    }
    // A name may end close to the end of the file: read what there is.
    for (size_t got = 0; got < kMaxDllName; ++got) {
      std::string c;
      // A failed read ends the name just as its NUL does, and the loop's limit cuts a name without
      // an end at 256 characters.
      if (!r.readAt(offset + got, 1, &c) || c[0] == '\0') break;
      name += c[0];
    }
    (isWindowsDll(name) ? f->systemLibraries : f->needed).push_back(name);
  }
  return true;
}

}  // namespace

// The result points into a static table, so it stays valid and is not to be freed. Letter case
// counts.
const TargetSystem* findTarget(const std::string& name) {
  for (const TargetSystem& t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

std::string targetNames() {
  std::string names;
  for (const TargetSystem& t : kTargets) names += (names.empty() ? "" : ", ") + std::string(t.name);
  return names;
}

std::string ownTargetName() { return UPKIT_HOST_TARGET; }

bool looksLikeElf(const std::string& firstBytes) {
  return firstBytes.size() >= kElfMagicSize && memcmp(firstBytes.data(), kElfMagic, kElfMagicSize) == 0;
}

bool looksLikePe(const std::string& firstBytes) {
  return firstBytes.size() >= kMzMagicSize && memcmp(firstBytes.data(), kMzMagic, kMzMagicSize) == 0;
}

// A false return can leave *f partly filled, so its fields mean something only after success.
bool readProgramFacts(const ReadAt& readAt, ProgramFacts* f, std::string* problem) {
  *f = ProgramFacts();
  std::string magic;
  if (readAt(0, kMzMagicSize, &magic) && looksLikePe(magic)) {
    // Text left over from an earlier call would make readPeFacts mistake a failed lookup for a
    // failed read.
    problem->clear();
    return readPeFacts(Reader{readAt, false}, f, problem);
  }
  std::string ident;
  if (!readAt(0, kIdentSize, &ident) || !looksLikeElf(ident)) {
    *problem = "no ELF or PE program (its first bytes are neither magic)";
    return false;
  }
  uint8_t cls = static_cast<uint8_t>(ident[kClassAt]), data = static_cast<uint8_t>(ident[kDataAt]);
  if ((cls != kClass32 && cls != kClass64) || (data != kDataLittle && data != kDataBig)) {
    *problem = "the ELF header names no known word size or byte order";
    return false;
  }
  f->bits = cls == kClass64 ? 64 : 32;
  f->bigEndian = data == kDataBig;
  f->osAbi = static_cast<uint8_t>(ident[kOsAbiAt]);
  Reader r{readAt, f->bigEndian};
  bool wide = f->bits == 64;
  std::string header;
  if (!r.part(0, wide ? kHeaderSize64 : kHeaderSize32, "ELF header", &header, problem)) {
    return false;
  }
  f->type = static_cast<uint16_t>(r.get(header, 16, 2));
  f->machine = static_cast<uint16_t>(r.get(header, 18, 2));
  // Up to the machine number both word sizes share one layout. The addresses that follow are 4 or
  // 8 bytes wide, so from here each field has two possible places.
  uint64_t phoff = wide ? r.get(header, 32, 8) : r.get(header, 28, 4);
  size_t phentsize = r.get(header, wide ? 54 : 42, 2);
  size_t phnum = r.get(header, wide ? 56 : 44, 2);
  size_t minEntry = wide ? kSegmentSize64 : kSegmentSize32;
  // A row shorter than the known fields would make `segment` read into the next row, or past the
  // table at the last one. Longer rows are fine, since the table is walked in steps of phentsize.
  // Without rows the size does not matter.
  if (phnum == kExtendedSegmentCount || (phnum > 0 && phentsize < minEntry)) {
    *problem = "the program header table has an unusable layout";
    return false;
  }
  std::vector<Segment> segments;
  // The 64-bit row is not just the 32-bit one widened: its flags come second, ahead of the file
  // offset, so the places are listed for each.
  auto segment = [&r, wide](const std::string& table, size_t at) {
    Segment s;
    s.type = static_cast<uint32_t>(r.get(table, at, 4));
    s.offset = wide ? r.get(table, at + 8, 8) : r.get(table, at + 4, 4);
    s.vaddr = wide ? r.get(table, at + 16, 8) : r.get(table, at + 8, 4);
    s.fileSize = wide ? r.get(table, at + 32, 8) : r.get(table, at + 16, 4);
    s.align = wide ? r.get(table, at + 48, 8) : r.get(table, at + 28, 4);
    return s;
  };
  if (!r.rows(phoff, phnum, phentsize, "program header table", segment, &segments, problem)) {
    return false;
  }
  for (const Segment& s : segments) {
    std::string bytes;
    if (s.type == kInterpreter) {
      if (!r.part(s.offset, s.fileSize, "program interpreter's name", &bytes, problem)) return false;
      f->interpreter = bytes.c_str();
      // The segment's presence means the program asks for an interpreter. Left empty, the field
      // would let isStatic count it as static.
      if (f->interpreter.empty()) f->interpreter = "(an empty name)";
    } else if (s.type == kNote) {
      if (!r.part(s.offset, s.fileSize, "note segment", &bytes, problem)) return false;
      // Any alignment other than 8 is read as 4, which also keeps a 0 in the header from reaching
      // alignUp's division.
      readNotes(r, bytes, s.align == kNoteAlign8 ? kNoteAlign8 : 4, f);
    }
  }
  for (const Segment& s : segments) {
    if (s.type == kDynamic && !readNeeded(r, segments, s, f, problem)) return false;
  }
  // Linux programs often carry the general System V number, which other systems can use too, so a
  // note naming another system overrules it. A file without a note passes on the number alone.
  f->isLinux = (f->osAbi == kOsAbiSystemV || f->osAbi == kOsAbiLinux) &&
               (f->abiNote.empty() || f->abiNote.rfind("Linux ", 0) == 0);
  return true;
}

std::string machineName(uint16_t machine) {
  static const struct {
    uint16_t number;
    const char* name;
  } kNames[] = {{3, "x86 (32-bit)"}, {40, "Arm (32-bit)"}, {62, "x86-64"},
                {183, "arm64 (AArch64)"}, {243, "RISC-V"}, {kPeMachineX86, "x86 (32-bit)"},
                {kPeMachineX8664, "x86-64"}, {kPeMachineArm64, "arm64 (AArch64)"}};
  for (const auto& n : kNames) {
    if (n.number == machine) return n.name;
  }
  return "machine " + std::to_string(machine);
}

const TargetSystem* targetOf(const ProgramFacts& f) {
  // The machine number does not settle the word size: x32 programs are 32-bit files with number
  // 62, the one of linux-x86_64. Hence the separate test.
  if (!(f.isLinux || f.isWindows) || f.bits != 64 || f.bigEndian) return nullptr;
  for (const TargetSystem& t : kTargets) {
    if (t.windows == f.isWindows && t.machine == f.machine) return &t;
  }
  return nullptr;
}

bool readProgramFactsOf(const std::string& path, ProgramFacts* facts, std::string* problem) {
  ReadStream stream;
  if (!openRead(&stream, path.c_str(), StreamBuffer(kReadBufferSize)) || !hasBuffer(&stream)) {
    *problem = "it cannot be read";
    return false;
  }
  // The callback borrows `stream`, which lives until readProgramFacts returns. A short read counts
  // as failure, yet *out then still has n bytes, so its size proves nothing.
  ReadAt readAt = [&](uint64_t offset, size_t n, std::string* out) {
    out->assign(n, '\0');
    return seekTo(&stream, static_cast<int64_t>(offset)) && readBlock(&stream, out->data(), n) == n;
  };
  return readProgramFacts(readAt, facts, problem);
}

bool appliesDeltaBodies(const std::string& path) {
  ReadStream stream;
  if (!openRead(&stream, path.c_str(), StreamBuffer(kReadBufferSize)) || !hasBuffer(&stream)) {
    return false;
  }
  const std::string_view mark(kDeltaReaderMark);
  // Each block is searched with the end of the one before it, for a mark
  // that straddles the two.
  std::string window;
  std::string block(kReadBufferSize, '\0');
  for (;;) {
    size_t n = readBlock(&stream, block.data(), block.size());
    if (n == 0) return false;
    window.append(block, 0, n);
    if (window.find(mark) != std::string::npos) return true;
    // Keeps the last mark.size() - 1 bytes, 9 for a mark of 10: enough to complete a mark cut by
    // the block's end. A window shorter than that stays whole, because the count to erase comes
    // out as 0.
    window.erase(0, window.size() - std::min(window.size(), mark.size() - 1));
  }
}

// Linux is named without its kernel version; the note's full text appears only for a system that
// is neither Linux nor Windows.
std::string describeSystem(const ProgramFacts& f) {
  std::string system;
  if (f.isLinux) {
    system = "Linux";
  } else if (f.isWindows) {
    system = "Windows";
  } else if (!f.abiNote.empty()) {
    system = f.abiNote;
  } else {
    system = "another system (ELF OS/ABI " + std::to_string(f.osAbi) + ")";
  }
  std::string machine = machineName(f.machine);
  if (f.bigEndian) machine += ", big-endian";
  // Some machine names already tell the word size: "x86 (32-bit)" stays as it is, while a 32-bit
  // RISC-V program gives "RISC-V, 32-bit".
  if (f.bits == 32 && machine.find("32-bit") == std::string::npos) machine += ", 32-bit";
  return system + " on " + machine;
}
