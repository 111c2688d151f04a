// The command keywords of a test case, and how a token is matched to one.
//
// Everything about the keywords comes from one table, kKeywords: their names
// and lengths, the patterns the matcher compares against, the table that picks
// a pattern by a token's first byte, and keywordName().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ordtest/core/token_reader.h"

namespace ordtest {

enum class Keyword : uint8_t {
  kAddOrder,
  kDeleteOrders,
  kSearchByDate,
  kSearchByDateOrdering,
  kCheckCorrectness,
  kNone,
};

// The keywords as they stand in a test case, in the order of the enumeration.
inline constexpr std::array<std::string_view, 5> kKeywords = {
    "AddOrder", "DeleteOrders", "SearchByDate", "SearchByDateOrdering", "CheckCorrectness"};
static_assert(kKeywords.size() == static_cast<size_t>(Keyword::kNone));

// Returns the keyword's text as it stands in a test case ("" for kNone).
constexpr std::string_view keywordName(Keyword keyword) {
  return keyword == Keyword::kNone ? std::string_view() : kKeywords[static_cast<size_t>(keyword)];
}

// Whether the keyword is one of the two searches, whose result a check reads.
constexpr bool isSearch(Keyword keyword) {
  return keyword == Keyword::kSearchByDate || keyword == Keyword::kSearchByDateOrdering;
}

// A keyword as three 8-byte words, the bytes past its end masked off.
struct alignas(64) KeywordPattern {
  uint64_t text[3];
  uint64_t mask[3];
  uint8_t length;
  Keyword keyword;

  static constexpr KeywordPattern make(std::string_view s, Keyword keyword) {
    return {{textWord(s, 0), textWord(s, 8), textWord(s, 16)},
            {maskWord(s, 0), maskWord(s, 8), maskWord(s, 16)},
            static_cast<uint8_t>(s.size()),
            keyword};
  }
  static constexpr uint64_t textWord(std::string_view s, size_t from) {
    uint64_t w = 0;
    for (size_t i = 0; i < 8 && from + i < s.size(); ++i) {
      w |= uint64_t{static_cast<unsigned char>(s[from + i])} << (8 * i);
    }
    return w;
  }
  static constexpr uint64_t maskWord(std::string_view s, size_t from) {
    uint64_t m = 0;
    for (size_t i = 0; i < 8 && from + i < s.size(); ++i) m |= uint64_t{0xFF} << (8 * i);
    return m;
  }
};

// The patterns: index 0 never matches (its length is 0 and a token's first
// byte is never white space), index i + 1 is kKeywords[i].
struct KeywordPatterns {
  KeywordPattern at[kKeywords.size() + 1] = {};
  constexpr KeywordPatterns() {
    at[0] = {{0, 0, 0}, {~uint64_t{0}, 0, 0}, 0, Keyword::kNone};
    for (size_t i = 0; i < kKeywords.size(); ++i) {
      // The first word is compared unmasked, so every keyword must fill it;
      // the match reads 24 bytes, so none may be longer.
      if (kKeywords[i].size() < 8 || kKeywords[i].size() > 24) throw "keyword length out of range";
      at[i + 1] = KeywordPattern::make(kKeywords[i], static_cast<Keyword>(i));
    }
  }
};
inline constexpr KeywordPatterns kKeywordPatterns;

// The only pattern a token can match, by its first byte. Two keywords may
// share a first byte when one is a prefix of the other ("SearchByDate" and
// "SearchByDateOrdering"); the byte at the shorter one's length tells them
// apart, so a token that starts like the shorter one moves on to the longer
// one when that byte is the longer one's.
struct KeywordFirstByteTable {
  uint8_t index[256] = {};
  uint8_t shorter = 0;  // the pattern that may move on (0: none)
  uint8_t at = 0;       // the byte that decides
  char byte = 0;        // its value in the longer keyword
  constexpr KeywordFirstByteTable() {
    for (size_t i = 0; i < kKeywords.size(); ++i) {
      const auto first = static_cast<unsigned char>(kKeywords[i][0]);
      const auto pattern = static_cast<uint8_t>(i + 1);
      if (index[first] == 0) {
        index[first] = pattern;
        continue;
      }
      const std::string_view other = kKeywords[index[first] - 1];
      // Only one such pair, each keyword a prefix of the next, and listed
      // shorter first (the longer one must be the next pattern).
      if (shorter != 0 || !kKeywords[i].starts_with(other) || index[first] + 1 != pattern) {
        throw "keywords that share a first byte must be a prefix pair, the shorter first";
      }
      shorter = index[first];
      at = static_cast<uint8_t>(other.size());
      byte = kKeywords[i][other.size()];
    }
  }
};
inline constexpr KeywordFirstByteTable kKeywordByFirstByte;

// A keyword matched at a token's start: the keyword (kNone when the token is
// none) and its length.
struct KeywordMatch {
  Keyword keyword;
  uint8_t length;
};

// Returns the keyword the token at p spells exactly (case-sensitive). Reads
// the 24 bytes from p. Works without branches on the token's bytes, as
// keywords come in no predictable order.
inline KeywordMatch matchKeyword(const char* p) {
  unsigned index = kKeywordByFirstByte.index[static_cast<unsigned char>(p[0])];
  index += (index == kKeywordByFirstByte.shorter) &
           (p[kKeywordByFirstByte.at] == kKeywordByFirstByte.byte);
  const KeywordPattern& k = kKeywordPatterns.at[index];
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
  return {match ? k.keyword : Keyword::kNone, k.length};
}

// Returns the keyword a token spells exactly, or kNone.
inline Keyword keywordOf(const Token& t) { return matchKeyword(t.data).keyword; }

}  // namespace ordtest
