// A workspace for mkupgrade tests: two release directories, old/ and new/,
// in one temporary directory, the upgrade made from them in out/, and a
// fresh installed copy of the old release to apply it to.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/harness.h"

struct BuildArgs {
  std::string product = "Demo";
  std::string patch = "102";
  std::string from = "101";
  std::string to = "102";
  std::string out = "out";
  std::vector<std::string> extra;  // further arguments, e.g. {"--bug-list", "bugs.txt"}
  bool utf8 = false;
  std::string mkupgrade;           // the program to run; empty: the build's own
};

class Workspace {
 public:
  Workspace();
  std::string oldDir() const { return root.at("old"); }
  std::string newDir() const { return root.at("new"); }
  std::string outDir() const { return root.at("out"); }
  // Writes a file into old/, new/ or both.
  void putOld(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
  void putNew(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
  void putBoth(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
  // Runs mkupgrade build in the workspace with relative paths old, new, out.
  RunResult build(const BuildArgs& args = BuildArgs()) const;
  // Copies old/ into a fresh directory, unpacks out/ into it and runs the
  // upgrade program there (stdin closed unless opt says otherwise).
  RunResult apply(const TempDir& installed, RunOptions opt = RunOptions()) const;

  TempDir root;
};

// The contents of the patch data file that mkupgrade must write for a pair:
// built by the harness's own encoders, XOR unless change records are smaller.
std::string expectedPatch(const std::string& oldData, const std::string& newData);

// "" when two sets of files are equal; otherwise the first file missing,
// extra or different, and for a different one the first differing offset
// (file contents are too large to print).
std::string firstDifference(const std::map<std::string, std::string>& actual,
                            const std::map<std::string, std::string>& expected);
