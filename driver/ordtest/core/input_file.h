// InputFile opens a file for reading and closes it when it goes away. A path
// that names a directory counts as a file that cannot be opened. Opening never
// blocks: a FIFO is opened without waiting for a writer, so that CaseFiles
// can tell that both files exist before it waits. CaseFiles opens a test case
// and its answer file (the same path with ".ans").
#pragma once

#include <string>

namespace ordtest {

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
  const std::string& path() const { return path_; }
  // Why the file could not be opened (an errno value; EISDIR for a folder).
  int error() const { return error_; }

  // For a FIFO, waits on the open descriptor until a writer has written or
  // come and gone, as a plain open and read would have; returns false when
  // that fails. Does nothing for other files. With seconds >= 0 it waits
  // that long at most (error() ETIMEDOUT then); it stops when wake_fd
  // becomes readable (error() EINTR).
  bool waitForWriter(double seconds = -1, int wake_fd = -1);

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool fifo_ = false;
};

struct CaseFiles {
  // Opens both files; both opens are tried before either is tested, and a
  // FIFO among them waits for its writer only when both exist.
  explicit CaseFiles(const std::string& case_path, double wait_seconds = -1, int wake_fd = -1)
      : cases(case_path), answers(case_path + ".ans") {
    ok_ = cases.ok() && answers.ok() && cases.waitForWriter(wait_seconds, wake_fd) &&
          answers.waitForWriter(wait_seconds, wake_fd);
  }

  // Returns whether both files are open.
  bool ok() const { return ok_; }

  InputFile cases;
  InputFile answers;

 private:
  bool ok_ = false;
};

}  // namespace ordtest
