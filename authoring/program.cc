#include "authoring/program.h"

#include <cstring>
#include <iterator>

#include "platform/stream.h"

namespace {

constexpr TargetSystem kTargets[] = {
    {"linux-x86_64", 62},
    {"linux-arm64", 183},
};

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

struct Segment {
  uint32_t type = 0;
  uint64_t offset = 0, vaddr = 0, fileSize = 0, align = 0;
};

struct Reader {
  const ReadAt& readAt;
  bool big = false;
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
};

// The file offset of a virtual address, through the loadable segments.
bool fileOffsetOf(const std::vector<Segment>& segments, uint64_t vaddr, uint64_t* offset) {
  for (const Segment& s : segments) {
    if (s.type == kLoad && vaddr >= s.vaddr && vaddr - s.vaddr < s.fileSize) {
      *offset = s.offset + (vaddr - s.vaddr);
      return true;
    }
  }
  return false;
}

uint64_t alignUp(uint64_t v, uint64_t align) { return (v + align - 1) / align * align; }

void readNotes(const Reader& r, const std::string& notes, uint64_t align, ProgramFacts* f) {
  size_t at = 0;
  while (at + 12 <= notes.size()) {
    uint64_t nameSize = r.get(notes, at, 4), descSize = r.get(notes, at + 4, 4);
    uint64_t type = r.get(notes, at + 8, 4);
    uint64_t nameAt = at + 12, descAt = nameAt + alignUp(nameSize, align);
    if (nameSize > notes.size() || descSize > notes.size() || descAt + descSize > notes.size()) {
      return;
    }
    if (type == kNoteAbiTag && nameSize == 4 && notes.compare(nameAt, 4, "GNU\0", 4) == 0 &&
        descSize >= kAbiTagSize) {
      uint64_t os = r.get(notes, descAt, 4);
      f->abiNote = os < std::size(kAbiSystems) ? kAbiSystems[os] : "system " + std::to_string(os);
      f->abiNote += " " + std::to_string(r.get(notes, descAt + 4, 4)) + "." +
                    std::to_string(r.get(notes, descAt + 8, 4)) + "." +
                    std::to_string(r.get(notes, descAt + 12, 4));
    }
    at = descAt + alignUp(descSize, align);
  }
}

bool readNeeded(const Reader& r, const std::vector<Segment>& segments, const Segment& dynamic,
                ProgramFacts* f, std::string* problem) {
  std::string table;
  if (!r.part(dynamic.offset, dynamic.fileSize, "dynamic section", &table, problem)) return false;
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
    f->needed.push_back(std::string(strings.c_str() + at));
  }
  return true;
}

}  // namespace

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

bool readProgramFacts(const ReadAt& readAt, ProgramFacts* f, std::string* problem) {
  *f = ProgramFacts();
  std::string ident;
  if (!readAt(0, kIdentSize, &ident) || !looksLikeElf(ident)) {
    *problem = "no ELF program (its first bytes are not the ELF magic)";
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
  uint64_t phoff = wide ? r.get(header, 32, 8) : r.get(header, 28, 4);
  size_t phentsize = r.get(header, wide ? 54 : 42, 2);
  size_t phnum = r.get(header, wide ? 56 : 44, 2);
  size_t minEntry = wide ? kSegmentSize64 : kSegmentSize32;
  if (phnum == kExtendedSegmentCount || (phnum > 0 && phentsize < minEntry)) {
    *problem = "the program header table has an unusable layout";
    return false;
  }
  std::string table;
  if (!r.part(phoff, static_cast<uint64_t>(phentsize) * phnum, "program header table", &table,
              problem)) {
    return false;
  }
  std::vector<Segment> segments;
  for (size_t i = 0; i < phnum; ++i) {
    size_t at = i * phentsize;
    Segment s;
    s.type = static_cast<uint32_t>(r.get(table, at, 4));
    s.offset = wide ? r.get(table, at + 8, 8) : r.get(table, at + 4, 4);
    s.vaddr = wide ? r.get(table, at + 16, 8) : r.get(table, at + 8, 4);
    s.fileSize = wide ? r.get(table, at + 32, 8) : r.get(table, at + 16, 4);
    s.align = wide ? r.get(table, at + 48, 8) : r.get(table, at + 28, 4);
    segments.push_back(s);
  }
  for (const Segment& s : segments) {
    std::string bytes;
    if (s.type == kInterpreter) {
      if (!r.part(s.offset, s.fileSize, "program interpreter's name", &bytes, problem)) return false;
      f->interpreter = bytes.c_str();
      if (f->interpreter.empty()) f->interpreter = "(an empty name)";
    } else if (s.type == kNote) {
      if (!r.part(s.offset, s.fileSize, "note segment", &bytes, problem)) return false;
      readNotes(r, bytes, s.align == kNoteAlign8 ? kNoteAlign8 : 4, f);
    }
  }
  for (const Segment& s : segments) {
    if (s.type == kDynamic && !readNeeded(r, segments, s, f, problem)) return false;
  }
  f->isLinux = (f->osAbi == kOsAbiSystemV || f->osAbi == kOsAbiLinux) &&
               (f->abiNote.empty() || f->abiNote.rfind("Linux ", 0) == 0);
  return true;
}

std::string machineName(uint16_t machine) {
  static const struct {
    uint16_t number;
    const char* name;
  } kNames[] = {{3, "x86 (32-bit)"}, {40, "Arm (32-bit)"}, {62, "x86-64"},
                {183, "arm64 (AArch64)"}, {243, "RISC-V"}};
  for (const auto& n : kNames) {
    if (n.number == machine) return n.name;
  }
  return "machine " + std::to_string(machine);
}

const TargetSystem* targetOf(const ProgramFacts& f) {
  if (!f.isLinux || f.bits != 64 || f.bigEndian) return nullptr;
  for (const TargetSystem& t : kTargets) {
    if (t.elfMachine == f.machine) return &t;
  }
  return nullptr;
}

bool readProgramFactsOf(const std::string& path, ProgramFacts* facts, std::string* problem) {
  ReadStream stream;
  if (!openRead(&stream, path.c_str(), StreamBuffer(kReadBufferSize)) || !hasBuffer(&stream)) {
    *problem = "it cannot be read";
    return false;
  }
  ReadAt readAt = [&](uint64_t offset, size_t n, std::string* out) {
    out->assign(n, '\0');
    return seekTo(&stream, static_cast<int64_t>(offset)) && readBlock(&stream, out->data(), n) == n;
  };
  return readProgramFacts(readAt, facts, problem);
}

std::string describeSystem(const ProgramFacts& f) {
  std::string system;
  if (f.isLinux) {
    system = "Linux";
  } else if (!f.abiNote.empty()) {
    system = f.abiNote;
  } else {
    system = "another system (ELF OS/ABI " + std::to_string(f.osAbi) + ")";
  }
  std::string machine = machineName(f.machine);
  if (f.bigEndian) machine += ", big-endian";
  if (f.bits == 32 && machine.find("32-bit") == std::string::npos) machine += ", 32-bit";
  return system + " on " + machine;
}
