// The command keywords of a test case.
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

// Returns the keyword a token spells exactly (case-sensitive), or kNone.
inline Keyword keywordOf(const Token& t) {
  switch (t.size) {
    case 8:
      return std::memcmp(t.data, "AddOrder", 8) == 0 ? Keyword::kAddOrder : Keyword::kNone;
    case 12:
      if (std::memcmp(t.data, "SearchByDate", 12) == 0) return Keyword::kSearchByDate;
      return std::memcmp(t.data, "DeleteOrders", 12) == 0 ? Keyword::kDeleteOrders
                                                          : Keyword::kNone;
    case 16:
      return std::memcmp(t.data, "CheckCorrectness", 16) == 0 ? Keyword::kCheckCorrectness
                                                              : Keyword::kNone;
    case 20:
      return std::memcmp(t.data, "SearchByDateOrdering", 20) == 0
                 ? Keyword::kSearchByDateOrdering
                 : Keyword::kNone;
    default:
      return Keyword::kNone;
  }
}

// Returns the keyword's text as it stands in a test case.
const char* keywordName(Keyword keyword);
