// Writes a large test case and its answer file, the same for the same seed:
//   gen_case COMMANDS SEED PATH        (writes PATH and PATH.ans)
//   gen_case --long-token MIB PATH     (one token of MIB MiB, then a check)
// The mix: every command kind, random operands over the full unsigned range
// with some negative, junk words, and checks whose entries are mostly empty
// and sometimes hold values.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

int longToken(long mib, const std::string& path) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 1;
  std::string block(1 << 20, '7');
  for (long i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), out);
  std::fputs("\nCheckCorrectness 0 0\n", out);
  std::fclose(out);
  FILE* ans = std::fopen((path + ".ans").c_str(), "wb");
  if (ans == nullptr) return 1;
  std::fputs("> ;\n", ans);
  std::fclose(ans);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--long-token") {
    return longToken(std::atol(argv[2]), argv[3]);
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_case COMMANDS SEED PATH | gen_case --long-token MIB PATH\n");
    return 2;
  }
  const long commands = std::atol(argv[1]);
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  const std::string path = argv[3];
  FILE* out = std::fopen(path.c_str(), "wb");
  FILE* ans = std::fopen((path + ".ans").c_str(), "wb");
  if (out == nullptr || ans == nullptr) return 1;
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  std::setvbuf(ans, nullptr, _IOFBF, 1 << 20);

  const auto operand = [&rng]() -> long long {
    const uint64_t r = rng();
    if (r % 16 == 0) return -static_cast<long long>((r >> 8) % 2147483648ULL);  // negative
    if (r % 16 == 1) return static_cast<long long>((r >> 8) % 1000);            // small
    return static_cast<long long>(static_cast<uint32_t>(r >> 16));              // full range
  };
  std::fprintf(out, "generated test case, %ld commands\n", commands);
  long checks = 0;
  for (long i = 0; i < commands; ++i) {
    const unsigned kind = rng() % 100;
    const char* keyword = kind < 35   ? "AddOrder"
                          : kind < 45 ? "DeleteOrders"
                          : kind < 60 ? "SearchByDate"
                          : kind < 70 ? "SearchByDateOrdering"
                                      : "CheckCorrectness";
    if (kind >= 70) {
      std::fprintf(out, "%s 0 0\n", keyword);
      ++checks;
      if (rng() % 10 == 0) {  // an entry with values, as a real component would return
        std::fprintf(ans, "case %ld\n>", checks);
        const unsigned values = 1 + rng() % 8;
        for (unsigned v = 0; v < values; ++v) std::fprintf(ans, " %lld", operand());
        std::fputs(" ;\n", ans);
      } else {
        std::fputs("> ;\n", ans);
      }
    } else {
      std::fprintf(out, "%s %lld %lld\n", keyword, operand(), operand());
    }
    if (rng() % 1000 == 0) std::fputs("note: junk words are skipped\n", out);
  }
  std::fclose(out);
  std::fclose(ans);
  return 0;
}
