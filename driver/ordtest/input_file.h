// InputFile opens a file for reading and closes it when it goes away. A path
// that names a directory counts as a file that cannot be opened. Opening never
// blocks: a FIFO is first opened without waiting for a writer, so that
// CaseFiles can tell that both files exist before it waits. CaseFiles opens a
// test case and its answer file (the same path with ".ans").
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

  // For a FIFO, opens it again waiting for a writer, as a plain open would
  // have; returns false (and closes the file) when that fails.
  bool waitForWriter();

 private:
  std::string path_;
  int fd_ = -1;
  bool fifo_ = false;
};

struct CaseFiles {
  // Opens both files; both opens are tried before either is tested, and a
  // FIFO among them waits for its writer only when both exist.
  explicit CaseFiles(const std::string& case_path) : cases(case_path), answers(case_path + ".ans") {
    ok_ = cases.ok() && answers.ok() && cases.waitForWriter() && answers.waitForWriter();
  }

  // Returns whether both files are open.
  bool ok() const { return ok_; }

  InputFile cases;
  InputFile answers;

 private:
  bool ok_ = false;
};

}  // namespace ordtest
