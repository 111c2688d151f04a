// InputFile opens a file for reading and closes it when it goes away. A path
// that names a directory counts as a file that cannot be opened.
#pragma once

#include <string>

class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Returns whether the file is open.
  bool ok() const { return fd_ >= 0; }
  // Returns the file descriptor, -1 when the file could not be opened.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
