#include "ordtest/core/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ordtest {

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
    error_ = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  fifo_ = S_ISFIFO(info.st_mode);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

bool InputFile::waitForWriter(double seconds, int wake_fd) {
  if (!fifo_ || fd_ < 0) return fd_ >= 0;
  // A read before any writer has opened the FIFO would end at once. The
  // descriptor already open is the one to wait on: a writer that came,
  // wrote and went has left its bytes in it (and a hang-up after them).
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int wait_ms = seconds < 0 ? -1 : static_cast<int>(seconds * 1000) + 1;
  for (;;) {
    const int got = ::poll(p, 2, wait_ms);
    if (got > 0 && p[0].revents != 0) return true;
    if (got > 0) {
      error_ = EINTR;
      return false;
    }
    if (got == 0) {
      error_ = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) {
      error_ = errno;
      return false;
    }
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ordtest
