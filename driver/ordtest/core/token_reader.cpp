#include "ordtest/core/token_reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define ORDTEST_X86_64 1
#endif

namespace ordtest {

namespace {

// Extra bytes after the data: a blank, then zeros, which the scanners read up
// to 48 bytes into, and the keyword match and the digit parser up to 24 bytes
// from a token's start.
constexpr size_t kPadding = 128;
// Bytes before the data: the digit parser reads up to 16 bytes before a number.
constexpr size_t kFrontPadding = 16;

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLow7Bits = 0x7F7F7F7F7F7F7F7FULL;

// Returns the high bit of each byte of x set for white space.
uint64_t spaceHighBits8(uint64_t x) {
  const uint64_t x7 = x & kLow7Bits;
  const uint64_t at_least_9 = x7 + 0x7777777777777777ULL;   // high bit: byte >= 9
  const uint64_t at_least_14 = x7 + 0x7272727272727272ULL;  // high bit: byte >= 14
  const uint64_t not_blank = (x7 ^ 0x2020202020202020ULL) + kLow7Bits;
  // Bytes with the high bit set are never white space.
  return ((at_least_9 & ~at_least_14) | ~not_blank) & ~x & kHighBits;
}

// The same for newlines.
uint64_t newlineHighBits8(uint64_t x) {
  const uint64_t y = x ^ 0x0A0A0A0A0A0A0A0AULL;  // a newline becomes 0
  return ~(((y & kLow7Bits) + kLow7Bits) | y) & kHighBits;
}

uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

const char* findSpacePortable(const char* p) {
  for (;; p += 8) {
    const uint64_t space = spaceHighBits8(load8(p));
    if (space != 0) return p + (std::countr_zero(space) >> 3);
  }
}

const char* skipSpacePortable(const char* p, uint64_t* newlines) {
  for (;; p += 8) {
    const uint64_t x = load8(p);
    const uint64_t other = ~spaceHighBits8(x) & kHighBits;
    uint64_t lines = newlineHighBits8(x);
    if (other != 0) {
      const int at = std::countr_zero(other);
      lines &= (uint64_t{1} << at) - 1;
      *newlines += static_cast<uint64_t>(std::popcount(lines));
      return p + (at >> 3);
    }
    *newlines += static_cast<uint64_t>(std::popcount(lines));
  }
}

#ifdef ORDTEST_X86_64
unsigned spaceMask16(__m128i x) {
  const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
  const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(9));  // 9..13 become 0..4
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
}

const char* findSpaceSse2(const char* p) {
  for (;; p += 16) {
    const unsigned space = spaceMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (space != 0) return p + std::countr_zero(space);
  }
}

const char* skipSpaceSse2(const char* p, uint64_t* newlines) {
  for (;; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned other = ~spaceMask16(x) & 0xFFFF;
    unsigned lines =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))));
    if (other != 0) {
      lines &= (1U << std::countr_zero(other)) - 1;
      *newlines += static_cast<uint64_t>(std::popcount(lines));
      return p + std::countr_zero(other);
    }
    *newlines += static_cast<uint64_t>(std::popcount(lines));
  }
}

#define ORDTEST_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

ORDTEST_AVX2_TARGET uint32_t spaceMask32(__m256i x) {
  const __m256i blank = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' '));
  const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(9));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(4)), shifted);
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(blank, control)));
}

ORDTEST_AVX2_TARGET const char* findSpaceAvx2(const char* p) {
  for (;; p += 32) {
    const uint32_t space = spaceMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    if (space != 0) return p + std::countr_zero(space);
  }
}

ORDTEST_AVX2_TARGET const char* skipSpaceAvx2(const char* p, uint64_t* newlines) {
  for (;; p += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const uint32_t other = ~spaceMask32(x);
    uint32_t lines =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('\n'))));
    if (other != 0) {
      lines &= (uint32_t{1} << std::countr_zero(other)) - 1;  // other's lowest bit is below 31
      *newlines += static_cast<uint64_t>(std::popcount(lines));
      return p + std::countr_zero(other);
    }
    *newlines += static_cast<uint64_t>(std::popcount(lines));
  }
}
#endif

ScanFns pickScanner(Scanner scanner) {
#ifdef ORDTEST_X86_64
  switch (scanner) {
    case Scanner::kPortable:
      return {findSpacePortable, skipSpacePortable};
    case Scanner::kSse2:
      return {findSpaceSse2, skipSpaceSse2};
    case Scanner::kAvx2:
    case Scanner::kAuto:
      if (scannerAvailable(Scanner::kAvx2)) return {findSpaceAvx2, skipSpaceAvx2};
      return {findSpaceSse2, skipSpaceSse2};
  }
#endif
  (void)scanner;
  return {findSpacePortable, skipSpacePortable};
}

}  // namespace

bool scannerAvailable(Scanner scanner) {
  switch (scanner) {
#ifdef ORDTEST_X86_64
    case Scanner::kAuto:
    case Scanner::kPortable:
    case Scanner::kSse2:
      return true;
    case Scanner::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    case Scanner::kAuto:
    case Scanner::kPortable:
      return true;
    default:
      return false;
#endif
  }
  return false;
}

TokenReader::TokenReader(int fd, size_t block_bytes, Scanner scanner) : fd_(fd) {
  init(block_bytes, scanner);
}

TokenReader::TokenReader(std::string_view data, size_t block_bytes, Scanner scanner)
    : memory_(data) {
  init(block_bytes, scanner);
}

TokenReader::~TokenReader() = default;

void TokenReader::init(size_t block_bytes, Scanner scanner) {
  block_ = std::max<size_t>(block_bytes, 1);
  const size_t capacity = kKeptBytes + block_;
  buf_store_ = std::make_unique_for_overwrite<char[]>(kFrontPadding + capacity + kPadding);
  buf_ = buf_store_.get() + kFrontPadding;
  std::memset(buf_store_.get(), 0, kFrontPadding);
  scan_ = pickScanner(scanner);
  setData(0);
}

void TokenReader::setData(size_t size) {
  end_ = buf_ + size;
  // kFrontPadding bytes stand before buf_: buf_ - 1 is in the buffer.
  lane_last_ = size >= static_cast<size_t>(kLaneBytes) ? end_ - kLaneBytes : buf_ - 1;
  cur_ = buf_;
  // What the scanners and the parsers read past the data is defined: a blank
  // that ends a token that ends the data, then zeros, where a search for the
  // end of white space stops.
  buf_[size] = ' ';
  std::memset(buf_ + size + 1, 0, kPadding - 1);
}

size_t TokenReader::fill(char* dst, size_t n) {
  if (fd_ < 0) {
    const size_t got = std::min(n, memory_.size());
    if (got > 0) std::memcpy(dst, memory_.data(), got);  // an empty view may have no data
    memory_.remove_prefix(got);
    if (got == 0) at_end_ = true;
    return got;
  }
  if (wait_ != nullptr && !wait_(wait_context_, fd_)) [[unlikely]] {
    failed_ = stopped_ = true;
    return 0;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      at_end_ = true;
    } else if (errno == EINTR) {
      continue;
    } else {
      failed_ = true;
    }
    return 0;
  }
}

bool TokenReader::nextSlow(Token& t) {
  for (;;) {
    if (failed_) return false;
    // The white space from cur_ (the blank past the data included) is
    // counted once: cur_ moves past it.
    cur_ = scan_.skip_space(cur_, &newlines_);
    size_t kept = 0;  // bytes of a cut token moved to the front of the buffer
    if (cur_ < end_) {
      const char* end = scan_.find_space(cur_);
      // At the end of the input, the blank after the data ends the token.
      if (end < end_ || at_end_) {
        t.data = cur_;
        t.is_long = false;
        token_newlines_ = newlines_;
        cur_ = end;
        return true;
      }
      kept = static_cast<size_t>(end_ - cur_);  // the token runs on into the next block
      if (kept > kKeptBytes) return nextLong(t);
      std::memmove(buf_, cur_, kept);
    } else if (at_end_) {
      return false;
    }
    setData(kept + fill(buf_ + kept, block_));
  }
}

bool TokenReader::nextLong(Token& t) {
  token_newlines_ = newlines_;
  std::memcpy(long_prefix_, cur_, kKeptBytes);
  AtoiState value;
  value.feed(cur_, static_cast<size_t>(end_ - cur_));
  uint64_t size = static_cast<uint64_t>(end_ - cur_);
  for (;;) {
    const size_t got = fill(buf_, block_);
    setData(got);  // the data goes on with the long token
    if (failed_) return false;
    const char* end = scan_.find_space(buf_);
    value.feed(buf_, static_cast<size_t>(end - buf_));
    size += static_cast<uint64_t>(end - buf_);
    if (end < end_ || at_end_) {
      cur_ = end;
      t.data = long_prefix_;
      t.is_long = true;
      t.long_size = size;
      t.long_value = value.value();
      return true;
    }
  }
}

}  // namespace ordtest
