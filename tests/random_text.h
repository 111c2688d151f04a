// Random test-case and answer-file text for the differential tests: junk
// words, keywords (also in operand position), all six white-space bytes, CRLF,
// glued ";" and ">" tokens, NUL and non-ASCII bytes, numbers beyond 32 bits
// and tokens longer than a block.
#pragma once

#include <cstdint>
#include <random>
#include <string>

class RandomText {
 public:
  explicit RandomText(uint32_t seed) : rng_(seed) {}

  // Returns text of roughly the given number of tokens.
  std::string make(int tokens) {
    std::string out;
    for (int i = 0; i < tokens; ++i) {
      out += word();
      out += space();
    }
    if (pick(3) == 0 && !out.empty()) out.pop_back();  // no final white space
    return out;
  }

 private:
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

  std::string digits(unsigned count) {
    std::string s;
    for (unsigned i = 0; i < count; ++i) s += static_cast<char>('0' + pick(10));
    return s;
  }

  std::string space() {
    static constexpr const char* kSpaces[] = {" ", "\t", "\n", "\v", "\f", "\r", "\r\n", "  \n\t"};
    return kSpaces[pick(8)];
  }

  std::string word() {
    static constexpr const char* kWords[] = {"AddOrder",
                                             "DeleteOrders",
                                             "SearchByDate",
                                             "SearchByDateOrdering",
                                             "CheckCorrectness",
                                             ">",
                                             ";",
                                             "1;",
                                             ">7",
                                             "addorder",
                                             "AddOrderX",
                                             "SearchByDat",
                                             "-",
                                             "+",
                                             "x"};
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        return kWords[pick(15)];
      case 3:
        return digits(1 + pick(12));
      case 4:
        return (pick(2) ? "-" : "+") + digits(1 + pick(11));
      case 5:
        return digits(1 + pick(4)) + "abc";
      case 6: {  // NUL and high bytes next to keywords and numbers
        std::string s = pick(2) ? "AddOrder" : digits(3);
        s.insert(s.begin() + pick(static_cast<unsigned>(s.size()) + 1),
                 pick(2) ? '\0' : static_cast<char>(0x80 + pick(128)));
        return s;
      }
      case 7: {  // long tokens: digits, leading zeros, or junk
        const unsigned length = 20 + pick(300);
        if (pick(2)) return std::string(pick(length), '0') + digits(length);
        return std::string(length, static_cast<char>('a' + pick(26)));
      }
      case 8:
        return std::string(1, static_cast<char>(pick(256))) + digits(pick(3));
      default:
        return digits(10);
    }
  }

  std::mt19937 rng_;
};
