// Output is where the programs write their lines: a buffer in front of a file
// descriptor (the real programs) or of an output stream (tests). Writing never
// allocates: the buffer is fixed and numbers are formatted in place. A failed
// write (a full disk, a closed descriptor, a reader that has gone) makes
// failed() true for good and drops all later output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>

namespace ordtest {

// The bytes of an Output not written out yet: [0, used).
struct OutputBuffer {
  static constexpr size_t kBytes = size_t{64} << 10;
  size_t used = 0;
  char bytes[kBytes];
};

class Output {
 public:
  static constexpr size_t kBufferBytes = OutputBuffer::kBytes;

  // Writes to the open file descriptor fd, which stays owned by the caller.
  // Flushes at every line end when fd is a terminal.
  explicit Output(int fd);
  // Writes to stream.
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

  // Writes text as a JSON string, quotes included: valid UTF-8 as it is,
  // control bytes and bytes that are not UTF-8 escaped.
  Output& json(std::string_view text);

  // Ends the line (and flushes, when flushing every line).
  Output& endLine();

  // Writes out what is buffered. Returns false once any write has failed.
  bool flush();

  // Returns true once a write has failed.
  bool failed() const { return failed_; }

  // The file descriptor written to; -1 for a stream.
  int fd() const { return fd_; }

  // The seconds spent in writes so far: time the reader kept the tool
  // waiting, which no limit on the component counts.
  double writeSeconds() const { return write_seconds_; }

 private:
  void append(const char* p, size_t n) {
    const size_t at = buf_->used;
    if (at + n > kBufferBytes || failed_) [[unlikely]] {
      appendSlow(p, n);
      return;
    }
    std::memcpy(buf_->bytes + at, p, n);
    buf_->used = at + n;
  }
  void appendSlow(const char* p, size_t n);
  // Writes n bytes from p.
  bool writeOut(const char* p, size_t n);

  int fd_ = -1;
  std::ostream* stream_ = nullptr;
  std::unique_ptr<OutputBuffer> buf_;
  bool line_flush_ = false;
  bool failed_ = false;
  double write_seconds_ = 0;
};

}  // namespace ordtest
