/*
 * Opens an input without hanging on a FIFO that has no writer yet, and leaves that wait to a
 * separate call of waitForWriter.
 */
#include "ordtest/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ordtest {

InputFile::InputFile(const std::string& path) : path_(path) {
  // O_NONBLOCK lets the open of a FIFO return at once; it is cleared again below, so that later
  // reads wait for data.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) return;
  fifo_ = S_ISFIFO(info.st_mode);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool InputFile::waitForWriter() {
  if (!fifo_ || fd_ < 0) return fd_ >= 0;
  // Reading a FIFO that no writer has opened yet would end at once.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd_);
  // A failed reopen leaves -1 here, so the file then counts as not open.
  fd_ = fd;
  return fd_ >= 0;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ordtest
