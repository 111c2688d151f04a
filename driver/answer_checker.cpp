/*
 * Reads the next answer entry, from ">" to ";" or the end of input, into a reused vector and
 * compares it with a result. With no entry left the vector is empty, so an empty result passes.
 */
#include "answer_checker.h"

bool readEntry(TokenReader& answers, std::vector<uint32_t>& expected, uint64_t* start_line) {
  expected.clear();
  Token token;
  do {
    if (!answers.next(token)) return false;
  } while (!token.is('>'));
  if (start_line != nullptr) *start_line = answers.line();
  while (answers.next(token) && !token.is(';')) expected.push_back(token.value());
  return true;
}

bool compare(TokenReader& answers, std::vector<uint32_t>& expected,
             const std::vector<uint32_t>& actual) {
  readEntry(answers, expected);
  return expected == actual;
}
