// TokenReader splits a byte stream (a file descriptor or a block of memory)
// into white-space-separated tokens, the way both input files of ordtest are
// read. White space is exactly blank, tab, line feed, vertical tab, form feed
// and carriage return; every other byte, NUL and bytes 0x80-0xFF included, is
// a token byte.
//
// The reader works on one buffer of a fixed size, read in blocks, and never
// copies a token: a token is handed out as a pointer to its first byte in the
// buffer, where white space (or, at the end of the input, a blank the reader
// puts there) follows it. A token longer than any block still works, in
// constant memory: only its first kKeptBytes bytes, its length and its value
// are kept (no keyword or mark is that long, and a number's value depends only
// on its leading sign and digits). Reads are sticky: once the end of the
// input or a read error is reached, next() keeps returning false.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ordtest {

// The six white-space bytes, by value: a look-up is one load where the
// comparisons are five or six instructions, on the reader's hottest path.
struct SpaceByteTable {
  bool is[256] = {};
  constexpr SpaceByteTable() {
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) is[c] = true;
  }
};
inline constexpr SpaceByteTable kSpaceBytes;

// Returns whether c is one of the six white-space bytes.
inline bool isSpaceByte(char c) { return kSpaceBytes.is[static_cast<unsigned char>(c)]; }

// Converts a number the way the C library's atoi does (optional sign, then
// decimal digits up to the first other byte; no digits gives 0), fed in
// pieces. Values beyond 32 bits wrap modulo 2^32, and a '-' negates modulo
// 2^32, so within the signed 32-bit range the result is atoi's, reinterpreted
// as unsigned.
class AtoiState {
 public:
  // Consumes the next n bytes of the token.
  void feed(const char* p, size_t n) {
    size_t i = 0;
    if (phase_ == kDone || n == 0) return;
    if (phase_ == kStart) {
      if (p[0] == '-' || p[0] == '+') {
        negative_ = p[0] == '-';
        i = 1;
      }
      phase_ = kDigits;
    }
    for (; i < n; ++i) {
      const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
      if (digit > 9) {
        phase_ = kDone;
        return;
      }
      value_ = value_ * 10 + digit;
    }
  }

  // Returns the value of the bytes fed so far.
  uint32_t value() const { return negative_ ? 0U - value_ : value_; }

 private:
  enum Phase : uint8_t { kStart, kDigits, kDone };
  uint32_t value_ = 0;
  bool negative_ = false;
  Phase phase_ = kStart;
};

// One token as handed out by TokenReader; valid until the next call on the
// reader. At data stand the token's bytes followed by a white-space byte (only
// the first kKeptBytes of a long token, followed by nothing in particular);
// at least 24 bytes from data are readable, and for a token that is not long
// also the 16 bytes before it.
struct Token {
  static constexpr size_t kKeptBytes = 64;

  const char* data = nullptr;
  bool is_long = false;     // only the first kKeptBytes bytes are at data
  uint32_t long_value = 0;  // value() of a long token, worked out as it streamed
  uint64_t long_size = 0;   // size() of a long token

  // Returns the token's length.
  uint64_t size() const {
    if (is_long) return long_size;
    size_t n = 1;
    while (!isSpaceByte(data[n])) ++n;
    return n;
  }

  // Returns the token's bytes (only the first kKeptBytes of a long token).
  std::string_view text() const {
    return {data, is_long ? kKeptBytes : static_cast<size_t>(size())};
  }

  // Returns true when the token is exactly the one byte c.
  bool is(char c) const { return data[0] == c && isSpaceByte(data[1]); }

  // Returns the token's value as AtoiState converts it.
  uint32_t value() const;
};

// How the reader finds the end of a token and the end of a run of white
// space: with the widest vectors the processor has, or as given (tests run
// each of them).
enum class Scanner { kAuto, kPortable, kSse2, kAvx2 };

// Returns whether this build and processor can run the given scanner.
bool scannerAvailable(Scanner scanner);

// A scanner's two searches. Each stops at a byte that is there: the reader
// keeps a blank right after its data, and zeros after that.
struct ScanFns {
  // Returns the first white-space byte at or after p.
  const char* (*find_space)(const char* p);
  // Returns the first byte at or after p that is not white space, and adds
  // the newlines before it to *newlines.
  const char* (*skip_space)(const char* p, uint64_t* newlines);
};

class TokenReader {
 public:
  static constexpr size_t kDefaultBlockBytes = size_t{128} << 10;
  // A token longer than this straddling a block boundary is streamed.
  static constexpr size_t kKeptBytes = Token::kKeptBytes;
  // What the lane (below) guarantees past the start of a token.
  static constexpr ptrdiff_t kLaneBytes = 128;

  // Reads from the open file descriptor fd, which stays owned by the caller.
  explicit TokenReader(int fd, size_t block_bytes = kDefaultBlockBytes,
                       Scanner scanner = Scanner::kAuto);
  // Reads from memory that must outlive the reader.
  explicit TokenReader(std::string_view data, size_t block_bytes = kDefaultBlockBytes,
                       Scanner scanner = Scanner::kAuto);
  TokenReader(const TokenReader&) = delete;
  TokenReader& operator=(const TokenReader&) = delete;
  ~TokenReader();

  // Stores the next token in t and returns true; returns false at the end of
  // the input or after a read error, leaving t as it was.
  bool next(Token& t) {
    // Most tokens follow one white-space byte and end well inside the block.
    const char* p = stepOverSpace<true>();
    if (p < end_ && !isSpaceByte(*p)) {
      const char* end = isSpaceByte(p[1]) ? p + 1 : scan_.find_space(p + 2);
      if (end < end_) {
        t.data = p;
        t.is_long = false;
        token_newlines_ = newlines_;
        cur_ = end;
        return true;
      }
    }
    return nextSlow(t);
  }

  // The lane, for a caller that reads several tokens in place: returns the
  // start of the next token when at most two white-space bytes ("\n",
  // "\r\n") stand before it and at least kLaneBytes of data from it, else
  // nullptr (then next() reads on). The tokens the caller reads there it
  // hands back to take(). Without kTracks, the newline the lane may step
  // over is not counted (as take<false> does not count its own).
  template <bool kTracks = true>
  const char* lane() {
    const char* p = stepOverSpace<kTracks>();
    if (isSpaceByte(*p)) [[unlikely]] {
      p = stepOverSpace<kTracks>();
      if (isSpaceByte(*p)) return nullptr;
    }
    if (p > lane_last_) return nullptr;
    return p;
  }
  // In the lane: the start of the token after the white space at q when
  // that is one or two bytes ("\r\n"), else nullptr; adds its newlines to
  // newlines when kTracks.
  template <bool kTracks>
  static const char* gap(const char* q, uint64_t& newlines) {
    if constexpr (kTracks) newlines += *q == '\n';
    ++q;
    if (!isSpaceByte(*q)) return q;
    if constexpr (kTracks) newlines += *q == '\n';
    ++q;
    return isSpaceByte(*q) ? nullptr : q;
  }
  // Returns the line, as line() would give it, of the token lane() returned.
  uint64_t laneLine() const { return track_lines_ ? newlines_ + 1 : 0; }
  // Takes the tokens read from the lane: the last one ends at end, a
  // white-space byte within kLaneBytes of the lane's start, and newlines
  // stand between the lane's start and the last one's start (which a caller
  // that does not track lines need not count).
  template <bool kTracks>
  void take(const char* end, uint64_t newlines) {
    if constexpr (kTracks) {
      newlines_ += newlines;
      token_newlines_ = newlines_;
    }
    cur_ = end;
  }

  // Returns true when a read failed with an error (not at the end of input).
  bool failed() const { return failed_; }

  // Makes line() count lines; call before the first next().
  void trackLines() { track_lines_ = true; }

  // Before each read of the descriptor, wait(context, fd) may wait for it
  // to be readable; when it returns false, reading stops as if it had
  // failed (stopped() then tells). Unset, a read may block for good.
  using WaitFn = bool (*)(void* context, int fd);
  void setWait(WaitFn wait, void* context) {
    wait_ = wait;
    wait_context_ = context;
  }
  bool stopped() const { return stopped_; }

  // Returns the line (from 1) of the last token handed out when tracking
  // (0 otherwise). The reader counts the newlines of the white space it
  // skips (a token holds none), tracking or not, as it costs next to
  // nothing; only lane<false> and take<false> leave the lane's uncounted.
  uint64_t line() const { return track_lines_ ? token_newlines_ + 1 : 0; }

 private:
  void init(size_t block_bytes, Scanner scanner);
  // Moves cur_ past the white-space byte there, if any (counting a newline
  // when kCounts), and returns it.
  template <bool kCounts>
  const char* stepOverSpace() {
    const char* p = cur_;
    if (isSpaceByte(*p)) {
      if constexpr (kCounts) newlines_ += *p == '\n';
      cur_ = ++p;
    }
    return p;
  }
  // Handles what next() does not: more white space, a token cut by the end
  // of the block, the end of the input.
  bool nextSlow(Token& t);
  // Streams the token at cur_, longer than kKeptBytes, to its end.
  bool nextLong(Token& t);
  // Reads up to n bytes at dst; on end of input or error sets the flags.
  size_t fill(char* dst, size_t n);
  // Takes buf_[0, size) as the data, from its start.
  void setData(size_t size);

  int fd_ = -1;
  std::string_view memory_;  // the rest of the input when reading memory
  std::unique_ptr<char[]> buf_store_;
  char* buf_ = nullptr;  // kFrontPadding bytes into buf_store_
  ScanFns scan_ = {};
  size_t block_ = 0;
  const char* end_ = nullptr;  // the end of the data in buf_
  // The last place the lane may start at (before buf_ when none may).
  const char* lane_last_ = nullptr;
  // Where reading goes on: the byte after the last token handed out (or up
  // to two bytes past the data, after the blank the reader keeps there).
  const char* cur_ = nullptr;
  bool at_end_ = false;
  bool failed_ = false;
  bool track_lines_ = false;
  bool stopped_ = false;
  WaitFn wait_ = nullptr;
  void* wait_context_ = nullptr;
  uint64_t newlines_ = 0;        // the newlines before cur_
  uint64_t token_newlines_ = 0;  // the newlines before the last token handed out
  char long_prefix_[kKeptBytes] = {};
};

// Returns value followed by the decimal digits at p (up to the first
// non-digit), modulo 2^32, a digit at a time: for numbers of more than 16.
inline uint32_t moreDigits(uint32_t value, const char* p) {
  for (;; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return value;
    value = value * 10 + digit;
  }
}

// A run of decimal digits: its value modulo 2^32, and its length, or 16 for
// a run of 16 digits or more.
struct DigitRun {
  uint32_t value;
  unsigned digits;
};

// Returns the run of decimal digits at p, up to the first non-digit, eight
// bytes at a time. Reads 16 bytes at p, so up to 15 bytes past that
// non-digit.
inline DigitRun parseDigitRunPortable(const char* p) {
  static constexpr uint32_t kPow10[9] = {1,      10,      100,      1000,     10000,
                                         100000, 1000000, 10000000, 100000000};
  // The number of leading digits in an 8-byte chunk: after subtracting '0'
  // from every byte, a non-digit has its high bit set here. Borrows and
  // carries only move upwards, so the lowest such byte is the first non-digit.
  const auto digitsIn = [](uint64_t chunk) {
    const uint64_t x = chunk - 0x3030303030303030ULL;
    return static_cast<unsigned>(
               std::countr_zero((x | (x + 0x7676767676767676ULL)) & 0x8080808080808080ULL)) >>
           3;
  };
  // The value of the first n (0 to 8) digits of an 8-byte chunk, first digit
  // most significant: shift them to the top (zero bytes come in as leading
  // zeros), then combine pairs, quads and octets with one multiply each.
  const auto valueOf = [](uint64_t chunk, unsigned n) {
    const unsigned drop = (8 - n) * 4;
    uint64_t x = ((chunk << drop) << drop) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x * 2561) >> 8;
    x = ((x & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return static_cast<uint32_t>(((x & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32);
  };
  uint64_t lo;
  uint64_t hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  const unsigned lo_digits = digitsIn(lo);
  const unsigned hi_digits = lo_digits == 8 ? digitsIn(hi) : 0;
  uint32_t value = valueOf(lo, lo_digits) * kPow10[hi_digits] + valueOf(hi, hi_digits);
  if (hi_digits == 8) [[unlikely]]
    value = moreDigits(value, p + 16);
  return {value, lo_digits + hi_digits};
}

#if defined(__SSE2__)
// As parseDigitRunPortable, sixteen bytes at a time; also reads the 16 bytes
// before p.
inline DigitRun parseDigitRunSse2(const char* p) {
  alignas(16) static constexpr unsigned char kKeepLast[32] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i x = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero_char);
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x);
  const auto n =
      static_cast<unsigned>(std::countr_zero(~static_cast<unsigned>(_mm_movemask_epi8(is_digit))));
  // The n digits again, loaded so that the last one is byte 15, with the
  // bytes before them cleared: leading zeros.
  __m128i d =
      _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), zero_char);
  d = _mm_and_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + n)));
  // Pairs of digits (first one more significant), then quads, then octets.
  const __m128i pairs =
      _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(d, _mm_set1_epi16(0xFF)), _mm_set1_epi16(10)),
                    _mm_srli_epi16(d, 8));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // x100 + 1
  const __m128i octets = _mm_madd_epi16(_mm_packs_epi32(quads, quads),
                                        _mm_set1_epi32(0x00012710));  // x10000 + 1
  const auto both = static_cast<uint64_t>(_mm_cvtsi128_si64(octets));
  uint32_t value = static_cast<uint32_t>(both) * 100000000U + static_cast<uint32_t>(both >> 32);
  if (n == 16) [[unlikely]]
    value = moreDigits(value, p + 16);
  return {value, n};
}
#endif

// Returns the run of decimal digits at p, up to the first non-digit. Reads
// the 16 bytes before p and the 16 bytes from p.
inline DigitRun parseDigitRun(const char* p) {
#if defined(__SSE2__)
  return parseDigitRunSse2(p);
#else
  return parseDigitRunPortable(p);
#endif
}

// A number read in place: its value, and where it ends.
struct Operand {
  uint32_t value;
  const char* end;
};

// Returns the optional sign and the digits at p as AtoiState converts them,
// and the byte after them (for a run of 16 digits or more, the 17th).
// Reads the 16 bytes before p and the 24 from p.
inline Operand signedNumberAt(const char* p) {
  const auto c = static_cast<unsigned char>(p[0]);
  const uint32_t negative = c == '-';
  const uint32_t sign = negative | (c == '+');
  const DigitRun run = parseDigitRun(p + sign);
  return {(run.value ^ (0U - negative)) + negative,
          p + sign + run.digits};  // negated when negative
}

// Reads the token at p as a number when it is nothing but an optional sign
// and up to 16 digits, and returns it; else returns an end of nullptr.
inline Operand readOperand(const char* p) {
  const Operand number = signedNumberAt(p);
  if (!isSpaceByte(*number.end)) return {0, nullptr};  // more digits than 16 fail here too
  return number;
}

inline uint32_t Token::value() const { return is_long ? long_value : signedNumberAt(data).value; }

}  // namespace ordtest
