// mkupgrade: makes upgrades for the upgrade program and inspects their files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "authoring/archive.h"
#include "authoring/build.h"
#include "authoring/examine.h"
#include "authoring/output.h"
#include "authoring/program.h"
#include "authoring/upgrade_set.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/stream.h"

namespace {

// Dispatches the command word to one of two front ends. The build path turns arguments into a
// BuildOptions, refuses bad ones, and hands the result to runBuild, whose return value becomes the
// exit status. The inspect path sorts each argument into directory, archive or single file, has
// the matching function fill a FileReport, and prints it. Command-line mistakes leave through one
// helper, so they share a closing hint and an exit status.
constexpr char kVersion[] = "mkupgrade (upkit) " UPKIT_VERSION;

constexpr char kHelp[] =
    "Usage: mkupgrade build --old DIR --new DIR {--out DIR | --zip FILE}\n"
    "                       --product NAME --patch NNN --from XYZ --to XYZ\n"
    "                       [--name BASE] [--bug-list FILE] [--program FILE]\n"
    "                       [--target SYSTEM] [--classic] [--no-checksums] [-q]\n"
    "       mkupgrade inspect [--json] FILE|DIR|ZIP...\n"
    "       mkupgrade --help | --version\n"
    "\n"
    "build    makes an upgrade from the old release in --old to the new one in\n"
    "         --new: a patch data file for every file that differs, the\n"
    "         description file BASE.PDF, the bug-fix list BASE.DOC (with\n"
    "         --bug-list), the checksum file BASE.SUM (SHA-256 of every changed\n"
    "         file before and after; --no-checksums leaves it out) and the\n"
    "         upgrade program BASE.EXE (the one installed or built with\n"
    "         mkupgrade for --target, or --program). --target is\n"
    "         linux-x86_64, linux-arm64 or windows-x86_64, by default this\n"
    "         machine's system.\n"
    "         BASE is UPG and the patch number unless --name gives it. --out\n"
    "         must be empty or not exist yet.\n"
    "         --zip also (or instead) writes the upgrade as one ZIP archive,\n"
    "         every file at its top level; the archive must not exist yet.\n"
    "         --from and --to are versions of 3 characters (102 is shown as\n"
    "         1.02), --patch has 1 to 3 characters, the product name at most 79.\n"
    "         Texts are converted from the locale's character set to code\n"
    "         page 437. Each file gets the smallest of three bodies (XOR,\n"
    "         change records, delta); --classic makes no delta, for upgrade\n"
    "         programs that know only the first two, and an upgrade program\n"
    "         that does not say it applies deltas gets none either. Every\n"
    "         patch is checked against the new release before the upgrade is\n"
    "         written. -q prints only warnings and errors.\n"
    "inspect  prints what description, patch data and checksum files hold,\n"
    "         field by field, and where a damaged one goes wrong; a checksum\n"
    "         file is checked against the description beside it. A directory\n"
    "         or a ZIP archive is checked as one upgrade, each file by its part\n"
    "         in it.\n"
    "         --json prints the same facts as JSON (keys in mkupgrade(1)).\n"
    "\n"
    "The releases must hold the same file names, only DOS 8.3 names for the\n"
    "files that change, no *.pdf file, and no file that reaches 2 GiB (nor,\n"
    "without a delta, one that shrinks); subdirectories, links and special\n"
    "files must be the same in both.\n"
    "\n"
    "Exit status: 0 success, 1 refused or failed (nothing written), 2 bad\n"
    "command line; for inspect, 1 when a file is damaged.\n";

// Returns the status so that a caller can report and leave in one statement. Several callers pass
// c_str() of a temporary string, which lives only until that statement ends, so the pointer must
// not be kept. The text goes through "%s" because it can contain a user's argument, where a
// percent sign would otherwise be read as a format.
int usage(const char* why) {
  say("%s", why);
  sayLine("Try 'mkupgrade --help'.");
  return kExitUsage;
}

int runInspect(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> paths;
  for (int i = 0; i < argc; ++i) {
    // Recognised at any position, even after the paths. Every other argument counts as a path,
    // including one that starts with a dash.
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) return usage("inspect needs at least one file");
  bool allIntact = true;
  std::vector<FileReport> reports;
  for (size_t i = 0; i < paths.size(); ++i) {
    FileReport report;
    const std::string& path = paths[i];
    // The directory test comes first, so looksLikeArchive is asked only about paths that are not
    // directories.
    if (pathKind(path, true) == PathKind::Directory) {
      inspectUpgradeDirectory(path, &report);
    } else if (looksLikeArchive(path)) {
      inspectUpgradeArchive(path, &report);
    } else {
      inspectFile(path, &report);
    }
    // Read before the report is moved away below. One damaged file makes the result false for
    // good, yet the loop still goes on to the remaining paths.
    allIntact = report.intact && allIntact;
    if (json) {
      // JSON output is a single call over all reports, so they are collected here; text is printed
      // file by file.
      reports.push_back(std::move(report));
    } else {
      if (i > 0) printOut("\n");
      printReportText(report);
      flushReport();
    }
  }
  if (json) printReportJson(reports);
  return allIntact ? 0 : 1;
}

int parseBuild(int argc, char** argv) {
  BuildOptions o;
  // Each row points straight into o, so storing a value needs no code per option. The rows must
  // not outlive o.
  struct Option {
    const char* name;
    std::string* value;
    bool required;
  } options[] = {{"--old", &o.oldDir, true},        {"--new", &o.newDir, true},
                 {"--out", &o.outDir, false},        {"--product", &o.product, true},
                 {"--patch", &o.patchNumber, true}, {"--from", &o.fromVersion, true},
                 {"--to", &o.toVersion, true},      {"--name", &o.baseName, false},
                 {"--bug-list", &o.bugList, false}, {"--program", &o.program, false},
                 {"--zip", &o.zipPath, false},      {"--target", &o.target, false}};
  // Parallel to the table: given[k] belongs to options[k]. It records that an option appeared,
  // which an empty value alone could not show.
  bool given[sizeof options / sizeof options[0]] = {};
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // The switches without a value are matched whole, so "--quiet=1" falls through to the table
    // and is refused as unknown.
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg == "--classic") {
      o.classic = true;
      continue;
    }
    if (arg == "--no-checksums") {
      o.checksums = false;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      printOut("%s", kHelp);
      return 0;
    }
    std::string value;
    // Only the first '=' splits. For "--patch=007" eq is 7, the key is "--patch" and the value
    // "007"; "--name=a=b" gives the value "a=b".
    size_t eq = arg.find('=');
    std::string key = eq == std::string::npos ? arg : arg.substr(0, eq);
    bool found = false;
    for (size_t k = 0; k < sizeof options / sizeof options[0]; ++k) {
      if (key != options[k].name) continue;
      found = true;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        // Advancing i consumes the next argument whatever it looks like, so "--name --help" sets
        // the name to "--help" and prints no help.
        value = argv[++i];
      } else {
        return usage((key + " needs a value").c_str());
      }
      // Both spellings share the key, so "--out a --out=b" is refused too.
      if (given[k]) return usage((key + " is given twice").c_str());
      given[k] = true;
      *options[k].value = value;
    }
    if (!found) return usage(("unknown argument " + arg).c_str());
  }
  for (size_t k = 0; k < sizeof options / sizeof options[0]; ++k) {
    if (options[k].required && !given[k]) {
      return usage((std::string("build needs ") + options[k].name).c_str());
    }
  }
  // Neither is marked required in the table because one of them is enough. The test is for
  // emptiness, so "--out=" without --zip is refused.
  if (o.outDir.empty() && o.zipPath.empty()) return usage("build needs --out or --zip");
  bool targetGiven = false;
  for (size_t k = 0; k < sizeof options / sizeof options[0]; ++k) {
    // Finds the row by the address it points to, so the table can be reordered without changing
    // this check.
    targetGiven = targetGiven || (options[k].value == &o.target && given[k]);
  }
  // An unnamed target skips the lookup; only one given on the command line is checked here.
  if (targetGiven && findTarget(o.target) == nullptr) {
    return usage(("unknown --target " + o.target + " (known: " + targetNames() + ")").c_str());
  }
  return runBuild(o);
}

}  // namespace

int main(int argc, char** argv) {
  consoleInit();  // the locale, for the conversion of texts
  streamsInit();  // a file-size limit fails a write instead of ending the run
  if (argc < 2) return usage("no command given");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    printOut("%s", kHelp);
    return 0;
  }
  if (command == "--version") {
    printOut("%s\n", kVersion);
    return 0;
  }
  // Drops the program name and the command word, so both functions index their own arguments from
  // 0; the count may be 0.
  if (command == "build") return parseBuild(argc - 2, argv + 2);
  if (command == "inspect") return runInspect(argc - 2, argv + 2);
  return usage(("unknown command " + command).c_str());
}
