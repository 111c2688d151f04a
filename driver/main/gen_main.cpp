/*
 * Runs the case generator on standard output and exits with its status.
 */
#include <unistd.h>

#include "ordtest/cases/gen.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  return ordtest::runGen(argc, argv, out);
}
