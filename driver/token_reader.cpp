#include "token_reader.h"

#include <unistd.h>

#include <algorithm>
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

void classifyPortable(const char* data, size_t words, uint64_t* bits) {
  for (size_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    for (unsigned i = 0; i < 8; ++i) {
      uint64_t x;
      std::memcpy(&x, data + w * 64 + i * 8, 8);
      word |= spaceBits8(x) << (i * 8);
    }
    bits[w] = word;
  }
}

#ifdef ORDTEST_X86_64
uint64_t spaceBits16(__m128i x) {
  const __m128i blank = _mm_cmpeq_epi8(x, _mm_set1_epi8(' '));
  const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(9));  // 9..13 become 0..4
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(blank, control)));
}

void classifySse2(const char* data, size_t words, uint64_t* bits) {
  for (size_t w = 0; w < words; ++w) {
    const char* p = data + w * 64;
    uint64_t word = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 16));
      word |= spaceBits16(x) << (i * 16);
    }
    bits[w] = word;
  }
}

__attribute__((target("avx2"))) uint64_t spaceBits32(__m256i x) {
  const __m256i blank = _mm256_cmpeq_epi8(x, _mm256_set1_epi8(' '));
  const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(9));
  const __m256i control =
      _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(4)), shifted);
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(blank, control)));
}

__attribute__((target("avx2"))) void classifyAvx2(const char* data, size_t words,
                                                  uint64_t* bits) {
  for (size_t w = 0; w < words; ++w) {
    const char* p = data + w * 64;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    bits[w] = spaceBits32(lo) | (spaceBits32(hi) << 32);
  }
}
#endif

using ClassifyFn = void (*)(const char*, size_t, uint64_t*);

ClassifyFn pickScanner(Scanner scanner) {
  switch (scanner) {
    case Scanner::kPortable:
      return classifyPortable;
#ifdef ORDTEST_X86_64
    case Scanner::kSse2:
      return classifySse2;
    case Scanner::kAvx2:
      return scannerAvailable(Scanner::kAvx2) ? classifyAvx2 : classifySse2;
    case Scanner::kAuto:
      return scannerAvailable(Scanner::kAvx2) ? classifyAvx2 : classifySse2;
#else
    default:
      return classifyPortable;
#endif
  }
  return classifyPortable;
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
      return __builtin_cpu_supports("avx2") != 0;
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
  // Zeroed, so that the scanners never look at uninitialised padding.
  buf_ = std::make_unique<char[]>(capacity + kPadding);
  bits_ = std::make_unique<uint64_t[]>(capacity / 64 + 3);
  classify_ = pickScanner(scanner);
  setData(0);
}

void TokenReader::setData(size_t size) {
  size_ = size;
  buf_[size] = ' ';  // ends the digits of a token that ends the data
  classify_(buf_.get(), (size + 63) / 64, bits_.get());
  const size_t word = size >> 6;
  const unsigned bit = size & 63;
  const uint64_t below = (uint64_t{1} << bit) - 1;
  bits_[word] = (bits_[word] & below) | (~uint64_t{0} << bit << 1);
  bits_[word + 1] = ~uint64_t{0};
  pos_ = 0;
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

bool TokenReader::nextSlow(Token& t, size_t start) {
  for (;;) {
    if (failed_) return false;
    if (at_end_) {
      if (start >= size_) return false;
      emit(t, start, size_);  // the last token, ended by the end of the input
      return true;
    }
    const size_t keep = size_ - start;  // a token cut by the end of the block
    if (keep > kKeptBytes) return nextLong(t, start);
    if (track_lines_) countNewlines(line_pos_, start);
    std::memmove(buf_.get(), buf_.get() + start, keep);
    const size_t got = fill(buf_.get() + keep, block_);
    setData(keep + got);
    start = findToken(0);
    if (start < size_) {
      const size_t end = findSpace(start);
      if (end < size_) {
        emit(t, start, end);
        return true;
      }
    }
  }
}

bool TokenReader::nextLong(Token& t, size_t start) {
  if (track_lines_) countNewlines(line_pos_, start);
  std::memcpy(long_prefix_, buf_.get() + start, kKeptBytes);
  AtoiState value;
  value.feed(buf_.get() + start, size_ - start);
  uint64_t size = size_ - start;
  for (;;) {
    const size_t got = fill(buf_.get(), block_);
    setData(got);
    const size_t end = std::min(findSpace(0), got);
    value.feed(buf_.get(), end);
    size += end;
    if (failed_) return false;
    if (end < got || at_end_) {
      pos_ = line_pos_ = end;
      t.data = long_prefix_;
      t.kept = kKeptBytes;
      t.size = size;
      t.long_value = value.value();
      return true;
    }
  }
}
