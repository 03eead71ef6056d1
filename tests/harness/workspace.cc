/*
 * Makes an upgrade from two release directories and applies it to an installed copy, with helpers
 * that predict the patch data and compare sets of files. Tests fill old/ and new/, then call
 * build, then apply, which reads old/ and out/ back from disk. Those directories under root are
 * the only state the steps share, so apply uses out/ even when BuildArgs names another output.
 */
#include "tests/harness/workspace.h"

Workspace::Workspace() {
  makeDirectory(oldDir());
  makeDirectory(newDir());
}

void Workspace::putOld(const std::string& name, const std::string& bytes, mode_t mode) const {
  writeFileAt(oldDir() + "/" + name, bytes, mode);
}

void Workspace::putNew(const std::string& name, const std::string& bytes, mode_t mode) const {
  writeFileAt(newDir() + "/" + name, bytes, mode);
}

void Workspace::putBoth(const std::string& name, const std::string& bytes, mode_t mode) const {
  putOld(name, bytes, mode);
  putNew(name, bytes, mode);
}

RunResult Workspace::build(const BuildArgs& a) const {
  RunOptions opt;
  opt.args = {"build",   "--old",     "old",  "--new",  "new",  "--out", a.out,
              "--product", a.product, "--patch", a.patch, "--from", a.from, "--to", a.to};
  for (const std::string& e : a.extra) opt.args.push_back(e);
  // A program under test that applies no delta body (a Windows one built
  // without zstd's source) gets the upgrade it applies in the older kinds.
  if (!upgradeAppliesDeltas()) opt.args.push_back("--classic");
  opt.utf8 = a.utf8;
  return runProgram(a.mkupgrade.empty() ? mkupgradeBin() : a.mkupgrade, root.path(), opt);
}

// The snapshots hold names and bytes only, so a mode given to putOld does not reach the installed
// copy.
RunResult Workspace::apply(const TempDir& installed, RunOptions opt) const {
  for (const auto& [name, bytes] : snapshotOf(oldDir())) installed.write(name, bytes);
  for (const auto& [name, bytes] : snapshotOf(outDir())) {
    // The length test keeps size() - 4 from wrapping on short names. UPG102.EXE has 10 characters,
    // so substr(6) gives .EXE and the mode is 0755.
    installed.write(name, bytes, name.size() > 4 && name.substr(name.size() - 4) == ".EXE"
                                     ? 0755
                                     : 0644);
  }
  return runUpgradeIn(installed, opt);
}

std::string expectedPatch(const std::string& oldData, const std::string& newData) {
  std::string records = recordPatch(oldData, newData);
  std::string xors = xorPatch(oldData, newData);
  // At equal sizes the XOR body is chosen.
  return records.size() < xors.size() ? records : xors;
}

std::string firstDifference(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected) {
  for (const auto& [name, bytes] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) return name + " is missing";
    const std::string& got = it->second;
    if (got == bytes) continue;
    // When one content is a prefix of the other, the offset is the shorter length: abc against
    // abcd gives 3.
    size_t i = 0;
    while (i < got.size() && i < bytes.size() && got[i] == bytes[i]) ++i;
    return name + " differs at offset " + std::to_string(i) + " (" + std::to_string(got.size()) +
           " bytes, expected " + std::to_string(bytes.size()) + ")";
  }
  // Reached only once every expected file has matched.
  for (const auto& [name, bytes] : actual) {
    if (expected.count(name) == 0) return name + " should not be there";
  }
  return "";
}
