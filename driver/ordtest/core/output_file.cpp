/*
 * Puts a file in place in one step: the text goes to a temporary file in the same directory, which
 * is given its mode, synced, closed and then renamed. A reader of the final path thus meets either
 * the old file or the complete new one. checkOutputPath() supplies the mode that writeWhole()
 * passes on to keepAs().
 */
#include "ordtest/core/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ordtest/core/output.h"

namespace ordtest {

std::string checkOutputPath(const std::string& path, bool replace, int read_fd, mode_t& mode) {
  // umask() reports the old mask only while setting a new one, hence the two calls. A mask of 022
  // gives a new file the mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  mode = 0666 & ~mask;
  struct stat existing {};
  // lstat() does not follow a symbolic link, so a link is refused below as not regular, even with
  // replace.
  if (::lstat(path.c_str(), &existing) != 0) return "";
  if (!replace) return path + " exists (--force replaces it)";
  if (!S_ISREG(existing.st_mode)) {
    return path + " is not a regular file (--force replaces only a regular file)";
  }
  // Device and inode together identify a file, so the input is recognised under another name too.
  struct stat read_from {};
  if (read_fd >= 0 && ::fstat(read_fd, &read_from) == 0 && read_from.st_dev == existing.st_dev &&
      read_from.st_ino == existing.st_ino) {
    return path + " is the test case being read";
  }
  mode = existing.st_mode & 07777;
  return "";
}

// mkostemp() writes the name it picked over the X's in path_, so path_ must be declared before
// fd_.
TemporaryFile::TemporaryFile(const std::string& beside)
    : path_(beside + ".XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

bool TemporaryFile::keepAs(const std::string& path, bool replace, mode_t mode) {
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    return false;
  }
  // The destructor must not close this number a second time.
  fd_ = -1;
  const int status =
      replace ? ::rename(path_.c_str(), path.c_str())
              : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (status != 0 && !replace && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: link() does not replace either.
    if (::link(path_.c_str(), path.c_str()) != 0) return false;
    ::unlink(path_.c_str());
  } else if (status != 0) {
    return false;
  }
  kept_ = true;
  return true;
}

std::string writeWhole(const std::string& path, std::string_view text, bool replace, mode_t mode) {
  TemporaryFile file(path);
  if (file.fd() < 0) return "cannot write beside " + path + ": " + std::strerror(errno);
  {
    // This scope ends the Output, which flushes but does not close, before keepAs() closes the
    // descriptor.
    Output out(file.fd());
    out << text;
    if (!out.flush()) return "cannot write " + path;
  }
  if (!file.keepAs(path, replace, mode))
    return "cannot write " + path + ": " + std::strerror(errno);
  return "";
}

}  // namespace ordtest
