/*
 * Gathers formatted text in one block and hands it on to a file descriptor or a stream. Numbers
 * are formatted in small stack arrays and appended like other text, and appendSlow() empties the
 * block to make room. A failed write sets failed_, which stops later writes, so a caller may check
 * once at the end.
 */
#include "ordtest/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "ordtest/summary.h"

namespace ordtest {

Output::Output(int fd) : fd_(fd), buf_(new char[kBufferBytes]) { line_flush_ = ::isatty(fd) == 1; }

Output::Output(std::ostream& stream) : stream_(&stream), buf_(new char[kBufferBytes]) {}

Output::~Output() { flush(); }

bool Output::writeOut(const char* p, size_t n) {
  if (failed_) return false;
  if (stream_ != nullptr) {
    stream_->write(p, static_cast<std::streamsize>(n));
    stream_->flush();
    failed_ = !*stream_;
    return !failed_;
  }
  // write() may take part of the data, so the loop goes on from where it stopped. A return of 0
  // counts as a failure, or the loop might never end.
  while (n > 0) {
    const ssize_t wrote = ::write(fd_, p, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failed_ = true;
      return false;
    }
    p += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return true;
}

bool Output::flush() {
  const size_t n = used_;
  // Cleared before writing, so a block that fails is dropped and not sent again.
  used_ = 0;
  return writeOut(buf_.get(), n) && !failed_;
}

void Output::appendSlow(const char* p, size_t n) {
  if (failed_ || !flush()) return;
  // Text larger than the block goes straight out; the flush above keeps it in order.
  if (n > kBufferBytes) {
    writeOut(p, n);
    return;
  }
  append(p, n);
}

Output& Output::operator<<(uint64_t v) {
  char text[24] = {};
  append(text, static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text));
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
  *this << '"';
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7F) continue;
    // Plain bytes are appended as one run; from marks where the unwritten run starts.
    append(text.data() + from, i - from);
    from = i + 1;
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      append(escaped, 2);
    } else {
      // Control bytes, DEL and bytes beyond ASCII (which need not be UTF-8)
      // as \u00XX, so that any text makes valid JSON.
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      append(escaped, 6);
    }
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
