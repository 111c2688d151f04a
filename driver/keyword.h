// The command keywords of a test case, and how a token is matched to one.
#pragma once

#include <cstdint>
#include <cstring>

#include "token_reader.h"

enum class Keyword : uint8_t {
  kAddOrder,
  kDeleteOrders,
  kSearchByDate,
  kSearchByDateOrdering,
  kCheckCorrectness,
  kNone,
};

// A keyword as three 8-byte words, the bytes past its end masked off (every
// keyword fills the first word).
struct alignas(64) KeywordPattern {
  uint64_t text[3];
  uint64_t mask[3];
  uint8_t length;
  Keyword keyword;

  static constexpr KeywordPattern make(const char* s, unsigned length, Keyword keyword) {
    return {{textWord(s, 0, length), textWord(s, 8, length), textWord(s, 16, length)},
            {maskWord(0, length), maskWord(8, length), maskWord(16, length)},
            static_cast<uint8_t>(length),
            keyword};
  }
  static constexpr uint64_t textWord(const char* s, unsigned from, unsigned length) {
    uint64_t w = 0;
    for (unsigned i = 0; i < 8 && from + i < length; ++i) {
      w |= uint64_t{static_cast<unsigned char>(s[from + i])} << (8 * i);
    }
    return w;
  }
  static constexpr uint64_t maskWord(unsigned from, unsigned length) {
    uint64_t m = 0;
    for (unsigned i = 0; i < 8 && from + i < length; ++i) m |= uint64_t{0xFF} << (8 * i);
    return m;
  }
};

// Index 0 never matches: its length is 0 and a token's first byte is never
// white space.
inline constexpr KeywordPattern kKeywordPatterns[6] = {
    {{0, 0, 0}, {~uint64_t{0}, 0, 0}, 0, Keyword::kNone},
    KeywordPattern::make("AddOrder", 8, Keyword::kAddOrder),
    KeywordPattern::make("DeleteOrders", 12, Keyword::kDeleteOrders),
    KeywordPattern::make("SearchByDate", 12, Keyword::kSearchByDate),
    KeywordPattern::make("SearchByDateOrdering", 20, Keyword::kSearchByDateOrdering),
    KeywordPattern::make("CheckCorrectness", 16, Keyword::kCheckCorrectness),
};

// The only pattern a token can match, by its first byte ("SearchByDate" and
// "SearchByDateOrdering" are told apart by byte 12).
struct KeywordFirstByteTable {
  uint8_t index[256] = {};
  constexpr KeywordFirstByteTable() {
    index[static_cast<unsigned char>('A')] = 1;
    index[static_cast<unsigned char>('D')] = 2;
    index[static_cast<unsigned char>('S')] = 3;
    index[static_cast<unsigned char>('C')] = 5;
  }
};
inline constexpr KeywordFirstByteTable kKeywordByFirstByte;

// Returns the keyword a token spells exactly (case-sensitive), or kNone.
// Works without branches on the token's bytes, as keywords come in no
// predictable order.
inline Keyword keywordOf(const Token& t) {
  const char* p = t.data;
  unsigned index = kKeywordByFirstByte.index[static_cast<unsigned char>(p[0])];
  index += (index == 3) & (p[12] == 'O');
  const KeywordPattern& k = kKeywordPatterns[index];
  // Three separate 8-byte loads (one 24-byte copy would go through memory).
  uint64_t w0;
  uint64_t w1;
  uint64_t w2;
  std::memcpy(&w0, p, 8);
  std::memcpy(&w1, p + 8, 8);
  std::memcpy(&w2, p + 16, 8);
  const uint64_t differ =
      (w0 ^ k.text[0]) | ((w1 ^ k.text[1]) & k.mask[1]) | ((w2 ^ k.text[2]) & k.mask[2]);
  const bool match = (differ == 0) & isSpaceByte(p[k.length]);
  return match ? k.keyword : Keyword::kNone;
}

// Returns the keyword's text as it stands in a test case.
const char* keywordName(Keyword keyword);
