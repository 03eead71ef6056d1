#include "authoring/build.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "authoring/archive.h"
#include "authoring/delta.h"
#include "authoring/diff.h"
#include "authoring/names.h"
#include "authoring/output.h"
#include "authoring/program.h"
#include "authoring/progress.h"
#include "authoring/text.h"
#include "description/checksums.h"
#include "description/upgrade_info.h"
#include "patchdata/hashing.h"
#include "journal/journal.h"
#include "platform/mapping.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/stream.h"

namespace {

constexpr int64_t kMaxFileSize = 0x7FFFFFFF;      // sizes are signed 32-bit
constexpr int64_t kMaxRequiredSpace = 0x7FFFFFFF;
constexpr size_t kMaxProductChars = kProductNameFieldSize - 1;  // its NUL must fit
constexpr size_t kVersionChars = 3;
constexpr size_t kMaxPatchChars = kPatchNumberFieldSize;
constexpr int64_t kAllocationUnit = 4096;         // a new file takes whole blocks
constexpr size_t kCopyBufferSize = 256 * 1024;
constexpr uint32_t kDocumentMode = 0644;
constexpr uint32_t kProgramMode = 0755;
constexpr uint32_t kOutputDirMode = 0755;
constexpr char kDefaultBasePrefix[] = "UPG";
constexpr char kTempPrefix[] = ".mkupgrade-";
constexpr size_t kTempUniqueChars = 6;  // the XXXXXX of mkdtemp
// Where mkupgrade finds the program it ships for a target, from its own
// directory: installed, in the tree beside it; in a build directory, the
// shipped (static) build, else for the machine's own target the build's
// own program right beside mkupgrade.
constexpr char kInstalledPrograms[] = "../lib/upkit/";
constexpr char kShippedPrograms[] = "shipped/";
constexpr char kProgramFile[] = "upgrade";
constexpr char kTextEnd = '\x1A';  // Ctrl-Z ends the text for the bug-fix list viewer

// The refusals found so far; all of them are reported before giving up.
struct Refusals {
  std::vector<std::string> lines;
  void add(const std::string& line) { lines.push_back(line); }
  bool any() const { return !lines.empty(); }
  int report() const {
    for (const std::string& l : lines) say("%s", l.c_str());
    say("nothing was written");
    return kExitRefused;
  }
};

struct Pair {
  std::string name;
  DirItem oldItem, newItem;
  PairScan scan;
  std::string draftPath;   // the change-record body written by the first pass
  bool drafted = false;
  std::string patchName, outputName;
  bool delta = false;      // the patch is a delta body
  int64_t deltaPatchSize = 0, deltaBodySize = 0, deltaSteps = 0, deltaInserted = 0;
};

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool interrupted() { return interruptSignal() != 0; }

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isInside(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

const char* kindName(PathKind kind) {
  switch (kind) {
    case PathKind::Regular: return "a file";
    case PathKind::Directory: return "a directory";
    case PathKind::Symlink: return "a symbolic link";
    case PathKind::Other: return "a special file";
    case PathKind::Missing: break;
  }
  return "missing";
}

bool sameFileBytes(const std::string& a, const std::string& b) {
  ReadStream sa, sb;
  if (!openRead(&sa, a.c_str(), StreamBuffer(kCopyBufferSize)) || !hasBuffer(&sa) ||
      !openRead(&sb, b.c_str(), StreamBuffer(kCopyBufferSize)) || !hasBuffer(&sb)) {
    return false;
  }
  for (;;) {
    size_t na = fillRead(&sa), nb = fillRead(&sb);
    if (na == 0 || nb == 0) return na == nb && !readFailed(&sa) && !readFailed(&sb);
    size_t k = na < nb ? na : nb;
    if (memcmp(readSpan(&sa), readSpan(&sb), k) != 0) return false;
    consumeRead(&sa, k);
    consumeRead(&sb, k);
  }
}

bool sameItem(const std::string& a, const DirItem& ia, const std::string& b, const DirItem& ib);

// Two directories hold the same names, kinds, bytes and link targets.
bool sameTree(const std::string& a, const std::string& b) {
  std::vector<DirItem> la, lb;
  std::string error;
  if (!listDirectory(a, &la, &error) || !listDirectory(b, &lb, &error)) return false;
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i) {
    if (la[i].name != lb[i].name) return false;
    if (!sameItem(join(a, la[i].name), la[i], join(b, lb[i].name), lb[i])) return false;
  }
  return true;
}

bool sameItem(const std::string& a, const DirItem& ia, const std::string& b, const DirItem& ib) {
  if (ia.kind != ib.kind) return false;
  switch (ia.kind) {
    case PathKind::Regular: return ia.size == ib.size && sameFileBytes(a, b);
    case PathKind::Directory: return sameTree(a, b);
    case PathKind::Symlink: return ia.linkTarget == ib.linkTarget;
    case PathKind::Other: return ia.type == ib.type && ia.device == ib.device;
    case PathKind::Missing: break;
  }
  return false;
}

bool readPath(const std::string& path, std::string* bytes, std::string* error) {
  ReadStream s;
  if (!openRead(&s, path.c_str(), StreamBuffer(kCopyBufferSize))) {
    *error = lastSystemError();
    return false;
  }
  bytes->clear();
  while (size_t n = fillRead(&s)) {
    bytes->append(reinterpret_cast<const char*>(readSpan(&s)), n);
    consumeRead(&s, n);
  }
  if (readFailed(&s) || !hasBuffer(&s)) {
    *error = "read error";
    return false;
  }
  return true;
}

bool writeNewFile(const std::string& path, const std::string& bytes, uint32_t mode,
                  std::string* error) {
  WriteStream s;
  if (!createNewFile(&s, path, mode, StreamBuffer(kCopyBufferSize), error)) return false;
  writeBlock(&s, bytes.data(), bytes.size());
  if (!closeNewFile(&s)) {
    *error = lastSystemError();
    return false;
  }
  return true;
}

bool copyFile(const std::string& from, const std::string& to, uint32_t mode, std::string* error) {
  ReadStream in;
  if (!openRead(&in, from.c_str(), StreamBuffer(kCopyBufferSize))) {
    *error = from + ": " + lastSystemError();
    return false;
  }
  WriteStream out;
  if (!createNewFile(&out, to, mode, StreamBuffer(kCopyBufferSize), error)) return false;
  while (size_t n = fillRead(&in)) {
    writeBlock(&out, readSpan(&in), n);
    consumeRead(&in, n);
  }
  bool ok = !readFailed(&in) && hasBuffer(&in);
  if (!closeNewFile(&out) || !ok) {
    *error = to + ": " + lastSystemError();
    return false;
  }
  return true;
}

// The text options, converted to code page 437 and measured.
struct Texts {
  std::string product, patchNumber, fromVersion, toVersion, baseName, document;
};

void checkTexts(const BuildOptions& o, Texts* t, Refusals* refusals) {
  std::string error;
  size_t chars = 0;
  if (!convertLine(o.product, &t->product, &chars, &error)) {
    refusals->add("product name: " + error);
  } else if (chars > kMaxProductChars) {
    refusals->add("product name has " + std::to_string(chars) +
                  " code page 437 characters; at most " + std::to_string(kMaxProductChars) +
                  " fit");
  }
  struct {
    const char* what;
    const std::string* text;
    std::string* out;
  } versions[] = {{"--from", &o.fromVersion, &t->fromVersion},
                  {"--to", &o.toVersion, &t->toVersion}};
  for (auto& v : versions) {
    if (!convertLine(*v.text, v.out, &chars, &error)) {
      refusals->add(std::string(v.what) + " version: " + error);
    } else if (chars != kVersionChars) {
      refusals->add(std::string(v.what) + " version \"" + *v.text +
                    "\" is not 3 characters (the version 102 is shown as 1.02)");
    }
  }
  // Versions of digits compare as their bytes do (099 < 102 < 110).
  if (t->fromVersion.size() == kVersionChars && t->toVersion.size() == kVersionChars &&
      t->toVersion < t->fromVersion) {
    say("warning: --to %s is lower than --from %s; the upgrade turns the product into an "
        "older version", o.toVersion.c_str(), o.fromVersion.c_str());
  }
  if (!convertLine(o.patchNumber, &t->patchNumber, &chars, &error)) {
    refusals->add("patch number: " + error);
  } else if (chars == 0 || chars > kMaxPatchChars) {
    refusals->add("patch number \"" + o.patchNumber + "\" must have 1 to 3 characters");
  }
  t->baseName = o.baseName.empty() ? kDefaultBasePrefix + o.patchNumber : o.baseName;
  if (!isDosBaseName(t->baseName)) {
    refusals->add("the upgrade's name \"" + t->baseName +
                  "\" is not the first part of a DOS 8.3 name (1 to 8 letters, digits or " +
                  "!#$%&'()-@^_`{}~)" + (o.baseName.empty() ? "; choose one with --name" : ""));
  }
  if (!o.bugList.empty()) {
    std::string raw;
    if (pathKind(o.bugList, true) != PathKind::Regular) {
      refusals->add("bug-fix list " + o.bugList + " is not a readable file");
    } else if (!readPath(o.bugList, &raw, &error)) {
      refusals->add("cannot read the bug-fix list " + o.bugList + ": " + error);
    } else if (!convertDocument(raw, &t->document, &error)) {
      refusals->add("bug-fix list " + o.bugList + ", " + error);
    } else if (size_t stop = t->document.find(kTextEnd); stop != std::string::npos) {
      size_t line = 1;
      for (size_t i = 0; i < stop; ++i) line += t->document[i] == '\n';
      say("warning: the bug-fix list %s holds a Ctrl-Z on line %zu; the upgrade program "
          "shows nothing after it", o.bugList.c_str(), line);
    }
  }
}

// Where the release directories and the output directory stand.
struct Places {
  std::string oldDir, newDir, outDir, outParent;  // outDir is empty without --out
  bool outExists = false;
  std::string zipPath;  // the archive, absolute; empty without --zip
  std::string program;
  // The program applies delta bodies (it carries the decoder's mark); true
  // while no program was found, so that only that refusal is reported.
  bool programAppliesDeltas = true;
};

// The archive path: a name in a directory, that is free and lies neither
// in a release nor in --out.
void checkArchivePlace(const BuildOptions& o, Places* p, Refusals* refusals) {
  std::string parent = parentOf(o.zipPath), canonicalParent;
  std::string leaf = o.zipPath.substr(o.zipPath.find_last_of('/') + 1);
  if (pathKind(parent, true) != PathKind::Directory || !canonicalPath(parent, &canonicalParent)) {
    refusals->add("the archive's directory " + parent + " is not a directory");
    return;
  }
  if (leaf.empty() || leaf == "." || leaf == "..") {
    refusals->add("the archive " + o.zipPath + " needs a file name");
    return;
  }
  if (pathKind(o.zipPath, false) != PathKind::Missing) {
    refusals->add("the archive " + o.zipPath + " exists; mkupgrade writes only a new one");
    return;
  }
  p->zipPath = join(canonicalParent, leaf);
  if (!p->outDir.empty() && isInside(p->zipPath, p->outDir)) {
    refusals->add("the archive " + o.zipPath + " lies inside the output directory " + o.outDir);
  }
  for (const std::string* dir : {&p->oldDir, &p->newDir}) {
    if (!dir->empty() && isInside(p->zipPath, *dir)) {
      refusals->add("the archive " + o.zipPath + " lies inside the release " + *dir);
    }
  }
}

// The program for the target: --program, or the first of the places where
// a build leaves it. Unless --program alone is given, it must be an ELF or
// PE program for the target's system and architecture. Whether it applies
// delta bodies is read from the program itself, for a foreign --program
// too.
void checkProgram(const BuildOptions& o, Places* p, Refusals* refusals) {
  std::string target = o.target.empty() ? ownTargetName() : o.target;
  if (!o.program.empty()) {
    p->program = o.program;
    if (pathKind(p->program, true) != PathKind::Regular) {
      refusals->add("the upgrade program " + p->program + " is not a file");
      return;
    }
  } else {
    std::string self = ownExecutablePath();
    std::string here = self.empty() ? "." : parentOf(self);
    std::vector<std::string> places = {here + "/" + kInstalledPrograms + target + "/" + kProgramFile,
                                       here + "/" + kShippedPrograms + target + "/" + kProgramFile};
    if (target == ownTargetName()) places.push_back(join(here, kProgramFile));
    for (const std::string& place : places) {
      if (pathKind(place, true) == PathKind::Regular) {
        p->program = place;
        break;
      }
    }
    if (p->program.empty()) {
      refusals->add("no upgrade program for " + target + " beside mkupgrade (build it: cmake " +
                    "-DUPKIT_SHIP=" + target + ", see the README; or name one with --program)");
      return;
    }
  }
  p->programAppliesDeltas = appliesDeltaBodies(p->program);
  const TargetSystem* wanted = findTarget(target);
  if (wanted == nullptr || (o.target.empty() && !o.program.empty())) return;
  ProgramFacts facts;
  std::string problem;
  if (!readProgramFactsOf(p->program, &facts, &problem)) {
    refusals->add("the upgrade program " + p->program + " is not a program for " + target + ": " +
                  problem);
  } else if (targetOf(facts) != wanted) {
    const TargetSystem* actual = targetOf(facts);
    refusals->add("the upgrade program " + p->program + " is for " +
                  (actual ? std::string(actual->name) : describeSystem(facts)) + ", not " + target);
  }
}

void checkPlaces(const BuildOptions& o, Places* p, Refusals* refusals) {
  bool releasesOk = true;
  struct {
    const char* what;
    const std::string* dir;
    std::string* canonical;
  } releases[] = {{"old", &o.oldDir, &p->oldDir}, {"new", &o.newDir, &p->newDir}};
  for (auto& r : releases) {
    if (pathKind(*r.dir, true) != PathKind::Directory || !canonicalPath(*r.dir, r.canonical)) {
      refusals->add(std::string("the ") + r.what + " release " + *r.dir + " is not a directory");
      releasesOk = false;
    }
  }
  std::string out = o.outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  PathKind outKind = pathKind(out, true);
  if (out.empty()) {
    // Only the archive is written; the upgrade is made beside it.
    p->outParent = parentOf(o.zipPath);
    if (!canonicalPath(p->outParent, &p->outParent)) p->outParent.clear();
  } else if (outKind == PathKind::Directory) {
    std::vector<DirItem> items;
    std::string error;
    canonicalPath(out, &p->outDir);
    p->outParent = parentOf(p->outDir);
    p->outExists = true;
    if (!listDirectory(out, &items, &error)) {
      refusals->add("cannot read the output directory " + o.outDir + ": " + error);
    } else if (!items.empty()) {
      refusals->add("the output directory " + o.outDir + " is not empty");
    }
  } else if (outKind == PathKind::Missing && pathKind(out, false) == PathKind::Missing) {
    std::string parent = parentOf(out);
    if (pathKind(parent, true) != PathKind::Directory || !canonicalPath(parent, &p->outParent)) {
      refusals->add("the output directory's parent " + parent + " is not a directory");
    } else {
      std::string leaf = out.substr(out.find_last_of('/') + 1);
      if (leaf.empty() || leaf == "." || leaf == "..") {
        refusals->add("the output directory " + o.outDir + " needs a name of its own");
      }
      p->outDir = join(p->outParent, leaf);
    }
  } else {
    refusals->add("the output " + o.outDir + " exists and is not a directory");
  }
  if (releasesOk && !p->outDir.empty()) {
    for (const std::string* dir : {&p->oldDir, &p->newDir}) {
      if (isInside(p->outDir, *dir)) {
        refusals->add("the output directory " + o.outDir + " lies inside the release " + *dir);
      }
    }
  }
  if (!o.zipPath.empty()) checkArchivePlace(o, p, refusals);
  checkProgram(o, p, refusals);
}

std::string notDos83(const std::string& name) {
  return name + " is not a DOS 8.3 name (1 to 8 letters, digits or !#$%&'()-@^_`{}~, "
                "then optionally a dot and 1 to 3 more)";
}

// Compares the two top-level listings; fills the pairs of regular files.
void checkReleases(const Places& places, const std::vector<DirItem>& oldItems,
                   const std::vector<DirItem>& newItems, bool classic, std::vector<Pair>* pairs,
                   Refusals* refusals) {
  const std::pair<const char*, const std::vector<DirItem>*> releases[] = {{"old", &oldItems},
                                                                         {"new", &newItems}};
  for (auto [what, items] : releases) {
    NameSet seen;
    for (const DirItem& item : *items) {
      if (hasDescriptionSuffix(item.name)) {
        refusals->add(std::string("the ") + what + " release holds " + item.name +
                      ": the upgrade program needs its description file to be the only "
                      "*.pdf file of the directory");
      }
      if (seen.contains(item.name)) {
        refusals->add(std::string("the ") + what + " release holds two names that differ "
                      "only in letter case: " + item.name);
      }
      seen.add(item.name);
    }
  }
  size_t i = 0, j = 0;
  while (i < oldItems.size() || j < newItems.size()) {
    int order = i == oldItems.size()   ? 1
                : j == newItems.size() ? -1
                                       : oldItems[i].name.compare(newItems[j].name);
    if (order != 0) {
      const DirItem& lone = order < 0 ? oldItems[i++] : newItems[j++];
      refusals->add(lone.name + " is only in the " + (order < 0 ? "old" : "new") +
                    " release: an upgrade can change files but cannot add, remove or rename "
                    "them");
      continue;
    }
    const DirItem& a = oldItems[i++];
    const DirItem& b = newItems[j++];
    if (a.kind == PathKind::Regular && b.kind == PathKind::Regular) {
      if (a.size > kMaxFileSize || b.size > kMaxFileSize) {
        if (a.size != b.size ||
            !sameFileBytes(join(places.oldDir, a.name), join(places.newDir, b.name))) {
          refusals->add(a.name + " is 2 GiB or larger; the format holds sizes below 2 GiB");
        }
      } else if (b.size < a.size && classic) {
        refusals->add(a.name + " is shorter in the new release (" + std::to_string(b.size) +
                      " bytes) than in the old (" + std::to_string(a.size) +
                      "): without a delta (--classic, or an upgrade program that applies none) "
                      "an upgraded file keeps at least its old size");
        if (!isDos83Name(a.name)) refusals->add(notDos83(a.name));
      } else {
        Pair p;
        p.name = a.name;
        p.oldItem = a;
        p.newItem = b;
        pairs->push_back(p);
      }
      continue;
    }
    if (!sameItem(join(places.oldDir, a.name), a, join(places.newDir, b.name), b)) {
      if (a.kind != b.kind) {
        refusals->add(a.name + " is " + kindName(a.kind) + " in the old release and " +
                      kindName(b.kind) + " in the new");
      } else {
        refusals->add(a.name + " is " + kindName(a.kind) +
                      " that differs between the releases; an upgrade changes only the "
                      "files of one directory");
      }
    }
  }
}

// A regular file of both releases that differs between them: sizes first,
// then the bytes, read without writing anything.
bool pairDiffers(const Places& places, const Pair& p) {
  return p.oldItem.size != p.newItem.size ||
         !sameFileBytes(join(places.oldDir, p.name), join(places.newDir, p.name));
}

// The file list names only the files that change, so only those need DOS
// 8.3 names; and the count of them must fit the signed 16-bit field. The
// bytes are compared only where it matters: for a name that is not 8.3, and
// for every pair when there are more pairs than the list can hold.
void checkNamesOfChanges(const Places& places, const std::vector<Pair>& pairs,
                         Refusals* refusals) {
  size_t differing = 0;
  bool countMatters = pairs.size() > kMaxEntries;
  for (const Pair& p : pairs) {
    bool dos = isDos83Name(p.name);
    if (dos && !countMatters) continue;
    if (!pairDiffers(places, p)) continue;
    ++differing;
    if (!dos) refusals->add(notDos83(p.name));
  }
  if (countMatters && differing > kMaxEntries) {
    refusals->add(std::to_string(differing) + " files differ; an upgrade holds at most " +
                  std::to_string(kMaxEntries));
  }
}

// The names of the upgrade's own files must not be files of a release:
// unpacking the upgrade or running it would overwrite them.
void checkFixedNames(const Texts& texts, const BuildOptions& o, const std::vector<DirItem>& oldItems,
                     const std::vector<DirItem>& newItems, Refusals* refusals) {
  NameSet taken;
  for (const DirItem& item : oldItems) taken.add(item.name);
  for (const DirItem& item : newItems) taken.add(item.name);
  std::vector<std::string> fixedNames = {
      texts.baseName + kDescriptionSuffix, texts.baseName + kProgramSuffix,
      texts.baseName + kJournalSuffix, texts.baseName + kJournalTempSuffix,
      // The upgrade program keeps the checksum file's name apart from every
      // name it handles, whether or not one ships.
      texts.baseName + kChecksumSuffix};
  if (!o.bugList.empty()) fixedNames.push_back(texts.baseName + kBugListSuffix);
  for (const std::string& n : fixedNames) {
    if (taken.contains(n)) {
      refusals->add(n + " is a file of a release; unpacking or running the upgrade would "
                    "overwrite it (choose another name with --name)");
    }
  }
}

// A build's temporary directories are named for their maker,
// .mkupgrade-PID@HOST-XXXXXX, so that a later build can tell one whose
// maker was killed (and so never removed it) from one still in use.
std::string tempPrefix() {
  return kTempPrefix + std::to_string(ownProcessId()) + "@" + ownHostName() + "-";
}

// The process id in a temporary directory's name made on this machine;
// 0 for any other name.
int makerOf(const std::string& name, const std::string& host) {
  size_t k = strlen(kTempPrefix);
  if (name.compare(0, k, kTempPrefix) != 0) return 0;
  size_t at = name.find('@', k);
  if (at == std::string::npos || at == k || at - k > 9) return 0;
  int pid = 0;
  for (size_t i = k; i < at; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  std::string rest = name.substr(at + 1);
  bool ours = rest.size() == host.size() + 1 + kTempUniqueChars &&
              rest.compare(0, host.size(), host) == 0 && rest[host.size()] == '-';
  return ours ? pid : 0;
}

// Removes the temporary directories in dir that a build of this machine
// left when it was killed, and says so; one whose maker still runs stays.
void removeLeftovers(const std::string& dir) {
  std::vector<DirItem> items;
  std::string error;
  if (!listDirectory(dir, &items, &error)) return;
  const std::string host = ownHostName();
  for (const DirItem& item : items) {
    if (item.kind != PathKind::Directory) continue;
    int pid = makerOf(item.name, host);
    if (pid == 0 || pid == ownProcessId() || !processHasEnded(pid)) continue;
    std::string path = join(dir, item.name);
    removeTree(path);
    if (pathKind(path, false) == PathKind::Missing) {
      say("removed %s, left by mkupgrade process %d, which has ended", path.c_str(), pid);
    }
  }
}

std::string cText(const char* field) { return std::string(field); }

void putText(char* field, size_t width, const std::string& text) {
  memset(field, 0, width + 1);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// The description checked by the upgrade program's own loader.
bool descriptionLoads(const std::string& bytes, const std::string& name,
                      const UpgradeInfo& expected) {
  UpgradeInfo decoded;
  if (!decodeUpgradeInfo(bytes, name, &decoded)) return false;
  if (cText(decoded.productName) != expected.productName ||
      decoded.requiredSpace != expected.requiredSpace ||
      decoded.entries.size() != expected.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < decoded.entries.size(); ++i) {
    if (memcmp(&decoded.entries[i], &expected.entries[i], sizeof(FileEntry)) != 0) return false;
  }
  return true;
}

// Moves the finished files into the output directory; into one that
// exists, file by file, copying where a rename cannot (--out may be a
// mount point of its own).
bool moveIntoPlace(const std::string& temp, const Places& places,
                   const std::vector<std::string>& files, const std::string& programName,
                   std::string* error) {
  if (!places.outExists) {
    if (!renamePath(temp, places.outDir, error)) return false;
    setMode(places.outDir, kOutputDirMode);
    return true;
  }
  std::vector<std::string> moved;
  for (const std::string& f : files) {
    std::string to = join(places.outDir, f);
    bool ok = pathKind(to, false) == PathKind::Missing;
    if (!ok) {
      *error = to + " appeared while the upgrade was made";
    } else if (!renamePath(join(temp, f), to, error) &&
               !copyFile(join(temp, f), to, f == programName ? kProgramMode : kDocumentMode,
                         error)) {
      removeTree(to);
      ok = false;
    }
    if (!ok) {
      for (const std::string& m : moved) removeTree(join(places.outDir, m));
      return false;
    }
    moved.push_back(f);
  }
  removeTree(temp);
  return true;
}

// What the steps of one build share.
struct Build {
  explicit Build(const BuildOptions& o) : options(o) {}
  const BuildOptions& options;
  Refusals refusals;
  Texts texts;
  Places places;
  std::vector<DirItem> oldItems, newItems;
  std::vector<Pair> pairs;    // every pair of regular files
  std::vector<Pair> changed;  // the pairs that differ, with their names
  size_t unchanged = 0;
  std::string descriptionName, programName, documentName, checksumName;
  bool checksums = false;             // BASE.SUM is written
  std::vector<EntryChecksums> sums;   // one for each changed pair, in order
  UpgradeInfo info{};
  std::string prefix = tempPrefix();  // of the temporary directories and files
  std::string temp;                // the temporary directory the upgrade is made in
  std::vector<std::string> files;  // what it holds, in the order written
  StagedArchive archive;
  Progress progress;
  std::string error;
};

// Deltas unless --classic, or the program shipped refuses them (one built
// without zstd's decoder, or from before delta bodies).
bool makesDeltas(const BuildOptions& o, const Places& p) {
  return !o.classic && p.programAppliesDeltas;
}

// Makes the pair's delta when it is smaller than the positional body (a
// file that shrinks has none), writing it at patchPath.
bool makeDelta(const std::string& oldPath, const std::string& newPath,
               const std::string& patchPath, Pair* p, std::string* error) {
  const PairScan& s = p->scan;
  int64_t limit = s.newSize < s.oldSize ? INT64_MAX : patchFileSize(s);
  DeltaBody body;
  if (!makeDeltaPatch(oldPath, newPath, s.oldSize, s.newSize, s.fingerprint, limit, patchPath,
                      &body, &p->delta, error)) {
    return false;
  }
  if (!p->delta) return true;
  p->deltaPatchSize = static_cast<int64_t>(kPatchPrefixSize) + body.size();
  p->deltaSteps = body.steps;
  p->deltaInserted = body.insertedBytes;
  p->deltaBodySize = body.size();
  return true;
}

// Ends a build that wrote something: nothing of it is left, and an
// interruption ends the program by its signal.
int giveUp(Build* b, const std::string& why) {
  progressEnd(&b->progress);
  discardArchive(&b->archive);
  removeTree(b->temp);
  if (!why.empty()) say("%s", why.c_str());
  say("nothing was written");
  if (interruptSignal() != 0) endBySignal(interruptSignal());
  return kExitRefused;
}

int refuse(Build* b) {
  progressEnd(&b->progress);
  removeTree(b->temp);
  int status = b->refusals.report();
  if (interruptSignal() != 0) endBySignal(interruptSignal());
  return status;
}

// Where this build makes its temporary directories, an earlier killed one
// made its own: --out's parent, --out itself, the archive's directory.
void removeEarlierLeftovers(const BuildOptions& options) {
  std::string out = options.outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty()) {
    removeLeftovers(parentOf(out));
    if (pathKind(out, true) == PathKind::Directory) removeLeftovers(out);
  }
  if (!options.zipPath.empty()) removeLeftovers(parentOf(options.zipPath));
}

// The options, the places and the releases. Every problem that shows
// without writing anything is reported in one round, so that a publisher
// can fix them all at once. False with refusals.
bool checkInputs(Build* b) {
  checkTexts(b->options, &b->texts, &b->refusals);
  checkPlaces(b->options, &b->places, &b->refusals);
  bool listed = !b->places.oldDir.empty() && !b->places.newDir.empty();
  if (listed && !listDirectory(b->places.oldDir, &b->oldItems, &b->error)) {
    b->refusals.add("cannot read the old release " + b->options.oldDir + ": " + b->error);
    listed = false;
  }
  if (listed && !listDirectory(b->places.newDir, &b->newItems, &b->error)) {
    b->refusals.add("cannot read the new release " + b->options.newDir + ": " + b->error);
    listed = false;
  }
  if (listed) {
    checkReleases(b->places, b->oldItems, b->newItems, !makesDeltas(b->options, b->places),
                  &b->pairs, &b->refusals);
    checkNamesOfChanges(b->places, b->pairs, &b->refusals);
    checkFixedNames(b->texts, b->options, b->oldItems, b->newItems, &b->refusals);
  }
  return !b->refusals.any();
}

// The upgrade is made in a temporary directory beside --out, which is
// removed on every way out but success; --out sees only finished files.
// An --out that exists may lie in a directory that takes no new entries
// (a mount point, a parent of another owner): the temporary directory then
// goes inside it, on the same file system, and is gone once it is done.
bool makeWorkDirectory(Build* b) {
  const char* prefix = b->prefix.c_str();
  if (makeTempDirectory(b->places.outParent, prefix, &b->temp, &b->error) ||
      (b->places.outExists && makeTempDirectory(b->places.outDir, prefix, &b->temp, &b->error))) {
    return true;
  }
  say("cannot make a temporary directory beside or in %s: %s", b->places.outDir.c_str(),
      b->error.c_str());
  say("nothing was written");
  return false;
}

// First pass: which files differ and what each body costs; the
// change-record bodies are written on the way. False with refusals.
bool scanReleases(Build* b) {
  int64_t work = 0;
  for (const Pair& p : b->pairs) work += p.newItem.size;
  progressStart(&b->progress, work, b->options.quiet);
  for (size_t i = 0; i < b->pairs.size(); ++i) {
    Pair& p = b->pairs[i];
    progressLabel(&b->progress, p.name);
    p.draftPath = join(b->temp, ".draft" + std::to_string(i));
    if (!scanPair(join(b->places.oldDir, p.name), join(b->places.newDir, p.name),
                  p.oldItem.size, p.newItem.size, p.draftPath, &p.scan, &p.drafted,
                  &b->progress, &b->error)) {
      b->refusals.add(b->error);
      return false;
    }
    if (p.oldItem.mode != p.newItem.mode) {
      progressEnd(&b->progress);
      say("warning: %s has other permissions in the new release; an upgraded file keeps "
          "those of the installed file", p.name.c_str());
    }
    if (p.scan.differing == 0 && p.scan.newSize == p.scan.oldSize) {
      ++b->unchanged;
      if (p.drafted) removeTree(p.draftPath);
      continue;
    }
    b->changed.push_back(p);
  }
  progressEnd(&b->progress);
  if (b->changed.size() > kMaxEntries) {
    b->refusals.add(std::to_string(b->changed.size()) + " files differ; an upgrade holds at most " +
                    std::to_string(kMaxEntries));
  }
  return !b->refusals.any();
}

// Names: none that the upgrade writes may be a file of either release
// (checkFixedNames has refused those already). False with refusals.
bool chooseNames(Build* b) {
  if (b->refusals.any()) return false;
  NameSet taken;
  for (const DirItem& item : b->oldItems) taken.add(item.name);
  for (const DirItem& item : b->newItems) taken.add(item.name);
  const std::string& base = b->texts.baseName;
  b->descriptionName = base + kDescriptionSuffix;
  b->programName = base + kProgramSuffix;
  b->documentName = base + kBugListSuffix;
  b->checksumName = base + kChecksumSuffix;
  for (const std::string& n : {b->descriptionName, b->programName, base + kJournalSuffix,
                               base + kJournalTempSuffix, b->documentName, b->checksumName}) {
    taken.add(n);
  }
  for (Pair& p : b->changed) {
    p.patchName = pickName(p.name, "PAT", "PAT", &taken);
    p.outputName = pickName(p.name, "NEW", "NEW", &taken);
    if (p.patchName.empty() || p.outputName.empty()) {
      b->refusals.add("no free DOS name is left for the patch data of " + p.name);
      return false;
    }
  }
  return true;
}

int64_t wholeUnits(int64_t bytes) {
  return (bytes + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
}

// The description's record: the texts, the entries and the space they need.
void describe(Build* b) {
  UpgradeInfo& info = b->info;
  putText(info.productName, kProductNameFieldSize, b->texts.product);
  putText(info.patchNumber, kPatchNumberFieldSize, b->texts.patchNumber);
  putText(info.oldVersion, kVersionFieldSize, b->texts.fromVersion);
  putText(info.newVersion, kVersionFieldSize, b->texts.toVersion);
  int64_t space = 0;
  for (const Pair& p : b->changed) {
    FileEntry e{};
    putText(e.targetName, kNameFieldSize, p.name);
    putText(e.patchName, kNameFieldSize, p.patchName);
    putText(e.outputName, kNameFieldSize, p.outputName);
    info.entries.push_back(e);
    space += wholeUnits(p.scan.newSize);
  }
  // The commit writes its journal after every new file: its blocks too.
  size_t entries = b->changed.size();
  space += wholeUnits(static_cast<int64_t>(journalSize(
      b->descriptionName.size(), kTaggedHeaderSize + entries * kFileEntrySize, entries)));
  if (space > kMaxRequiredSpace) {
    say("warning: the new files need %lld bytes; the description can hold at most %lld, "
        "so the upgrade asks for that much free space",
        static_cast<long long>(space), static_cast<long long>(kMaxRequiredSpace));
    space = kMaxRequiredSpace;
  }
  info.requiredSpace = static_cast<int32_t>(space);
  info.entryCount = static_cast<int16_t>(info.entries.size());
  if (b->changed.empty()) {
    say("warning: the two releases hold the same files; the upgrade changes none");
  }
}

// Second pass: the delta where it is the smallest body, the XOR body where
// that won, then every patch is applied to its old file and compared with
// the new one. False with b->error set.
bool writePatches(Build* b) {
  bool deltas = makesDeltas(b->options, b->places);
  int64_t work = 0;
  for (const Pair& p : b->changed) {
    work += (p.drafted ? 1 : 2) * p.scan.newSize + (deltas ? p.scan.newSize : 0);
  }
  // The checksums of each pair are taken on threads of their own. An
  // upgrade that changes nothing gets no checksum file: sha256sum -c
  // refuses one without a checksum line.
  b->checksums = b->options.checksums && !b->changed.empty();
  HashPipeline pipeline;
  if (b->checksums && !startHashing(&pipeline, 2)) {
    b->error = "cannot start the threads that take the checksums";
    return false;
  }
  b->sums.assign(b->changed.size(), EntryChecksums{});
  if (b->checksums) {
    for (const Pair& p : b->changed) work += p.scan.newSize;
  }
  progressStart(&b->progress, work, b->options.quiet);
  for (size_t i = 0; i < b->changed.size(); ++i) {
    Pair& p = b->changed[i];
    std::string oldPath = join(b->places.oldDir, p.name);
    std::string newPath = join(b->places.newDir, p.name);
    std::string patchPath = join(b->temp, p.patchName);
    progressLabel(&b->progress, p.name);
    if (deltas) {
      if (!makeDelta(oldPath, newPath, patchPath, &p, &b->error)) return false;
      progressAdvance(&b->progress, p.scan.newSize);
    }
    bool ok = true;
    if (p.delta) {
      if (p.drafted) removeTree(p.draftPath);
    } else {
      ok = p.drafted ? renamePath(p.draftPath, patchPath, &b->error)
                     : writePatch(oldPath, newPath, p.scan, patchPath, &b->progress, &b->error);
    }
    if (!ok || !checkPatch(oldPath, newPath, patchPath, &b->progress, &b->error)) return false;
    if (b->checksums) {
      if (!takeChecksums(oldPath, newPath, &pipeline, &b->sums[i], &b->error)) return false;
      progressAdvance(&b->progress, p.scan.newSize);
    }
    b->files.push_back(p.patchName);
  }
  progressEnd(&b->progress);
  // Only a delta can be larger than its new file (a small one, made from a
  // large old file); the positional bodies never exceed oldSize.
  for (const Pair& p : b->changed) {
    if (p.delta && p.deltaBodySize > p.scan.newSize) {
      say("warning: the patch data of %s holds a body of %lld bytes, more than the %lld "
          "bytes of the new file itself", p.name.c_str(),
          static_cast<long long>(p.deltaBodySize), static_cast<long long>(p.scan.newSize));
    }
  }
  return true;
}

uint32_t modeOf(const Build& b, const std::string& file) {
  return file == b.programName ? kProgramMode : kDocumentMode;
}

// The description (checked by the upgrade program's own loader), the
// bug-fix list, the program and the archive. False with b->error set to
// the reason.
bool assembleUpgrade(Build* b) {
  std::string description = encodeTaggedDescription(b->info);
  if (!descriptionLoads(description, b->descriptionName, b->info)) {
    b->error = "self-check failed: the description does not load as written";
    return false;
  }
  std::string checksums = encodeChecksums(b->info, b->sums);
  struct {
    const std::string& name;
    const std::string& bytes;
    bool wanted;
  } documents[] = {{b->descriptionName, description, true},
                   {b->checksumName, checksums, b->checksums},
                   {b->documentName, b->texts.document, !b->options.bugList.empty()}};
  for (auto& d : documents) {
    if (!d.wanted) continue;
    if (!writeNewFile(join(b->temp, d.name), d.bytes, kDocumentMode, &b->error)) {
      b->error = "cannot write " + d.name + ": " + b->error;
      return false;
    }
    b->files.push_back(d.name);
  }
  if (!copyFile(b->places.program, join(b->temp, b->programName), kProgramMode, &b->error)) {
    b->error = "cannot copy the upgrade program: " + b->error;
    return false;
  }
  b->files.push_back(b->programName);
  if (interruptSignal() != 0) {
    b->error = "interrupted";
    return false;
  }
  if (b->places.zipPath.empty()) return true;
  std::vector<ArchiveMember> members;
  for (const std::string& f : b->files) members.push_back({f, join(b->temp, f), modeOf(*b, f)});
  if (!stageArchive(b->options.zipPath, members, b->prefix.c_str(), interrupted, b->options.quiet,
                    &b->archive, &b->error)) {
    if (interruptSignal() != 0) b->error = "interrupted";
    return false;
  }
  return true;
}

// Flushes everything and moves it into place. False with b->error set.
bool publish(Build* b) {
  // One flush for all the files, rather than one wait for each of them.
  if (!syncFileSystemOf(b->temp)) {
    b->error = "cannot flush the upgrade to the disk";
    return false;
  }
  // The archive's read-back and the flush take a while on large releases.
  if (interruptSignal() != 0) {
    b->error = "interrupted";
    return false;
  }
  // The archive first: a directory that cannot be moved into place takes
  // it away again, and one that is in place stays.
  if (!b->places.zipPath.empty() && !publishArchive(&b->archive, &b->error)) {
    b->error = "cannot move the archive to " + b->options.zipPath + ": " + b->error;
    return false;
  }
  if (b->places.outDir.empty()) {
    removeTree(b->temp);
  } else if (!moveIntoPlace(b->temp, b->places, b->files, b->programName, &b->error)) {
    if (!b->places.zipPath.empty()) removeTree(b->places.zipPath);
    b->error = "cannot move the upgrade into " + b->options.outDir + ": " + b->error;
    return false;
  } else {
    syncFileSystemOf(b->places.outDir);
  }
  return true;
}

void summarise(const Build& b) {
  const BuildOptions& o = b.options;
  const std::string& shown = o.outDir.empty() ? o.zipPath : o.outDir;
  printOut("%s: %zu file%s changed, %zu unchanged\n", shown.c_str(), b.changed.size(),
         b.changed.size() == 1 ? "" : "s", b.unchanged);
  for (const Pair& p : b.changed) {
    if (p.delta) {
      printOut("  %-12s -> %-12s %-14s steps %lld, inserted %lld, patch of %lld bytes\n",
               p.name.c_str(), p.patchName.c_str(), "delta",
               static_cast<long long>(p.deltaSteps), static_cast<long long>(p.deltaInserted),
               static_cast<long long>(p.deltaPatchSize));
      continue;
    }
    bool records = chosenMode(p.scan) != kModeXor;
    printOut("  %-12s -> %-12s %-14s changed %lld, appended %lld, patch of %lld bytes\n",
           p.name.c_str(), p.patchName.c_str(), records ? "change records" : "XOR",
           static_cast<long long>(p.scan.differing), static_cast<long long>(tailSize(p.scan)),
           static_cast<long long>(patchFileSize(p.scan)));
  }
  printOut("  %s, %s%s%s%s%s; required space %d bytes\n", b.descriptionName.c_str(),
         b.programName.c_str(), o.bugList.empty() ? "" : ", ",
         o.bugList.empty() ? "" : b.documentName.c_str(), b.checksums ? ", " : "",
         b.checksums ? b.checksumName.c_str() : "", b.info.requiredSpace);
  if (!o.outDir.empty() && !o.zipPath.empty()) {
    printOut("  also as the archive %s\n", o.zipPath.c_str());
  }
}

}  // namespace

int runBuild(const BuildOptions& options) {
  removeEarlierLeftovers(options);
  Build b(options);
  if (!checkInputs(&b)) return b.refusals.report();
  catchInterrupts();
  // The delta maker views the release files; the work directory it leaves
  // is removed by the next run.
  endWhenViewBytesLost("mkupgrade: a release file shrank while it was read; nothing was made\n",
                       kExitRefused);
  if (!makeWorkDirectory(&b)) return kExitRefused;
  if (!scanReleases(&b) || !chooseNames(&b)) return refuse(&b);
  describe(&b);
  if (!writePatches(&b) || !assembleUpgrade(&b) || !publish(&b)) return giveUp(&b, b.error);
  if (!options.quiet) summarise(b);
  return kExitBuilt;
}
