#include "token_reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define ORDTEST_X86_64 1
#endif

namespace {

// Extra bytes after the data: the scanners read whole 64-byte words and the
// digit parser reads 8 bytes at a time.
constexpr size_t kPadding = 128;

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

// Appends the boundaries of one 64-byte word of the data to a list: the
// positions where a byte's class (white space or not) differs from the byte
// before it, which alternate start, end, start...
template <bool kPopcount>
class BoundaryWriter {
 public:
  BoundaryWriter(uint32_t* out, bool space_before) : out_(out), carry_(space_before ? 1 : 0) {}

  // ws has bit i set when byte i of word w is white space.
  [[gnu::always_inline]] void add(uint64_t ws, size_t w) {
    uint64_t bits = ws ^ ((ws << 1) | carry_);
    carry_ = ws >> 63;
    const auto base = static_cast<uint32_t>(w << 6);
    if constexpr (kPopcount) {
      // Writes sixteen at a time whatever the count (a word of short tokens
      // has about that many), then moves on by the count.
      if (bits == 0) return;
      const int count = __builtin_popcountll(bits);
      for (int i = 0; i < 16; ++i) {
        out_[i] = base + std::countr_zero(bits);  // tzcnt: 64 once bits runs out
        bits &= bits - 1;
      }
      for (int i = 16; i < count; ++i) {
        out_[i] = base + __builtin_ctzll(bits);
        bits &= bits - 1;
      }
      out_ += count;
    } else {
      for (; bits != 0; bits &= bits - 1) *out_++ = base + __builtin_ctzll(bits);
    }
  }

  // Adds the last word, tail_ws, of data of the given size: past the data
  // comes one token byte and then white space. Returns the end of the list.
  [[gnu::always_inline]] uint32_t* finish(uint64_t tail_ws, size_t size) {
    const size_t w = size >> 6;
    const unsigned bit = size & 63;
    add((tail_ws & ((uint64_t{1} << bit) - 1)) | (~uint64_t{0} << bit << 1), w);
    add(~uint64_t{0}, w + 1);
    return out_;
  }

 private:
  uint32_t* out_;
  uint64_t carry_;
};

uint64_t wordPortable(const char* p) {
  uint64_t word = 0;
  for (unsigned i = 0; i < 8; ++i) {
    uint64_t x;
    std::memcpy(&x, p + i * 8, 8);
    word |= spaceBits8(x) << (i * 8);
  }
  return word;
}

size_t scanPortable(const char* data, size_t size, bool space_before, uint32_t* bounds) {
  BoundaryWriter<false> writer(bounds, space_before);
  const size_t full = size >> 6;
  for (size_t w = 0; w < full; ++w) writer.add(wordPortable(data + (w << 6)), w);
  return writer.finish(wordPortable(data + (full << 6)), size) - bounds;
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
  for (unsigned i = 0; i < 4; ++i) {
    word |= spaceBits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 16))) << (i * 16);
  }
  return word;
}

size_t scanSse2(const char* data, size_t size, bool space_before, uint32_t* bounds) {
  BoundaryWriter<false> writer(bounds, space_before);
  const size_t full = size >> 6;
  for (size_t w = 0; w < full; ++w) writer.add(wordSse2(data + (w << 6)), w);
  return writer.finish(wordSse2(data + (full << 6)), size) - bounds;
}

#define ORDTEST_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

ORDTEST_AVX2_TARGET uint64_t spaceBits32(__m256i x) {
  const __m256i blank = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' '));
  const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(9));
  const __m256i control =
      _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(4)), shifted);
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(blank, control)));
}

ORDTEST_AVX2_TARGET uint64_t wordAvx2(const char* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return spaceBits32(lo) | (spaceBits32(hi) << 32);
}

ORDTEST_AVX2_TARGET size_t scanAvx2(const char* data, size_t size, bool space_before,
                                    uint32_t* bounds) {
  BoundaryWriter<true> writer(bounds, space_before);
  const size_t full = size >> 6;
  for (size_t w = 0; w < full; ++w) writer.add(wordAvx2(data + (w << 6)), w);
  return writer.finish(wordAvx2(data + (full << 6)), size) - bounds;
}
#endif

TokenReader::ScanFn pickScanner(Scanner scanner) {
#ifdef ORDTEST_X86_64
  switch (scanner) {
    case Scanner::kPortable:
      return scanPortable;
    case Scanner::kSse2:
      return scanSse2;
    case Scanner::kAvx2:
    case Scanner::kAuto:
      return scannerAvailable(Scanner::kAvx2) ? scanAvx2 : scanSse2;
  }
#endif
  (void)scanner;
  return scanPortable;
}

}  // namespace

bool scannerAvailable(Scanner scanner) {
  switch (scanner) {
    case Scanner::kAuto:
    case Scanner::kPortable:
      return true;
#ifdef ORDTEST_X86_64
    case Scanner::kSse2:
      return true;
    case Scanner::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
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
  buf_ = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
  // Every byte may be a boundary, plus the two past the data and the slack
  // of the eight-at-a-time writer.
  bounds_store_ = std::make_unique<uint32_t[]>(2 + capacity + 2 + 64);
  bounds_ = bounds_store_.get() + 2;
  bounds_[-1] = 0;  // the start of a long token, for line()
  scan_ = pickScanner(scanner);
  setData(0, true);
}

void TokenReader::setData(size_t size, bool space_before) {
  size_ = size;
  // What the scanners and the digit parser read past the data is defined:
  // a blank that ends the digits of a token that ends the data, then zeros.
  buf_[size] = ' ';
  std::memset(buf_.get() + size + 1, 0, kPadding - 1);
  size_t count = scan_(buf_.get(), size, space_before, bounds_);
  while (count > 0 && bounds_[count - 1] >= size) --count;
  limit_ = bounds_ + count;
  // Without space before, bounds_[0] ends a token begun in an earlier block.
  cursor_ = space_before ? bounds_ : bounds_ + 1;
  line_pos_ = 0;
}

size_t TokenReader::fill(char* dst, size_t n) {
  if (fd_ < 0) {
    const size_t got = std::min(n, memory_.size());
    std::memcpy(dst, memory_.data(), got);
    memory_.remove_prefix(got);
    if (got == 0) at_end_ = true;
    return got;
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

void TokenReader::countNewlines(size_t from, size_t to) {
  if (from < to) newlines_ += std::count(buf_.get() + from, buf_.get() + to, '\n');
}

bool TokenReader::nextSlow() {
  for (;;) {
    if (failed_) return false;
    // Where the token that the block cuts off starts, if there is one.
    const size_t start = cursor_ < limit_ ? *cursor_ : size_;
    if (at_end_) {
      if (start >= size_) return false;
      // The last token, ended by the end of the input.
      cursor_[1] = static_cast<uint32_t>(size_);
      return emitSlow();
    }
    const size_t keep = size_ - start;
    if (keep > kKeptBytes) return nextLong(start);
    dropping(start);
    std::memmove(buf_.get(), buf_.get() + start, keep);
    const size_t got = fill(buf_.get() + keep, block_);
    setData(keep + got, true);
    if (cursor_ + 1 < limit_) return emitSlow();
  }
}

bool TokenReader::emitSlow() {
  slow_.data = buf_.get() + cursor_[0];
  slow_.kept = slow_.size = cursor_[1] - cursor_[0];
  cursor_ += 2;
  return true;
}

bool TokenReader::nextLong(size_t start) {
  dropping(start);
  std::memcpy(long_prefix_, buf_.get() + start, kKeptBytes);
  AtoiState value;
  value.feed(buf_.get() + start, size_ - start);
  uint64_t size = size_ - start;
  for (;;) {
    const size_t got = fill(buf_.get(), block_);
    setData(got, false);  // the data goes on with the long token
    if (failed_) return false;
    // bounds_[0] is the white space that ends the token, or past the data.
    const size_t end = std::min<size_t>(bounds_[0], got);
    value.feed(buf_.get(), end);
    size += end;
    if (end < got || at_end_) {
      slow_.data = long_prefix_;
      slow_.kept = kKeptBytes;
      slow_.size = size;
      slow_.long_value = value.value();
      return true;  // line() takes it to start at 0, as no newline comes before end
    }
  }
}
