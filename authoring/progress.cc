/*
 * Shows the progress of large jobs as one terminal line, redrawn when a label is set or the whole
 * percentage changes. progressStart decides once whether to draw; the later calls obey its flag,
 * so callers need no test of their own.
 */
#include "authoring/progress.h"

#include "authoring/output.h"
#include "platform/process.h"

namespace {

constexpr int64_t kProgressThreshold = 32 * 1024 * 1024;
constexpr int kLineWidth = 79;
constexpr int kLabelWidth = kLineWidth - 16;  // after "\rmkupgrade: 100% "

void draw(Progress* p, int percent) {
  p->shownPercent = percent;
  // Padding the label to a fixed width wipes the tail of a longer one before it; cutting it keeps
  // the line from wrapping.
  showProgressLine("mkupgrade: %3d%% %-*.*s", percent, kLabelWidth, kLabelWidth,
                   p->label.c_str());
}

}  // namespace

void progressStart(Progress* p, int64_t total, bool quiet) {
  *p = Progress();
  p->total = total;
  p->enabled = !quiet && total >= kProgressThreshold && stderrIsTerminal();
}

void progressLabel(Progress* p, const std::string& label) {
  p->label = label;
  if (p->enabled) draw(p, p->shownPercent < 0 ? 0 : p->shownPercent);
}

void progressAdvance(Progress* p, int64_t bytes) {
  p->done += bytes;
  if (!p->enabled || p->total <= 0) return;
  int percent = static_cast<int>(p->done * 100 / p->total);
  if (percent > 100) percent = 100;
  if (percent != p->shownPercent) draw(p, percent);
}

void progressEnd(Progress* p) {
  if (p->enabled) {
    clearProgressLine(kLineWidth);
  }
  p->enabled = false;
}
