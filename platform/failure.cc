/*
 * Holds the last failure as either an errno value or a wording; recording one clears the other, so
 * a reader never mixes two failures.
 */
#include "platform/failure.h"

#include <errno.h>
#include <string.h>

namespace {

int gError = 0;
std::string gText;

}  // namespace

std::string failureReason() { return gText.empty() && gError != 0 ? strerror(gError) : gText; }

bool failureIsNothingToDelete() {
  return gText.empty() && (gError == ENOENT || gError == EISDIR);
}

void recordFailure(int error) {
  gError = error;
  gText.clear();
}

void recordFailureText(const char* reason) {
  gError = 0;
  gText = reason;
}
