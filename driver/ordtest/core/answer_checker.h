// The answer checker: reads the expected entries of an answer file one check
// at a time and compares them with a search result.
//
// Answer file format: an entry starts with a token that is exactly ">" and
// ends with a token that is exactly ";"; the tokens between are its values,
// converted as AtoiState does. Outside entries every other token is skipped;
// inside one only ";" is special (a ">" there is the value 0). An entry cut
// short by the end of the file keeps the values read so far.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ordtest/core/component.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

// Empties expected and fills it from the next entry of answers. Returns true
// when an entry was found, false (expected left empty) when the file holds no
// further entry or a read failed. When start_line is given and answers tracks
// lines, it receives the line of the entry's ">".
inline bool readEntry(TokenReader& answers, std::vector<uint32_t>& expected,
                      uint64_t* start_line = nullptr) {
  expected.clear();
  // Most entries are empty, "> ;" on a line of their own: read in place.
  if (const char* p = answers.lane(); p != nullptr && p[0] == '>' && isSpaceByte(p[1])) {
    uint64_t newlines = 0;
    const char* q = TokenReader::gap<true>(p + 1, newlines);
    if (q != nullptr && q[0] == ';' && isSpaceByte(q[1])) {
      if (start_line != nullptr) *start_line = answers.laneLine();
      answers.take<true>(q + 1, newlines);
      return true;
    }
  }
  Token token;
  do {
    if (!answers.next(token)) return false;
  } while (!token.is('>'));
  if (start_line != nullptr) *start_line = answers.line();
  while (answers.next(token) && !token.is(';')) expected.push_back(token.value());
  return true;
}

// Reads the next entry of answers into expected and returns whether it equals
// actual: the same length and the same values in the same order. When no
// entry is left, expected is empty, so the check passes only for an empty
// actual.
inline bool compare(TokenReader& answers, std::vector<uint32_t>& expected,
                    const std::vector<uint32_t>& actual) {
  readEntry(answers, expected);
  return expected == actual;
}
// The same for the values of a component called through its adapter.
inline bool compare(TokenReader& answers, std::vector<uint32_t>& expected, FoundValues actual) {
  readEntry(answers, expected);
  return expected.size() == actual.size &&
         std::equal(expected.begin(), expected.end(), actual.values);
}

}  // namespace ordtest
