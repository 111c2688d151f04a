/*
 * Runs the profiler on standard output and passes on its status.
 */
#include <unistd.h>

#include "ordtest/profile.h"
#include "ordtest/supervisor.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  return ordtest::endAsInterrupted(ordtest::runProfile(argc, argv, out));
}
