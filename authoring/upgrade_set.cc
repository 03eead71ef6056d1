#include "authoring/upgrade_set.h"

#include <cstdio>
#include <map>
#include <vector>

#include "authoring/archive.h"
#include "authoring/examine.h"
#include "authoring/names.h"
#include "description/upgrade_info.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace {

constexpr char kDescriptionSuffix[] = ".PDF";
constexpr char kInspectTempPrefix[] = ".mkupgrade-inspect-";
constexpr size_t kMaxEntryCount = 32767;  // the count is a signed 16-bit number
// The most of a description that the loader reads.
constexpr size_t kDescriptionReadLimit = kTaggedHeaderSize + kMaxEntryCount * kFileEntrySize;
constexpr size_t kReadBufferSize = 64 * 1024;
constexpr uint32_t kOwnerExecute = 0100;
constexpr uint32_t kPermissionBits = 07777;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

// One file of the upgrade, and where its bytes can be read.
struct Member {
  std::string name;      // as the directory or archive holds it
  std::string diskPath;  // empty when it could not be made readable
  int64_t size = 0;
  int64_t mode = kNoOffset;  // permission bits, when known
};

// A name for the screen: control bytes as "?".
std::string shownName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < kFirstPrintable || u == kDelete) c = '?';
  }
  return out;
}

std::string octal(int64_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

bool endsWithPdf(const std::string& name) {
  size_t k = sizeof kDescriptionSuffix - 1;
  return name.size() > k && upperAscii(name.substr(name.size() - k)) == kDescriptionSuffix;
}

// The description's bytes as the loader reads them.
bool readDescription(const std::string& path, std::string* bytes) {
  std::vector<unsigned char> chunk(kReadBufferSize);
  ReadStream s;
  if (!openRead(&s, path.c_str(), StreamBuffer(kReadBufferSize)) || !hasBuffer(&s)) return false;
  bytes->clear();
  while (bytes->size() < kDescriptionReadLimit) {
    size_t n = readBlock(&s, chunk.data(), chunk.size());
    if (n == 0) break;
    bytes->append(reinterpret_cast<const char*>(chunk.data()), n);
  }
  return !readFailed(&s);
}

// A member that inspect does not read field by field: its part and size.
FileReport plainReport(const std::string& shownPath, const Member& m, const char* kind,
                       const char* what) {
  FileReport r;
  r.path = shownPath;
  r.kind = kind;
  r.size = m.size;
  r.heading = std::string(what) + ", " + std::to_string(m.size) + " bytes";
  return r;
}

// The members of one upgrade as inspect goes through them: each member's
// part in the upgrade and its own report, filled in step by step.
struct MemberInspection {
  const std::string& shownPath;
  const std::vector<Member>& members;
  bool archive;
  FileReport* set;
  std::map<std::string, size_t> byName;  // upper-case name -> member
  std::vector<std::string> part;
  std::vector<FileReport> reports;

  // The member of that name in any letter case, or null.
  const Member* find(const std::string& name) const {
    auto it = byName.find(upperAscii(name));
    return it == byName.end() ? nullptr : &members[it->second];
  }
  size_t indexOf(const Member* m) const { return static_cast<size_t>(m - members.data()); }
  // Gives member i its part and, when it is on the disk, its own report.
  void inspectAs(size_t i, const char* role) {
    part[i] = role;
    if (members[i].diskPath.empty()) return;
    inspectFile(members[i].diskPath, &reports[i]);
    reports[i].path = shownPath + "/" + members[i].name;
  }
};

// The program's member: present, and with the right to run once unpacked.
void inspectProgram(MemberInspection* mi, const std::string& programName) {
  const Member* p = mi->find(programName);
  if (p == nullptr) {
    addProblem(mi->set, kNoOffset, "the program " + shownName(programName) + " is missing");
    return;
  }
  mi->inspectAs(mi->indexOf(p), "program");
  if (p->mode == kNoOffset || (p->mode & kOwnerExecute) == 0) {
    addProblem(mi->set, kNoOffset,
               "the program " + shownName(p->name) +
                   (p->mode == kNoOffset ? " has no Unix mode" : " has mode " + octal(p->mode)) +
                   ": " + (mi->archive ? "unzip" : "copying it") +
                   " leaves it without the right to run");
  }
}

// The files that a loaded description names: each entry's patch data (and
// no installed target among the members), the program, the bug-fix list and
// the checksums.
void inspectNamedFiles(MemberInspection* mi, const UpgradeInfo& info) {
  for (size_t k = 0; k < info.entries.size(); ++k) {
    const FileEntry& e = info.entries[k];
    std::string target = e.targetName, patch = e.patchName;
    if (const Member* p = mi->find(patch)) {
      mi->inspectAs(mi->indexOf(p), "patch");
    } else {
      addProblem(mi->set, kNoOffset, "entry " + std::to_string(k + 1) + ": its patch data file " +
                                         shownName(patch) + " is missing");
    }
    if (mi->find(target) != nullptr) {
      addProblem(mi->set, kNoOffset, shownName(target) + " is a file the upgrade changes; "
                                     "unpacking the upgrade would overwrite the installed one");
    }
  }
  inspectProgram(mi, info.programFileName);
  if (const Member* p = mi->find(info.bugListFileName)) {
    size_t i = mi->indexOf(p);
    mi->part[i] = "bug-fix list";
    mi->reports[i] =
        plainReport(mi->shownPath + "/" + p->name, *p, "bug-fix list", "the bug-fix list");
  }
  if (const Member* p = mi->find(info.checksumFileName)) {
    mi->inspectAs(mi->indexOf(p), "checksums");
  }
}

// The one description member d: loaded as the upgrade program loads it,
// then the files it names.
void inspectDescription(MemberInspection* mi, size_t d) {
  const Member& m = mi->members[d];
  mi->inspectAs(d, "description");
  UpgradeInfo info;
  std::string bytes, said;
  consoleCapture(&said);  // the member's own report has the loader's words
  bool loads = !m.diskPath.empty() && readDescription(m.diskPath, &bytes) &&
               decodeUpgradeInfo(bytes, m.name, &info);
  consoleCapture(nullptr);
  if (!loads) {
    addProblem(mi->set, kNoOffset, "the description " + shownName(m.name) +
                                       " does not load, so its files cannot be checked");
    return;
  }
  inspectNamedFiles(mi, info);
}

// One line per member with its part, and its report among the set's; a
// member of no part is noted as such.
void listMembers(MemberInspection* mi) {
  FileReport* set = mi->set;
  for (size_t i = 0; i < mi->members.size(); ++i) {
    const Member& m = mi->members[i];
    if (mi->part[i].empty()) {
      mi->part[i] = "other";
      mi->reports[i] =
          plainReport(mi->shownPath + "/" + m.name, m, "other", "a file of no part in the upgrade");
      addNote(set, shownName(m.name) + " has no part in the upgrade; unpacking puts it into the "
                                       "product's directory too");
    }
  }
  for (size_t i = 0; i < mi->members.size(); ++i) {
    const Member& m = mi->members[i];
    FileReport& report = mi->reports[i];
    std::string line =
        shownName(m.name) + ": " + mi->part[i] + ", " + std::to_string(m.size) + " bytes";
    if (m.mode != kNoOffset) line += ", mode " + octal(m.mode);
    if (!report.path.empty()) {
      if (!report.intact) line += ", DAMAGED";
      report.mode = mi->archive ? m.mode : kNoOffset;
      if (!report.intact) set->intact = false;
      set->members.push_back(report);
    }
    addNote(set, line);
  }
}

// Inspects the members as the files of one upgrade; fills the set's report.
void inspectMembers(const std::string& shownPath, const std::vector<Member>& members,
                    bool archive, FileReport* set) {
  MemberInspection mi{shownPath, members, archive, set, {}, {}, {}};
  mi.part.resize(members.size());
  mi.reports.resize(members.size());
  std::vector<size_t> descriptions;
  for (size_t i = 0; i < members.size(); ++i) {
    mi.byName.emplace(upperAscii(members[i].name), i);
    if (endsWithPdf(members[i].name)) descriptions.push_back(i);
  }
  if (descriptions.empty()) {
    addProblem(set, kNoOffset, "it holds no description file (*.PDF)");
  } else if (descriptions.size() > 1) {
    std::string names;
    for (size_t i : descriptions) names += (names.empty() ? "" : ", ") + shownName(members[i].name);
    addProblem(set, kNoOffset, "it holds more than one description file (" + names +
                                   "); the upgrade program refuses to start");
  } else {
    inspectDescription(&mi, descriptions[0]);
  }
  listMembers(&mi);
}

}  // namespace

bool inspectUpgradeDirectory(const std::string& path, FileReport* report) {
  *report = FileReport();
  report->path = path;
  report->kind = "directory";
  std::vector<DirItem> items;
  std::string error;
  if (!listDirectory(path, &items, &error)) {
    report->heading = "cannot be read (" + error + ")";
    report->intact = false;
    return false;
  }
  std::vector<Member> members;
  for (const DirItem& item : items) {
    if (item.kind != PathKind::Regular) {
      addProblem(report, kNoOffset, shownName(item.name) + " is no regular file; an upgrade holds "
                                                           "only files");
      continue;
    }
    members.push_back({item.name, path + "/" + item.name, item.size, item.mode & kPermissionBits});
  }
  report->heading = "directory of an upgrade, " + std::to_string(members.size()) + " files";
  inspectMembers(path, members, false, report);
  return report->intact;
}

bool inspectUpgradeArchive(const std::string& path, FileReport* report) {
  *report = FileReport();
  report->path = path;
  report->kind = "archive";
  ArchiveReader reader;
  std::vector<ArchiveEntry> entries;
  std::string error;
  PathKind kind = pathKind(path, true);
  if (kind != PathKind::Regular || !openArchive(path, &reader, &entries, &error)) {
    report->heading = kind == PathKind::Regular ? "no readable ZIP archive (" + error + ")"
                                                : "cannot be read (no such file)";
    report->intact = false;
    return false;
  }
  std::string temp;
  catchInterrupts();
  if (!makeTempDirectory(temporaryFilesDirectory(), kInspectTempPrefix, &temp, &error)) {
    closeArchive(&reader);
    report->heading = "cannot be unpacked (" + error + ")";
    report->intact = false;
    return false;
  }
  std::vector<Member> members;
  NameSet seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    std::string where = "entry " + std::to_string(i + 1) + " (" + shownName(e.name) + ")";
    if (e.name.empty() || e.name == "." || e.name == ".." ||
        e.name.find_first_of("/\\") != std::string::npos) {
      addProblem(report, kNoOffset, where + " is not a file at the archive's top level; unzip "
                                            "would not put it where the upgrade program looks");
      continue;
    }
    if (!e.regularFile) {
      addProblem(report, kNoOffset, where + " is no regular file");
      continue;
    }
    if (seen.contains(e.name)) {
      addProblem(report, kNoOffset, where + " stands twice in the archive (letter case aside)");
      continue;
    }
    seen.add(e.name);
    Member m{e.name, temp + "/" + e.name, e.size, e.unixMode ? int64_t{e.mode} : kNoOffset};
    if (!extractEntry(&reader, static_cast<int64_t>(i), m.diskPath, &error)) {
      addProblem(report, kNoOffset, where + " cannot be unpacked: " + error);
      m.diskPath.clear();
    }
    if (interruptSignal() != 0) {
      closeArchive(&reader);
      removeTree(temp);
      endBySignal(interruptSignal());
    }
    members.push_back(m);
  }
  closeArchive(&reader);
  report->size = 0;
  ReadStream s;
  unsigned char one[1];
  if (openRead(&s, path.c_str(), one, sizeof one)) streamSize(&s, &report->size);
  report->heading = "ZIP archive of an upgrade, " + std::to_string(report->size) + " bytes, " +
                    std::to_string(members.size()) + " files";
  inspectMembers(path, members, true, report);
  removeTree(temp);
  if (interruptSignal() != 0) endBySignal(interruptSignal());
  return report->intact;
}
