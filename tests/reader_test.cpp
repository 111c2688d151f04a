/*
 * Checks that TokenReader gives the same tokens and values whatever the block size and scanner.
 * Fixed tables state the expected results outright, while the boundary, long-token and random
 * tests compare with the reference tokenizer through expectLikeReference. The value table is also
 * run through the reference model, which ties both sides of that comparison to the same numbers.
 * Text and file descriptors are both tried as sources, as are the end of input and a read error.
 * The last test goes below the reader and holds the digit parsers to referenceAtoi.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ordtest/core/token_reader.h"
#include "random_text.h"
#include "reader_check.h"
#include "reference_model.h"

namespace {

using namespace ordtest;

using namespace std::string_literals;

// A copy of what the reader says about one token, needed because readAll reuses a single Token for
// the whole input. For a long token text may be shorter than size.
struct ReadToken {
  std::string text;  // the kept bytes
  uint64_t size;
  uint32_t value;
  uint64_t line;
};

// Reads until next() returns false, which happens at the end of input and also on a read error; a
// caller that cares must ask failed() afterwards.
std::vector<ReadToken> readAll(TokenReader& reader) {
  std::vector<ReadToken> out;
  Token t;
  while (reader.next(t)) out.push_back({std::string(t.text()), t.size(), t.value(), reader.line()});
  return out;
}

std::vector<ReadToken> readAll(const std::string& text, size_t block = 4096,
                               Scanner scanner = Scanner::kAuto) {
  TokenReader reader(text, block, scanner);
  // Line tracking is switched on before the first token is read.
  reader.trackLines();
  return readAll(reader);
}

std::vector<std::string> texts(const std::vector<ReadToken>& tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

// Compares what the reader hands out with the reference tokenizer.
void expectLikeReference(const std::string& text, size_t block, Scanner scanner,
                         const std::string& name) {
  // A failed EXPECT does not end the test, so the remaining blocks and scanners are still tried.
  EXPECT_EQ(differenceFromReference(text, block, scanner), "") << name;
}

// Leaves out the scanners this machine cannot run, so the tests pass on one without AVX2.
std::vector<Scanner> availableScanners() {
  std::vector<Scanner> out;
  for (Scanner s : {Scanner::kPortable, Scanner::kSse2, Scanner::kAvx2}) {
    if (scannerAvailable(s)) out.push_back(s);
  }
  return out;
}

TEST(TokenReader, SplitsOnTheSixWhiteSpaceBytesOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  };
  // The s suffix keeps the bytes after a NUL, which a plain literal would cut off. 0x85 and 0xA0
  // count as white space in some locales, and 0x08 and 0x0E lie just outside the range from '\t'
  // to '\r'; here they must stay token bytes.
  const Row rows[] = {
      {"empty", "", {}},
      {"only white space", " \t\n\v\f\r ", {}},
      {"each white-space byte", "a b\tc\nd\ve\ff\rg", {"a", "b", "c", "d", "e", "f", "g"}},
      {"CRLF line ends",
       "AddOrder 1 2\r\nCheckCorrectness 0 0\r\n",
       {"AddOrder", "1", "2", "CheckCorrectness", "0", "0"}},
      {"no final line end", "x  y", {"x", "y"}},
      {"NUL is a token byte", "a\0b c"s, {"a\0b"s, "c"}},
      {"high bytes are token bytes", "\x85x \xA0 y\xFF", {"\x85x", "\xA0", "y\xFF"}},
      {"other control bytes are token bytes", "\x01\x08\x0E\x1F", {"\x01\x08\x0E\x1F"}},
  };
  for (const Row& row : rows) {
    for (Scanner scanner : availableScanners()) {
      // A block of 1 puts a boundary after each byte, 3 cuts within longer tokens, and 4096 holds
      // any of these rows whole.
      for (size_t block : {size_t{1}, size_t{3}, size_t{4096}}) {
        EXPECT_EQ(texts(readAll(row.text, block, scanner)), row.tokens)
            << row.name << ", block " << block << ", scanner " << static_cast<int>(scanner);
      }
    }
  }
}

TEST(TokenReader, ConvertsLikeAtoiModulo2To32) {
  struct Row {
    const char* text;
    uint32_t value;
  };
  // 99999999999 is 23 * 2^32 + 1215752191, so only the remainder is left. For "-4294967297" the
  // digits reduce to 1, and negating that gives 4294967295.
  const Row rows[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-1", 4294967295U},
      {"-2147483648", 2147483648U},
      {"2147483647", 2147483647U},
      {"2147483648", 2147483648U},
      {"4294967295", 4294967295U},
      {"4294967296", 0},
      {"99999999999", 1215752191U},
      {"-4294967297", 4294967295U},
      {"12abc", 12},
      {"12345678x9", 12345678},
      {"123456789", 123456789},
      {"00000000000000000042", 42},
      {"123456789012345678901234567890", 1312754386U},
      {"abc", 0},
      {"-", 0},
      {"+-1", 0},
      {"--1", 0},
      {"1-2", 1},
      {"AddOrder", 0},
  };
  for (const Row& row : rows) {
    const auto tokens = readAll(row.text);
    ASSERT_EQ(tokens.size(), 1U) << row.text;
    EXPECT_EQ(tokens[0].value, row.value) << row.text;
    // The other tests trust the reference model, so it has to meet the same table.
    EXPECT_EQ(referenceAtoi(row.text), row.value) << row.text << " (reference model)";
  }
}

TEST(TokenReader, TokensAcrossEveryBlockBoundary) {
  const std::string text =
      "SearchByDateOrdering -4294967297 99999999999\n> 12345678901 ;\r\nCheckCorrectness x 7";
  for (Scanner scanner : availableScanners()) {
    // Block size n puts the first boundary after byte n, so each position in the text is cut once;
    // the last size holds the whole text with a byte to spare.
    for (size_t block = 1; block <= text.size() + 1; ++block) {
      expectLikeReference(text, block, scanner, "block " + std::to_string(block));
    }
  }
}

TEST(TokenReader, LongTokensKeepTheirValueInConstantMemory) {
  struct Row {
    const char* name;
    std::string text;
  };
  // In the first row the zeros must not disturb the value: 4294967297 is 2^32 + 1, so the token
  // counts as 1. The kept bytes are compared only as a prefix, but length and value cover the
  // whole token.
  const Row rows[] = {
      {"long digits", std::string(100000, '0') + "4294967297 tail"},
      {"long negative", "-" + std::string(5000, '9') + " x"},
      {"long junk", std::string(300000, 'q') + " 5"},
      {"digits then junk", std::string(1000, '7') + std::string(1000, 'z')},
      {"long keyword-like", "AddOrder" + std::string(200, 'r') + " 1 2"},
  };
  for (const Row& row : rows) {
    for (size_t block : {size_t{1}, size_t{7}, size_t{64}, size_t{65536}}) {
      expectLikeReference(row.text, block, Scanner::kAuto,
                          std::string(row.name) + ", block " + std::to_string(block));
    }
  }
}

TEST(TokenReader, MatchesReferenceOnRandomText) {
  const char* rounds_env = std::getenv("ORDTEST_DIFF_ROUNDS");
  // ORDTEST_DIFF_ROUNDS replaces the 60 rounds, for a longer run.
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 60;
  // The fixed seed makes a failure repeatable. A round's text depends on the draws before it, so a
  // failing round has to be reached from round 0.
  RandomText random(20261215);
  for (int round = 0; round < rounds; ++round) {
    const std::string text = random.make(400);
    for (Scanner scanner : availableScanners()) {
      for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1000},
                           TokenReader::kDefaultBlockBytes}) {
        expectLikeReference(text, block, scanner,
                            "round " + std::to_string(round) + ", block " + std::to_string(block) +
                                ", scanner " + std::to_string(static_cast<int>(scanner)));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(TokenReader, StaysAtTheEndOnceReached) {
  TokenReader reader(std::string_view("a"), 1);
  Token t;
  ASSERT_TRUE(reader.next(t));
  EXPECT_FALSE(reader.next(t));
  EXPECT_FALSE(reader.next(t));
  EXPECT_EQ(t.text(), "a");  // left as it was
  EXPECT_FALSE(reader.failed());
}

TEST(TokenReader, ReportsAReadErrorAsFailure) {
  // Reading /proc/self/mem from offset 0 fails with EIO.
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  ASSERT_GE(fd, 0);
  TokenReader reader(fd);
  Token t;
  EXPECT_FALSE(reader.next(t));
  EXPECT_TRUE(reader.failed());
  // The error must stick: a further call may not start handing out tokens.
  EXPECT_FALSE(reader.next(t));
  ::close(fd);
}

TEST(TokenReader, ReadsFromAFileDescriptor) {
  // A writable array, because mkstemp puts the real name in place of the X's.
  char path[] = "/tmp/ordtest-reader-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "AddOrder 1 2\n" + std::string(70000, 'w') + " 3";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The write left the shared file offset at the end, where the reader would find nothing.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  TokenReader reader(fd, 4096);
  const auto tokens = readAll(reader);
  ::close(fd);
  ::unlink(path);
  ASSERT_EQ(tokens.size(), 5U);
  // The token covers more than 17 blocks of 4096 bytes, and its size must still count each byte.
  EXPECT_EQ(tokens[3].size, 70000U);
  EXPECT_EQ(tokens[4].value, 3U);
  EXPECT_FALSE(reader.failed());
}

}  // namespace

namespace {

// Both digit parsers, on digit runs of every length at every alignment, with
// what follows them and what stands before them varied.
TEST(DigitParsers, AgreeWithTheReference) {
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    // Lengths 0 to 23 cover the empty run and runs beyond the 16 digits that the parsers' count
    // can report.
    const auto length = static_cast<size_t>(rng() % 24);
    std::string digits;
    for (size_t i = 0; i < length; ++i) digits += static_cast<char>('0' + rng() % 10);
    const std::string before(16, static_cast<char>(rng() % 256));
    // The index stops at 5, short of the '9', so the run ends exactly where digits does.
    const char after = "x \n;-+9"[rng() % 6];  // never a digit
    // The filler keeps a 16-byte read from p inside the string even when the run is empty.
    const std::string text = before + digits + after + std::string(32, static_cast<char>(rng()));
    const char* p = text.data() + before.size();
    const uint32_t want = referenceAtoi(digits);
    // The reported count stops at 16, while the value must take in the whole run: 20 digits give a
    // count of 16 and the value of all 20.
    const auto run_length = static_cast<unsigned>(std::min<size_t>(length, 16));
    EXPECT_EQ(parseDigitRunPortable(p).value, want) << digits;
    EXPECT_EQ(parseDigitRunPortable(p).digits, run_length) << digits;
#if defined(__SSE2__)
    EXPECT_EQ(parseDigitRunSse2(p).value, want) << digits;
    EXPECT_EQ(parseDigitRunSse2(p).digits, run_length) << digits;
#endif
    // Stops at the first bad round instead of repeating the failure up to 20000 times.
    if (HasFailure()) return;
  }
}

}  // namespace
