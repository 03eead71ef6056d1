// Why the last file operation of platform/ that failed did so. Each platform
// source records the failure where its call fails; a caller that reports the
// failure in its own words fetches the system's wording here, to put beside
// them ("No space left on device").
#pragma once

#include <string>

// The wording of the last recorded failure; "" when none was recorded.
std::string failureReason();

// True when the last recorded failure was a name that does not exist or
// is a directory: a delete of a file that is already gone, or of a name
// that a directory holds (which no delete removes), is no failure to report.
bool failureIsNothingToDelete();

// For platform sources: records errno's value of a failed call, or, for a
// failure that no system call reported, a wording of its own.
void recordFailure(int error);
void recordFailureText(const char* reason);
