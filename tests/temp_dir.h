// A temporary directory for test files, removed with everything in it when the
// object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ordtest-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Returns the path of name inside the directory.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

  // Writes content to name and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  // Writes a test case and its answer file; returns the test case's path.
  std::string writeCase(const std::string& name, const std::string& commands,
                        const std::string& answers) const {
    write(name + ".ans", answers);
    return write(name, commands);
  }

  // Makes the directory the working directory while it exists.
  class Cwd {
   public:
    explicit Cwd(const TempDir& dir) : old_(std::filesystem::current_path()) {
      std::filesystem::current_path(dir.path_);
    }
    Cwd(const Cwd&) = delete;
    Cwd& operator=(const Cwd&) = delete;
    ~Cwd() { std::filesystem::current_path(old_); }

   private:
    std::filesystem::path old_;
  };

 private:
  std::filesystem::path path_;
};
