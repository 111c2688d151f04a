// Names that the driver uses too, defined at global scope as a user's
// component may define them: the programs built against this component must
// still link and run.
#include <cstdint>
#include <string>
#include <vector>

std::string formatNumber(double v) { return "not the driver's " + std::to_string(v); }

struct Token {
  const char* data = nullptr;
  bool is(char c) const { return data != nullptr && *data == c; }
  uint64_t size() const { return 7; }
};

enum class Keyword { kAddOrder, kOther };

bool compare(std::vector<uint32_t>& a, std::vector<uint32_t>& b) { return a.size() < b.size(); }

// Uses them, so that they are emitted.
int useNames() {
  Token t;
  std::vector<uint32_t> a;
  std::vector<uint32_t> b;
  return static_cast<int>(formatNumber(1).size() + t.size() + t.is('x') + compare(a, b) +
                          static_cast<int>(Keyword::kOther));
}
