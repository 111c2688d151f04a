/*
 * Hands runExplain to toolMain through a lambda taking the words and one output; toolMain's result
 * is the exit status.
 */
#include "ordtest/run/tool.h"
#include "ordtest/tools/explain.h"

int main(int argc, char** argv) {
  return ordtest::toolMain(
      [](int count, const char* const* words, ordtest::Output& out) {
        return ordtest::runExplain(count, words, out);
      },
      argc, argv);
}
