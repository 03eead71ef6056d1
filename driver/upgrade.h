// The upgrade program's main flow, from the load to the closing rule.
#pragma once

// Exit statuses of the upgrade program.
constexpr int kExitCompleted = 0;
constexpr int kExitVerifyFailed = 1;
constexpr int kExitPatchFailed = 2;
constexpr int kExitIncomplete = 3;
constexpr int kExitAborted = 13;  // failed load, help request, missing target
constexpr int kExitUnknownOption = 64;

// Runs the whole upgrade with the arguments after the program's name and
// returns the exit status. Everything it prints goes to standard output.
int runUpgrade(int argc, const char* const* argv);
