#include <unistd.h>

#include "ordtest/profile.h"

int main(int argc, char** argv) {
  ordtest::Output out(STDOUT_FILENO);
  return ordtest::runProfile(argc, argv, out);
}
