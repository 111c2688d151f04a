/*
 * Runs ordtest on standard output, without toolMain, and exits with its status.
 */
#include <unistd.h>

#include "ordtest/core/ordtest.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  return ordtest::runOrdtest(argc, argv, out);
}
