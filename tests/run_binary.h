// Runs a program as a child process and collects its exit status and what it
// wrote on standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

struct RunResult {
  int status = -1;  // the exit status, or -1 when the child did not exit
  std::string out;
  std::string err;
};

inline RunResult runBinary(const std::string& program, const std::vector<std::string>& args) {
  const TempDir dir;
  const std::string out_path = dir.path("stdout");
  const std::string err_path = dir.path("stderr");
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  RunResult result;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto slurp = [](const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  };
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

// Replaces the figure of the time line by <seconds>, after checking it is a
// number as an output stream prints it by default.
inline std::string maskTime(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  std::string masked;
  static const std::string kPrefix = "total CPU time = ";
  while (std::getline(lines, line)) {
    if (line.rfind(kPrefix, 0) == 0) {
      const std::string figure = line.substr(kPrefix.size());
      const bool plain = figure.find_first_not_of("0123456789.e-+") == std::string::npos &&
                         !figure.empty() && figure.back() != '.' &&
                         (figure.find('.') == std::string::npos || figure.back() != '0');
      line = kPrefix;
      line += plain ? "<seconds>" : "<bad figure: " + figure + ">";
    }
    masked += line + "\n";
  }
  return masked;
}
