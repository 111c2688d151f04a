/*
 * Hands runRecord to toolMain through a lambda that takes a second output, err, beside out.
 */
#include "ordtest/run/tool.h"
#include "ordtest/tools/record.h"

int main(int argc, char** argv) {
  return ordtest::toolMain(
      [](int count, const char* const* words, ordtest::Output& out, ordtest::Output& err) {
        return ordtest::runRecord(count, words, out, err);
      },
      argc, argv);
}
