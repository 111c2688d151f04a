#include "ordtest/core/output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ordtest/core/signals.h"
#include "ordtest/core/summary.h"

namespace ordtest {

namespace {

// The length of the UTF-8 sequence at p (at most n bytes), or 0 when the bytes
// there are not a valid one (overlong forms and surrogates included).
size_t utf8Length(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  size_t length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

Output::Output(int fd) : fd_(fd), buf_(new OutputBuffer) { line_flush_ = ::isatty(fd) == 1; }

Output::Output(std::ostream& stream) : stream_(&stream), buf_(new OutputBuffer) {}

Output::~Output() { flush(); }

bool Output::writeOut(const char* p, size_t n) {
  if (failed_) return false;
  if (stream_ != nullptr) {
    stream_->write(p, static_cast<std::streamsize>(n));
    stream_->flush();
    failed_ = !*stream_;
    return !failed_;
  }
  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const auto charge = [&] {
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &after);
    write_seconds_ += static_cast<double>(after.tv_sec - before.tv_sec) +
                      static_cast<double>(after.tv_nsec - before.tv_nsec) * 1e-9;
  };
  while (n > 0) {
    const ssize_t wrote = ::write(fd_, p, n);
    // A signal that ends the tool ends a write that waits on a slow reader.
    if (wrote < 0 && errno == EINTR && Interrupts::signal() == 0) continue;
    if (wrote <= 0) {
      charge();
      failed_ = true;
      return false;
    }
    p += wrote;
    n -= static_cast<size_t>(wrote);
  }
  charge();
  return true;
}

bool Output::flush() {
  const bool ok = buf_->used == 0 || writeOut(buf_->bytes, buf_->used);
  buf_->used = 0;
  return ok && !failed_;
}

void Output::appendSlow(const char* p, size_t n) {
  if (failed_ || !flush()) return;
  if (n > kBufferBytes) {
    writeOut(p, n);
    return;
  }
  append(p, n);
}

namespace {

// Formats v at to (room for 20 digits); 32-bit arithmetic for what fits it
// (nearly every number a tool writes), about half the instructions.
char* decimalTo(char* to, uint64_t v) {
  if (v <= UINT32_MAX) return std::to_chars(to, to + 20, static_cast<uint32_t>(v)).ptr;
  return std::to_chars(to, to + 20, v).ptr;
}

}  // namespace

Output& Output::operator<<(uint64_t v) {
  constexpr size_t kMostDigits = 20;
  const size_t at = buf_->used;
  if (at + kMostDigits <= kBufferBytes && !failed_) {  // in place
    char* const to = buf_->bytes + at;
    buf_->used = at + static_cast<size_t>(decimalTo(to, v) - to);
    return *this;
  }
  char text[kMostDigits] = {};
  append(text, static_cast<size_t>(decimalTo(text, v) - text));
  return *this;
}

Output& Output::operator<<(int v) {
  char text[16] = {};
  append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text));
  return *this;
}

Output& Output::operator<<(double v) {
  char text[32] = {};
  append(text, static_cast<size_t>(formatNumberTo(text, v) - text));
  return *this;
}

Output& Output::json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  *this << '"';
  size_t from = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned c = bytes[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c < 0x7F) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = utf8Length(bytes + i, text.size() - i);
      if (length > 0) {
        i += length;
        continue;
      }
    }
    append(text.data() + from, i - from);
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      append(escaped, 2);
    } else {
      // Control bytes, DEL and bytes that are not UTF-8, as \u00XX, so that
      // any text makes valid JSON; '<' and '>' too, so that no reader of the
      // tool's output (CTest's, an XML reader) takes a text for markup.
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      append(escaped, 6);
    }
    from = ++i;
  }
  append(text.data() + from, text.size() - from);
  return *this << '"';
}

Output& Output::endLine() {
  *this << '\n';
  if (line_flush_) flush();
  return *this;
}

}  // namespace ordtest
