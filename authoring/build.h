// `mkupgrade build`: an upgrade directory made from two releases of a
// product. Every check is made before anything is written; the files are
// written into a temporary directory beside --out and moved into --out
// only when all of them are written and checked.
#pragma once

#include <string>

constexpr int kExitBuilt = 0;
constexpr int kExitRefused = 1;  // the releases or options cannot make an upgrade
constexpr int kExitUsage = 2;    // the command line is wrong

struct BuildOptions {
  std::string oldDir, newDir, outDir;  // outDir may be empty when zipPath is given
  std::string zipPath;                 // empty: no archive
  std::string product, patchNumber, fromVersion, toVersion;  // in the locale's character set
  std::string baseName;      // empty: "UPG" and the patch number
  std::string bugList;       // empty: no bug-fix list
  std::string program;       // empty: the target's program found beside mkupgrade
  std::string target;        // a known target name (findTarget); empty: the machine's own
  bool quiet = false;
  bool classic = false;      // only the two positional bodies, no delta
  bool checksums = true;     // write BASE.SUM
};

// Runs the whole build; prints diagnostics on standard error and, unless
// quiet, a summary on standard output. Returns kExitBuilt or kExitRefused.
int runBuild(const BuildOptions& options);
