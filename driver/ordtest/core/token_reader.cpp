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

// Extra bytes after the data: the scanners read whole 64-byte words, the
// keyword match and the digit parser up to 24 bytes from a token's start.
constexpr size_t kPadding = 128;
// Bytes before the data: the digit parser reads up to 16 bytes before a number.
constexpr size_t kFrontPadding = 16;

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLow7Bits = 0x7F7F7F7F7F7F7F7FULL;

// Returns one bit per byte of x (bit k for byte k), set for white space.
uint64_t spaceBits8(uint64_t x) {
  const uint64_t x7 = x & kLow7Bits;
  const uint64_t at_least_9 = x7 + 0x7777777777777777ULL;   // high bit: byte >= 9
  const uint64_t at_least_14 = x7 + 0x7272727272727272ULL;  // high bit: byte >= 14
  const uint64_t not_blank = (x7 ^ 0x2020202020202020ULL) + kLow7Bits;
  // Bytes with the high bit set are never white space.
  const uint64_t mask = ((at_least_9 & ~at_least_14) | ~not_blank) & ~x & kHighBits;
  return ((mask >> 7) * 0x0102040810204080ULL) >> 56;
}

// Appends the token starts of one 64-byte word of the data to a list: the
// token bytes whose previous byte is white space.
template <bool kPopcount>
class StartWriter {
 public:
  StartWriter(uint32_t* out, bool space_before) : out_(out), carry_(space_before ? 1 : 0) {}

  // ws has bit i set when byte i of word w is white space.
  [[gnu::always_inline]] void add(uint64_t ws, size_t w) {
    uint64_t bits = ~ws & ((ws << 1) | carry_);
    carry_ = ws >> 63;
    const auto base = static_cast<uint32_t>(w << 6);
    if constexpr (kPopcount) {
      // Writes twelve at a time whatever the count (a word of test-case text
      // has about eight), then moves on by the count.
      if (bits == 0) return;
      const int count = __builtin_popcountll(bits);
      for (int i = 0; i < 12; ++i) {
        out_[i] = base + std::countr_zero(bits);  // tzcnt: 64 once bits runs out
        bits &= bits - 1;
      }
      for (int i = 12; i < count; ++i) {
        out_[i] = base + __builtin_ctzll(bits);
        bits &= bits - 1;
      }
      out_ += count;
    } else {
      for (; bits != 0; bits &= bits - 1) *out_++ = base + __builtin_ctzll(bits);
    }
  }

  // Adds the last word, tail_ws, of data of the given size, and returns the
  // end of the list. What lies past the data counts as white space.
  [[gnu::always_inline]] uint32_t* finish(uint64_t tail_ws, size_t size) {
    add(tail_ws | (~uint64_t{0} << (size & 63)), size >> 6);
    return out_;
  }

 private:
  uint32_t* out_;
  uint64_t carry_;
};

uint64_t wordPortable(const char* p) {
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    uint64_t x;
    std::memcpy(&x, p + i * 8, 8);
    word |= spaceBits8(x) << (i * 8);
  }
  return word;
}

// A scanner from a classifier of 64-byte words (the AVX2 one is written out
// below, as it must be compiled for that target as a whole).
template <uint64_t (*kWord)(const char*)>
size_t scanWords(const char* data, size_t size, bool space_before, uint32_t* starts) {
  StartWriter<false> writer(starts, space_before);
  const size_t full = size >> 6;
  for (size_t w = 0; w < full; ++w) writer.add(kWord(data + (w << 6)), w);
  return writer.finish(kWord(data + (full << 6)), size) - starts;
}

#ifdef ORDTEST_X86_64
uint64_t spaceBits16(__m128i x) {
  const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
  const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(9));  // 9..13 become 0..4
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
}

uint64_t wordSse2(const char* p) {
  uint64_t word = 0;
  for (size_t i = 0; i < 4; ++i) {
    word |= spaceBits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 16))) << (i * 16);
  }
  return word;
}

#define ORDTEST_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

ORDTEST_AVX2_TARGET uint64_t spaceBits32(__m256i x) {
  const __m256i blank = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' '));
  const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(9));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(4)), shifted);
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(blank, control)));
}

ORDTEST_AVX2_TARGET uint64_t wordAvx2(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return spaceBits32(lo) | (spaceBits32(hi) << 32);
}

ORDTEST_AVX2_TARGET size_t scanAvx2(const char* data, size_t size, bool space_before,
                                    uint32_t* starts) {
  StartWriter<true> writer(starts, space_before);
  const size_t full = size >> 6;
  for (size_t w = 0; w < full; ++w) writer.add(wordAvx2(data + (w << 6)), w);
  return writer.finish(wordAvx2(data + (full << 6)), size) - starts;
}
#endif

TokenReader::ScanFn pickScanner(Scanner scanner) {
#ifdef ORDTEST_X86_64
  switch (scanner) {
    case Scanner::kPortable:
      return scanWords<wordPortable>;
    case Scanner::kSse2:
      return scanWords<wordSse2>;
    case Scanner::kAvx2:
    case Scanner::kAuto:
      return scannerAvailable(Scanner::kAvx2) ? scanAvx2 : scanWords<wordSse2>;
  }
#endif
  (void)scanner;
  return scanWords<wordPortable>;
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
#ifdef ORDTEST_X86_64
  static const bool has_popcount = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
  }();
  has_popcount_ = has_popcount;
#endif
  block_ = std::max<size_t>(block_bytes, 1);
  const size_t capacity = kKeptBytes + block_;
  buf_store_ = std::make_unique_for_overwrite<char[]>(kFrontPadding + capacity + kPadding);
  buf_ = buf_store_.get() + kFrontPadding;
  std::memset(buf_store_.get(), 0, kFrontPadding);
  // At most one start every two bytes, plus the slack of the writer.
  starts_store_ = std::make_unique<uint32_t[]>(1 + capacity / 2 + 1 + 64);
  starts_ = starts_store_.get() + 1;
  starts_[-1] = 0;  // line() takes a long token to start at 0
  scan_ = pickScanner(scanner);
  setData(0, true);
}

void TokenReader::setData(size_t size, bool space_before) {
  size_ = size;
  // What the scanners and the parsers read past the data is defined: a blank
  // that ends a token that ends the data, then zeros.
  buf_[size] = ' ';
  std::memset(buf_ + size + 1, 0, kPadding - 1);
  // With no start, last_ points at the slot before starts_.
  last_ = starts_ + scan_(buf_, size, space_before, starts_) - 1;
  cursor_ = starts_;
  if (track_lines_) rankNewlines();
}

void TokenReader::rankNewlines() {
  // One word more than the data needs: rank() of the end looks at it.
  const size_t words = size_ / 64 + 1;
  if (!newline_bits_) {
    const size_t most = (kKeptBytes + block_) / 64 + 2;
    newline_bits_ = std::make_unique_for_overwrite<uint64_t[]>(most);
    newline_rank_ = std::make_unique_for_overwrite<uint32_t[]>(most);
  }
  uint32_t before = 0;
  for (size_t w = 0; w < words; ++w) {
    const char* p = buf_ + (w << 6);
    uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    for (size_t i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 16));
      bits |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)))}
              << (i * 16);
    }
#else
    for (size_t i = 0; i < 64; ++i) bits |= uint64_t{p[i] == '\n'} << i;
#endif
    // Past the data lie a blank and zeros (the padding): no newline.
    newline_bits_[w] = bits;
    newline_rank_[w] = before;
    before += static_cast<uint32_t>(bitCount(bits));
  }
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

size_t TokenReader::findSpace(size_t from) const {
  const char* data = buf_;
  return std::find_if(data + from, data + size_, isSpaceByte) - data;
}

bool TokenReader::nextSlow() {
  for (;;) {
    if (failed_) return false;
    size_t kept = 0;  // bytes of a cut token moved to the front of the buffer
    if (cursor_ <= last_) {
      const size_t start = *cursor_;
      // At the end of the input, the blank after the data ends the token.
      if (findSpace(start) < size_ || at_end_) {
        slow_.data = buf_ + *cursor_++;
        slow_.is_long = false;
        return true;
      }
      kept = size_ - start;  // the token runs on into the next block
      if (kept > kKeptBytes) return nextLong(start);
      dropping(start);
      std::memmove(buf_, buf_ + start, kept);
    } else if (at_end_) {
      return false;
    } else {
      dropping(size_);
    }
    setData(kept + fill(buf_ + kept, block_), true);
    if (cursor_ < last_) {
      slow_.data = buf_ + *cursor_++;
      slow_.is_long = false;
      return true;
    }
  }
}

bool TokenReader::nextLong(size_t start) {
  dropping(start);
  std::memcpy(long_prefix_, buf_ + start, kKeptBytes);
  AtoiState value;
  value.feed(buf_ + start, size_ - start);
  uint64_t size = size_ - start;
  for (;;) {
    const size_t got = fill(buf_, block_);
    setData(got, false);  // the data goes on with the long token
    if (failed_) return false;
    const size_t end = findSpace(0);
    value.feed(buf_, end);
    size += end;
    if (end < got || at_end_) {
      slow_.data = long_prefix_;
      slow_.is_long = true;
      slow_.long_size = size;
      slow_.long_value = value.value();
      return true;  // line() takes it to start at 0, as no newline comes before end
    }
  }
}

}  // namespace ordtest
