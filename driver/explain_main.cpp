#include <unistd.h>

#include "ordtest/explain.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  return ordtest::runExplain(argc, argv, out);
}
