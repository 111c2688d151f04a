// TokenReader splits a byte stream (a file descriptor or a block of memory)
// into white-space-separated tokens, the way both input files of ordtest are
// read. White space is exactly blank, tab, line feed, vertical tab, form feed
// and carriage return; every other byte, NUL and bytes 0x80-0xFF included, is
// a token byte.
//
// The reader works on one buffer of a fixed size, read in blocks, and never
// copies a token: a token is handed out as a view into the buffer. A token
// longer than any block still works, in constant memory: only its first
// kKeptBytes bytes and its numeric value are kept (no keyword or mark is that
// long, and a number's value depends only on its leading sign and digits).
// Reads are sticky: once the end of the input or a read error is reached,
// next() keeps returning false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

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

// One token as handed out by TokenReader. data stays valid until the next
// call on the reader. The bytes after data[kept - 1] are readable and hold a
// non-digit within 8 bytes of the end of the token's digits.
struct Token {
  const char* data = nullptr;
  size_t kept = 0;          // bytes at data: the whole token unless it is long
  uint64_t size = 0;        // the token's length
  uint32_t long_value = 0;  // value() of a long token, worked out as it streamed

  // Returns the token's bytes (only the first kept bytes of a long token).
  std::string_view text() const { return {data, kept}; }

  // Returns true when the token is exactly the one byte c.
  bool is(char c) const { return size == 1 && data[0] == c; }

  // Returns the token's value as AtoiState converts it.
  uint32_t value() const;
};

// How the reader finds white space: the fastest one the processor has, or a
// given one (tests run each of them).
enum class Scanner { kAuto, kPortable, kSse2, kAvx2 };

// Returns whether this build and processor can run the given scanner.
bool scannerAvailable(Scanner scanner);

class TokenReader {
 public:
  static constexpr size_t kDefaultBlockBytes = size_t{128} << 10;
  // A token longer than this straddling a block boundary is streamed.
  static constexpr size_t kKeptBytes = 64;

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
    if (cursor_ + 1 < limit_) {  // a whole token inside the block
      const uint32_t start = cursor_[0];
      const uint32_t end = cursor_[1];
      cursor_ += 2;
      t.data = buf_.get() + start;
      t.kept = t.size = end - start;
      return true;
    }
    if (!nextSlow()) return false;
    t = slow_;
    return true;
  }

  // Returns true when a read failed with an error (not at the end of input).
  bool failed() const { return failed_; }

  // Makes line() count lines; call before the first next().
  void trackLines() { track_lines_ = true; }

  // Returns the line (from 1) of the last token handed out, when tracking.
  // Lines are counted only when asked for (and when a block is dropped), so
  // tracking costs nothing per token.
  uint64_t line() {
    const size_t start = cursor_[-2];  // the start of the last token handed out
    countNewlines(line_pos_, start);
    line_pos_ = start;
    return newlines_ + 1;
  }

  // The scanners' signature: classify buf_[0, size) and write the positions
  // where a token starts or ends (the byte before position 0 is white space
  // when space_before, else a token byte) to bounds; return their count.
  using ScanFn = size_t (*)(const char* data, size_t size, bool space_before, uint32_t* bounds);

 private:
  void init(size_t block_bytes, Scanner scanner);
  // Handles what next() does not: the end of a block, a token cut by it, the
  // end of the input. Stores the token in slow_.
  bool nextSlow();
  bool nextLong(size_t start);
  // Reads up to n bytes at dst; on end of input or error sets the flags.
  size_t fill(char* dst, size_t n);
  // Takes buf_[0, size) as the data and finds its tokens.
  void setData(size_t size, bool space_before);
  // Adds the newlines of buf_[from, to) to newlines_.
  void countNewlines(size_t from, size_t to);
  // Before the data before buf_[cut] is dropped, counts its newlines.
  void dropping(size_t cut) {
    if (track_lines_) countNewlines(line_pos_, cut);
  }
  // Hands out the token at cursor_ through slow_.
  bool emitSlow();

  int fd_ = -1;
  std::string_view memory_;  // the rest of the input when reading memory
  std::unique_ptr<char[]> buf_;
  // Token boundaries in buf_, in order: start, end, start, end... Each end is
  // the white-space byte after its token. Past the data the scanners see a
  // token byte at size_ and white space after, so a token that touches the
  // end of the data has its end at size_ + 1 and never lies before limit_.
  std::unique_ptr<uint32_t[]> bounds_store_;
  uint32_t* bounds_ = nullptr;        // two slots into bounds_store_
  uint32_t* cursor_ = nullptr;        // the next start; cursor_[-2] is the last one
  const uint32_t* limit_ = nullptr;   // [bounds_, limit_) lie inside the data
  ScanFn scan_ = nullptr;
  size_t block_ = 0;
  size_t size_ = 0;  // bytes of data in buf_
  bool at_end_ = false;
  bool failed_ = false;
  bool track_lines_ = false;
  size_t line_pos_ = 0;     // newlines before this position are counted
  uint64_t newlines_ = 0;
  Token slow_;
  char long_prefix_[kKeptBytes] = {};
};

// Returns the value of the decimal digits at p, up to the first non-digit,
// modulo 2^32. Reads 8 bytes at p, so up to 7 bytes past that non-digit.
inline uint32_t parseDecimalDigits(const char* p) {
  uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  uint64_t x = chunk - 0x3030303030303030ULL;
  // A byte whose high bit is set here is a non-digit; borrows and carries
  // only move upwards, so the lowest such byte is the first non-digit.
  const uint64_t non_digits = (x | (x + 0x7676767676767676ULL)) & 0x8080808080808080ULL;
  const unsigned digits = non_digits == 0 ? 8 : __builtin_ctzll(non_digits) >> 3;
  if (digits == 0) return 0;
  x <<= (8 - digits) * 8;  // drop what follows; leading zero digits come in
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFULL;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFULL;
  x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFULL;
  auto value = static_cast<uint32_t>(x);
  if (digits < 8) return value;
  // Longer numbers (a full 32-bit one has 10 digits) go on a digit at a time.
  for (p += 8;; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return value;
    value = value * 10 + digit;
  }
}

inline uint32_t Token::value() const {
  if (kept != size) return long_value;
  const char* p = data;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  const uint32_t magnitude = parseDecimalDigits(p);
  return negative ? 0U - magnitude : magnitude;
}
