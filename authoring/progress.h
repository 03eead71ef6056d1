// The progress line of mkupgrade: one line on standard error, redrawn in
// place, shown only when standard error is a terminal and the work is large.
#pragma once

#include <cstdint>
#include <string>

struct Progress {
  bool enabled = false;
  int64_t total = 0;     // bytes of work in all
  int64_t done = 0;
  int shownPercent = -1;
  std::string label;     // the file being worked on
};

// Enables the line when standard error is a terminal, `quiet` is off and
// the total is large enough to be worth watching.
void progressStart(Progress* p, int64_t total, bool quiet);
void progressLabel(Progress* p, const std::string& label);
void progressAdvance(Progress* p, int64_t bytes);
// Clears the line so that later messages start on a clean line.
void progressEnd(Progress* p);
