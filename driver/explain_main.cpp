/*
 * Runs ordtest-explain on standard output and passes its status through endAsInterrupted to become
 * the exit status.
 */
#include <unistd.h>

#include "ordtest/explain.h"
#include "ordtest/supervisor.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  return ordtest::endAsInterrupted(ordtest::runExplain(argc, argv, out));
}
