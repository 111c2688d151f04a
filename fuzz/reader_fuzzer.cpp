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

#include "reference_model.h"
#include "token_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> want = referenceTokens(text);
  for (Scanner scanner : {Scanner::kPortable, Scanner::kSse2, Scanner::kAvx2}) {
    if (!scannerAvailable(scanner)) continue;
    for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
      TokenReader reader(text, block, scanner);
      reader.trackLines();
      Token t;
      size_t i = 0;
      size_t search_from = 0;
      uint64_t lines = 1;
      while (reader.next(t)) {
        check(i < want.size());
        const std::string& w = want[i];
        check(t.size() == w.size());
        const std::string_view kept = t.text();
        check(kept == std::string_view(w).substr(0, kept.size()));
        check(t.value() == referenceAtoi(w));
        const size_t at = text.find(w, search_from);
        lines += std::count(text.begin() + static_cast<std::ptrdiff_t>(search_from),
                            text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        search_from = at + w.size();
        check(reader.line() == lines);
        ++i;
      }
      check(i == want.size());
      check(!reader.failed());
      check(!reader.next(t));
    }
  }
  return 0;
}
