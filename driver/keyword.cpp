/*
 * Maps each Keyword back to its spelling; kNone, and any value outside the enum, falls out of the
 * switch to the final return.
 */
#include "keyword.h"

const char* keywordName(Keyword keyword) {
  switch (keyword) {
    case Keyword::kAddOrder:
      return "AddOrder";
    case Keyword::kDeleteOrders:
      return "DeleteOrders";
    case Keyword::kSearchByDate:
      return "SearchByDate";
    case Keyword::kSearchByDateOrdering:
      return "SearchByDateOrdering";
    case Keyword::kCheckCorrectness:
      return "CheckCorrectness";
    case Keyword::kNone:
      break;
  }
  return "";
}
