/*
 * Builds a made-up product with old and new file contents, lays it out in a directory, and
 * predicts the text and files an upgrade run must leave. One Product feeds both sides: install
 * writes the old files and their patches, while upgraded and the text functions work out what to
 * expect. The checks return a GoogleTest result that says what differs. For a stuck file,
 * makeTargetStuck comes after install, since it changes the owners of files already there.
 */
#include "tests/harness/product.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kDotBytes = 8193;

// A dot stands for a full block that has more data after it, so the last block prints none: 8193
// bytes give no dot, 8194 give one, 16387 give two.
std::string dotsFor(int64_t n) {
  return std::string(n <= 0 ? 0 : static_cast<size_t>((n - 1) / kDotBytes), '.');
}

std::string changeSome(std::string data, uint32_t seed) {
  std::string noise = randomBytes(data.size() / 97 + 1, seed);
  for (size_t i = 0; i < noise.size(); ++i) {
    // Changes are spread 97 bytes apart, starting at the seed; the data must not be empty, or the
    // remainder is undefined.
    size_t at = (i * 97 + seed) % data.size();
    // Setting the lowest bit keeps the mask from being zero, which would leave the byte as it was.
    data[at] = static_cast<char>(data[at] ^ (noise[i] | 1));
  }
  return data;
}

Product productOf(size_t bytes) {
  Product p;
  std::string exe = randomBytes(bytes, 1);
  std::string dat = randomBytes(bytes, 2);
  std::string txt = randomBytes(bytes / 8 + 10, 3);
  // Each file takes another path through the upgrade. With 5000 bytes, GAME.EXE grows to 7500 and
  // shares only its first half with the old one, DATA.DAT keeps its size and is patched by change
  // records, and HELP.TXT grows from 635 to 668. No file shrinks, as xorPatch needs a new file at
  // least as long as the old. The differing modes let a test see whether they are kept.
  p.files = {
      {"GAME.EXE", "GAME.PAT", "GAME.NEW", exe, exe.substr(0, bytes / 2) + randomBytes(bytes, 4),
       0755, false},
      {"DATA.DAT", "DATA.PAT", "DATA.NEW", dat, changeSome(dat, 5), 0640, true},
      {"HELP.TXT", "HELP.PAT", "HELP.NEW", txt, txt + randomBytes(33, 6), 0600, false},
  };
  return p;
}

const std::string kCommitStart = "Deleting patch files.\n";

std::string commitText(const Description& d) {
  // The stored version has no point: "101" is greeted as "1.01".
  return kCommitStart + "\nEnjoy " + d.product + " v." + d.newVersion.substr(0, 1) + "." +
         d.newVersion.substr(1, 2) + "!\n\n";
}

// A normal run's output up to the commit's first line.
std::string textUpToCommit(const Product& p) {
  std::string out = frameFor(p.describe(), p.program);
  // Every target is verified before the first one is patched, hence two loops rather than one.
  for (const ProductFile& f : p.files) {
    out += "Verifying " + f.target + "'s finger print:" + std::string(15, '.') + "\n" + f.target +
           " is valid.\n\n";
  }
  for (const ProductFile& f : p.files) {
    // Progress runs over the longer of the two contents, so a file that grows gets dots for its
    // new size.
    int64_t size = static_cast<int64_t>(std::max(f.oldData.size(), f.newData.size()));
    out += "Patching " + f.target + ":" + dotsFor(size) + "\n" + f.target +
           " successfully patched.\n\n";
  }
  return out;
}

std::string resumedTextUpToCommit(const Product& p) {
  return frameFor(p.describe(), p.program) + "Completing an interrupted upgrade.\n";
}

}  // namespace

Description Product::describe() const {
  Description d;
  for (const ProductFile& f : files) d.entries.push_back({f.target, f.patch, "", f.output});
  // Only the first entry fills the reserved name, so both a filled and an empty field are covered.
  if (!d.entries.empty()) d.entries[0].reserved = "SAVE.DAT";
  return d;
}

void Product::install(const TempDir& dir) const {
  dir.write(description, describe().bytes());
  dir.write(program, programBytes, 0755);
  if (!bugList.empty()) dir.write(bugList, bugListBytes);
  for (const auto& [name, bytes] : bystanders) dir.write(name, bytes);
  for (const ProductFile& f : files) {
    dir.write(f.target, f.oldData, f.mode);
    dir.write(f.patch, f.records ? recordPatch(f.oldData, f.newData) : xorPatch(f.oldData, f.newData));
  }
}

// The description, the program, the patches and the outputs are left out, so a run that leaves one
// of them behind fails the comparison in sameFiles. The bug list and the bystanders must survive
// unchanged.
std::map<std::string, std::string> Product::upgraded() const {
  std::map<std::string, std::string> files_ = bystanders;
  if (!bugList.empty()) files_[bugList] = bugListBytes;
  for (const ProductFile& f : files) files_[f.target] = f.newData;
  return files_;
}

Product smallProduct() { return productOf(5000); }

Product smallProductWithoutBugList() {
  Product p = smallProduct();
  p.bugList.clear();
  return p;
}
Product largeProduct(size_t bytes) { return productOf(bytes); }

std::string successTextUpToGreeting(const Product& p) {
  return textUpToCommit(p) + commitText(p.describe());
}

std::string resumedTextUpToGreeting(const Product& p) {
  return resumedTextUpToCommit(p) + commitText(p.describe());
}

std::string commitFailedText(const Product& p, const std::string& failure, bool resumed) {
  return (resumed ? resumedTextUpToCommit(p) : textUpToCommit(p)) + kCommitStart + failure +
         "\n\a\nUpgrade incomplete.\n" + closingRule();
}

std::string journalOf(const Product& p) {
  // Cuts at the first dot, so "A.DAT" gives "A.JNL"; a name without a dot is kept whole before the
  // ending.
  return p.description.substr(0, p.description.find('.')) + ".JNL";
}

std::string journalTempOf(const Product& p) {
  return p.description.substr(0, p.description.find('.')) + ".JNT";
}

::testing::AssertionResult eachTargetOldOrNew(const TempDir& dir, const Product& p) {
  // Targets are judged one by one, so a mix of old and new files passes, as after a run cut short;
  // a missing or half-written one does not.
  for (const ProductFile& f : p.files) {
    if (!dir.exists(f.target)) return ::testing::AssertionFailure() << f.target << " is missing";
    std::string now = dir.read(f.target);
    if (now != f.oldData && now != f.newData) {
      return ::testing::AssertionFailure() << f.target << " holds neither its old nor its new contents ("
                                           << now.size() << " bytes)";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameFiles(const std::map<std::string, std::string>& actual,
                                     const std::map<std::string, std::string>& expected) {
  std::string diff;
  // Two passes find both kinds of difference: this one extra or changed files, the next one
  // missing files. Only sizes are reported, since the contents are binary.
  for (const auto& [name, bytes] : actual) {
    auto e = expected.find(name);
    if (e == expected.end()) {
      diff += " " + name + " (" + std::to_string(bytes.size()) + " bytes) is not expected;";
    } else if (e->second != bytes) {
      diff += " " + name + " holds " + std::to_string(bytes.size()) + " bytes, not the expected " +
              std::to_string(e->second.size()) + ";";
    }
  }
  for (const auto& [name, bytes] : expected) {
    if (!actual.count(name)) diff += " " + name + " is missing;";
  }
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "files differ:" << diff;
}

bool makeTargetStuck(const TempDir& dir, const ProductFile& stuck, RunOptions* asNobody) {
  if (!nobodyUser(&asNobody->uid, &asNobody->gid)) return false;
  // With the sticky bit, anyone may create files here, but only a file's owner, the directory's
  // owner or root may rename or delete it.
  EXPECT_EQ(chmod(dir.path().c_str(), 01777), 0);
  for (const auto& [name, bytes] : dir.snapshot()) {
    EXPECT_EQ(chown(dir.at(name).c_str(), asNobody->uid, asNobody->gid), 0);
  }
  // Comes after the loop, which gave this file away too. Owned by root, it cannot be replaced by a
  // run as nobody, while the other targets can.
  EXPECT_EQ(chown(dir.at(stuck.target).c_str(), 0, 0), 0);
  return true;
}

void releaseStuckTarget(const TempDir& dir, const ProductFile& stuck, const RunOptions& asNobody) {
  EXPECT_EQ(chown(dir.at(stuck.target).c_str(), asNobody.uid, asNobody.gid), 0);
}

::testing::AssertionResult keptForANextRun(const TempDir& dir, const Product& p,
                                           const ProductFile& stuck) {
  auto holds = [&dir](const std::string& name, const std::string& bytes) {
    return dir.exists(name) && dir.read(name) == bytes;
  };
  for (const ProductFile& f : p.files) {
    // The stuck file is recognized by its address, so the caller must pass an element of p.files
    // itself; a copy would be expected to be new and old at once.
    if (&f != &stuck && !holds(f.target, f.newData)) {
      return ::testing::AssertionFailure() << f.target << " is not new";
    }
  }
  if (!holds(stuck.target, stuck.oldData)) {
    return ::testing::AssertionFailure() << stuck.target << " is not old";
  }
  if (!holds(stuck.output, stuck.newData)) {
    return ::testing::AssertionFailure() << stuck.output << " is not the complete output";
  }
  // A later run needs these to finish the job: the patch, the program and the journal.
  for (const std::string& name : {stuck.patch, p.program, journalOf(p)}) {
    if (!dir.exists(name)) return ::testing::AssertionFailure() << name << " is gone";
  }
  return ::testing::AssertionSuccess();
}

std::map<std::string, std::string> withOutputs(std::map<std::string, std::string> before,
                                               const Product& p) {
  for (const ProductFile& f : p.files) before[f.output] = f.newData;
  return before;
}

namespace {

::testing::AssertionResult completes(const TempDir& dir, const Product& p, const std::string* out,
                                     const RunOptions& opt) {
  RunResult r = runUpgradeIn(dir, opt);
  // The text is compared before the status, so a failed run shows its whole output against the
  // expected one; a null pointer leaves the text unchecked.
  if (out != nullptr && r.out != *out) {
    return ::testing::AssertionFailure() << "the run printed\n"
                                         << r.out << "\ninstead of\n"
                                         << *out;
  }
  if (r.status != 0) {
    return ::testing::AssertionFailure() << "the run ended with status " << r.status << ":\n"
                                         << r.out;
  }
  return sameFiles(dir.snapshot(), p.upgraded());
}

}  // namespace

::testing::AssertionResult upgradeCompletes(const TempDir& dir, const Product& p,
                                            const std::string& out, const RunOptions& opt) {
  return completes(dir, p, &out, opt);
}

::testing::AssertionResult upgradeCompletes(const TempDir& dir, const Product& p) {
  return completes(dir, p, nullptr, RunOptions());
}
