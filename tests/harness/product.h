// A small installed product with an upgrade unpacked beside it, for the
// tests of whole runs: real old and new files, their patch data, the
// description, the program's file and the bug-fix list.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/harness/harness.h"

struct ProductFile {
  std::string target, patch, output;
  std::string oldData, newData;
  mode_t mode = 0644;
  bool records = false;  // change-record body instead of XOR
};

struct Product {
  std::vector<ProductFile> files;
  std::string description = "UPG.PDF";
  std::string program = "UPG.EXE";
  std::string bugList = "UPG.DOC";   // empty: none shipped
  std::string programBytes = "#!/bin/false\n";
  std::string bugListBytes = "Fixed the dragon.\r\nFixed the moat.\r\n";
  // Files the run must leave alone: a reserved name and an unrelated one.
  std::map<std::string, std::string> bystanders = {{"SAVE.DAT", "saved game"},
                                                   {"NOTES.TXT", "my notes"}};

  Description describe() const;      // reservedName of the first entry: SAVE.DAT
  void install(const TempDir& dir) const;
  // The directory as a completed upgrade leaves it.
  std::map<std::string, std::string> upgraded() const;
};

// Three files of a few KiB each: an executable (XOR body, grows), a data
// file (change records, same size) and a text (XOR body, grows).
Product smallProduct();
// The same without a bug-fix list: with no offer, a run's output is the
// commit's to its end.
Product smallProductWithoutBugList();
// Three files of `bytes` bytes or so each, same kinds as smallProduct.
Product largeProduct(size_t bytes);

// The exact output of a successful normal run of p with the input closed,
// up to and including the greeting (the offer, if any, is not included).
std::string successTextUpToGreeting(const Product& p);

// The exact output of a run that finishes an interrupted commit from its
// journal, up to and including the greeting.
std::string resumedTextUpToGreeting(const Product& p);

// The exact output of a run of p without the offer whose commit stops at
// `failure` (one line, given without its end): a normal run, or one that
// finishes the commit from its journal when `resumed`.
std::string commitFailedText(const Product& p, const std::string& failure, bool resumed = false);

// A target that the program may not replace: the directory becomes sticky
// and world-writable, every file in it nobody's but `stuck`, which stays
// root's. *asNobody is then set to run the program as nobody (needs root).
// False when the system has no user nobody.
bool makeTargetStuck(const TempDir& dir, const ProductFile& stuck, RunOptions* asNobody);
// Gives the stuck target to nobody too, so that a next run can replace it.
void releaseStuckTarget(const TempDir& dir, const ProductFile& stuck, const RunOptions& asNobody);

// What a commit that could not replace `stuck` keeps for a next run: the
// other targets new, `stuck` old with its complete output and its patch
// data beside it, the program's file and the journal. A failure names the
// first file that is not so.
::testing::AssertionResult keptForANextRun(const TempDir& dir, const Product& p,
                                           const ProductFile& stuck);

// The snapshot `before` with every output of p added: what a run whose
// commit changed nothing leaves.
std::map<std::string, std::string> withOutputs(std::map<std::string, std::string> before,
                                               const Product& p);

// The journal's name and its temporary name for p's description file.
std::string journalOf(const Product& p);
std::string journalTempOf(const Product& p);

// Two directory snapshots hold the same files with the same contents; a
// failure names the files that differ and their sizes, not their bytes.
::testing::AssertionResult sameFiles(const std::map<std::string, std::string>& actual,
                                     const std::map<std::string, std::string>& expected);

// Runs the upgrade in dir, which must print exactly `out`, end with status
// 0 and leave the directory as p upgraded; a failure shows what differs.
::testing::AssertionResult upgradeCompletes(const TempDir& dir, const Product& p,
                                            const std::string& out,
                                            const RunOptions& opt = RunOptions());
// The same whatever the run prints.
::testing::AssertionResult upgradeCompletes(const TempDir& dir, const Product& p);

// Each target holds exactly its old or its new contents; a failure names it.
::testing::AssertionResult eachTargetOldOrNew(const TempDir& dir, const Product& p);
