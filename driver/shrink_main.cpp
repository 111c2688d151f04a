/*
 * Gives runShrink standard error and lets endAsInterrupted act on its status.
 */
#include <unistd.h>

#include "ordtest/shrink.h"
#include "ordtest/supervisor.h"

int main(int argc, char** argv) {
  ordtest::Output err(STDERR_FILENO);
  return ordtest::endAsInterrupted(ordtest::runShrink(argc, argv, err));
}
