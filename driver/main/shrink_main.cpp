#include <unistd.h>

#include "ordtest/shrink.h"
#include "ordtest/tool.h"

int main(int argc, char** argv) {
  return ordtest::toolMain(ordtest::runShrink, argc, argv, STDERR_FILENO);
}
