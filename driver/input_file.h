// InputFile opens a file for reading and closes it when it goes away. A path
// that names a directory counts as a file that cannot be opened. CaseFiles
// opens a test case and its answer file (the same path with ".ans").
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

struct CaseFiles {
  // Opens both files; both opens are tried before either is tested.
  explicit CaseFiles(const std::string& case_path)
      : cases(case_path), answers(case_path + ".ans") {}

  // Returns whether both files are open.
  bool ok() const { return cases.ok() && answers.ok(); }

  InputFile cases;
  InputFile answers;
};
