// Fuzzes the reader alone: every scanner, with tiny blocks (1, 2, 7 and 64
// bytes) so that every block-boundary path runs, must hand out the tokens,
// lengths, values and lines of the plain reference tokenizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/core/token_reader.h"
#include "reader_check.h"

using namespace ordtest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Scanner scanner : {Scanner::kPortable, Scanner::kSse2, Scanner::kAvx2}) {
    if (!scannerAvailable(scanner)) continue;
    for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
      if (!differenceFromReference(text, block, scanner).empty()) std::abort();
    }
  }
  return 0;
}
