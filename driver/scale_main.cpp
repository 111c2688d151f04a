/*
 * Hands runScale both standard streams and lets endAsInterrupted act on its status.
 */
#include <unistd.h>

#include "ordtest/scale.h"
#include "ordtest/supervisor.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  ordtest::Output err(STDERR_FILENO);
  return ordtest::endAsInterrupted(ordtest::runScale(argc, argv, out, err));
}
