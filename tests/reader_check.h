// Holds the reader to the reference tokenizer: the same tokens, lengths,
// values and lines. Shared by the reader's tests and its fuzzer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/core/token_reader.h"
#include "reference_model.h"

// Reads text in blocks of the given size with the given scanner and returns
// where it first differs from the reference tokenizer, or "" when it does not.
inline std::string differenceFromReference(std::string_view text, size_t block,
                                           ordtest::Scanner scanner) {
  const std::vector<std::string> want = referenceTokens(text);
  ordtest::TokenReader reader(text, block, scanner);
  reader.trackLines();
  ordtest::Token t;
  size_t i = 0;
  size_t search_from = 0;
  uint64_t lines = 1;
  while (reader.next(t)) {
    const std::string at = "token " + std::to_string(i) + ": ";
    if (i >= want.size()) return at + "one token more than the reference";
    const std::string& w = want[i];
    if (t.size() != w.size()) return at + "length " + std::to_string(t.size());
    const std::string_view kept = t.text();
    if (kept != std::string_view(w).substr(0, kept.size())) return at + "other bytes";
    if (t.value() != referenceAtoi(w)) return at + "value " + std::to_string(t.value());
    const size_t found = text.find(w, search_from);
    lines +=
        static_cast<uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(search_from),
                                         text.begin() + static_cast<std::ptrdiff_t>(found), '\n'));
    search_from = found + w.size();
    if (reader.line() != lines) return at + "line " + std::to_string(reader.line());
    ++i;
  }
  if (i != want.size()) return "the reader stopped after " + std::to_string(i) + " tokens";
  if (reader.failed()) return "the reader failed";
  if (reader.next(t)) return "a token after the end";
  return "";
}
