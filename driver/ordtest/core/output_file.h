// Writing a file whole: the checks before an output file may be written over
// (only a regular file, only with --force, never the file being read), and
// the temporary file beside it that becomes it only once it is complete.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ordtest {

// Checks that path may be written: it does not exist, or replace is set and
// it is a regular file other than the one open as read_fd (-1: none).
// Returns "" and the mode the file is to get (a new file: 0666 less the
// umask; a replaced one: its own), or why not ("<path> exists (--force
// replaces it)").
std::string checkOutputPath(const std::string& path, bool replace, int read_fd, mode_t& mode);

// The file being written beside path, removed unless it is kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& beside);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // The open descriptor; -1 when the file could not be made (errno set).
  int fd() const { return fd_; }
  // Gives the file mode, syncs and closes it and renames it to path; when
  // replace is false, fails rather than replace an existing file. Returns
  // false (errno set) on failure.
  bool keepAs(const std::string& path, bool replace, mode_t mode);

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Writes text to path whole, through a temporary file beside it; when
// replace is false, fails rather than replace an existing file. "" or why
// not ("cannot write <path>: ...").
std::string writeWhole(const std::string& path, std::string_view text, bool replace, mode_t mode);

}  // namespace ordtest
