/*
 * Runs the upgrade after console and stream setup.
 */
#include "driver/upgrade.h"
#include "platform/console.h"
#include "platform/stream.h"

int main(int argc, char** argv) {
  consoleInit();
  streamsInit();
  // Drops the program name: runUpgrade expects argv[0] to be the first argument.
  return runUpgrade(argc - 1, argv + 1);
}
