// Output is where the programs write their lines: a buffer in front of a file
// descriptor (the real programs) or of an output stream (tests). Writing never
// allocates, so a report can be written from a signal handler: the buffer is
// fixed, numbers are formatted in place, and a file descriptor is written
// with write(2). A failed write (a full disk, a closed descriptor, a reader
// that has gone) makes failed() true for good and drops all later output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

namespace ordtest {

class Output {
 public:
  static constexpr size_t kBufferBytes = size_t{64} << 10;

  // Writes to the open file descriptor fd, which stays owned by the caller.
  // Flushes at every line end when fd is a terminal.
  explicit Output(int fd);
  // Writes to stream (not from a signal handler).
  explicit Output(std::ostream& stream);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  Output& operator<<(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  Output& operator<<(const char* text) { return *this << std::string_view(text); }
  Output& operator<<(char c) { return *this << std::string_view(&c, 1); }
  Output& operator<<(uint64_t v);
  Output& operator<<(uint32_t v) { return *this << uint64_t{v}; }
  Output& operator<<(int v);
  // As formatNumber() prints it.
  Output& operator<<(double v);

  // Writes text as a JSON string, quotes included.
  Output& json(std::string_view text);

  // Ends the line (and flushes, when flushing every line).
  Output& endLine();

  // Writes out what is buffered. Returns false once any write has failed.
  bool flush();

  // Makes every line end flush.
  void flushEveryLine() { line_flush_ = true; }

  // Returns true once a write has failed.
  bool failed() const { return failed_; }

 private:
  void append(const char* p, size_t n) {
    const size_t at = used_;
    if (at + n > kBufferBytes || failed_) [[unlikely]] {
      appendSlow(p, n);
      return;
    }
    std::memcpy(buf_.get() + at, p, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    used_ = at + n;
  }
  void appendSlow(const char* p, size_t n);
  bool writeOut(const char* p, size_t n);

  int fd_ = -1;
  std::ostream* stream_ = nullptr;
  std::unique_ptr<char[]> buf_;
  // Written only after the bytes it covers, so a signal handler that flushes
  // writes whole pieces.
  volatile size_t used_ = 0;
  bool line_flush_ = false;
  bool failed_ = false;
};

}  // namespace ordtest
