#include "driver/upgrade.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  consoleInit();
  return runUpgrade(argc - 1, argv + 1);
}
