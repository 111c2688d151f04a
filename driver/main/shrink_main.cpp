/*
 * Hands runShrink to toolMain along with the standard error descriptor as an extra argument.
 */
#include <unistd.h>

#include "ordtest/run/tool.h"
#include "ordtest/tools/shrink.h"

int main(int argc, char** argv) {
  return ordtest::toolMain(ordtest::runShrink, argc, argv, STDERR_FILENO);
}
