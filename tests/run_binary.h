// Runs a program as a child process and collects its exit status and what it
// wrote on standard output and standard error; and runs a program's function
// in-process the same way.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/output.h"
#include "temp_dir.h"

struct RunResult {
  int status = -1;  // the exit status, or -1 when the child did not exit
  int signal = 0;   // the signal that ended the child, if one did
  std::string out;
  std::string err;
};

// Where the child's standard output goes.
enum class Stdout {
  kFile,     // a file, read back into out
  kDevFull,  // /dev/full: every write fails
  kClosed,   // no descriptor 1 at all
};

struct RunOptions {
  RunOptions(Stdout to = Stdout::kFile, std::vector<std::string> environment = {})  // NOLINT
      : stdout_to(to), env(std::move(environment)) {}

  Stdout stdout_to = Stdout::kFile;
  std::vector<std::string> env;  // NAME=value, added to the environment
  // A tool gives the component server only what --env passes: each of env
  // is passed to a tool's server with --env NAME (unless this is false).
  bool env_to_server = true;
  // Standard input: /dev/null, or a pipe kept open (and empty) until the
  // child has ended.
  bool stdin_open_pipe = false;
  bool stdin_closed = false;  // no descriptor 0 at all
  bool own_group = false;     // the child leads a process group of its own
  // Called with the child's pid while it runs (to signal it, say).
  std::function<void(pid_t)> during;
};

// Waits, looking every 10 ms, until done() holds or seconds have passed;
// returns whether it holds. Tests wait for what a program does, never for a
// fixed time.
inline bool waitUntil(const std::function<bool()>& done, double seconds = 60) {
  for (double waited = 0; !done(); waited += 0.01) {
    if (waited > seconds) return false;
    usleep(10000);
  }
  return true;
}

// Waits until the file at path holds at least bytes bytes (see the faulty
// component's ORDTEST_TEST_FIRED, which counts the times its fault fired).
inline bool waitForFile(const std::string& path, off_t bytes = 1, double seconds = 60) {
  return waitUntil(
      [&] {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && info.st_size >= bytes;
      },
      seconds);
}

inline std::string slurp(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

inline RunResult runBinary(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options = {}) {
  const TempDir dir;
  const std::string out_path = dir.path("stdout");
  const std::string err_path = dir.path("stderr");
  std::vector<std::string> copies;
  static const char* const kTools[] = {"-explain", "-profile", "-record",
                                       "-shrink",  "-scale",   "-hunt"};
  const std::string base = program.substr(program.rfind('/') + 1);
  bool tool = false;
  for (const char* suffix : kTools) tool = tool || base.find(suffix) != std::string::npos;
  if (tool && options.env_to_server) {
    for (const std::string& variable : options.env) {
      copies.push_back("--env");
      copies.push_back(variable.substr(0, variable.find('=')));
    }
  }
  copies.insert(copies.end(), args.begin(), args.end());
  std::string name = program;
  std::vector<char*> argv = {name.data()};
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copies = options.env;
  std::vector<char*> envp;
  envp.reserve(env_copies.size() + 1);
  for (std::string& e : env_copies) envp.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int input[2] = {-1, -1};
  if (options.stdin_closed) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (options.stdin_open_pipe && pipe(input) == 0) {
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[0]);
    posix_spawn_file_actions_addclose(&actions, input[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (options.stdout_to) {
    case Stdout::kFile:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
      break;
    case Stdout::kDevFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  RunResult result;
  if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) {
    if (options.during) options.during(pid);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (input[0] >= 0) {
    close(input[0]);
    close(input[1]);
  }
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

// Runs program with SIGPIPE ignored and its standard output on a pipe whose
// reader closes it after the first line; returns the exit status and that
// line.
inline RunResult runWithEarlyClosingReader(const std::string& program,
                                           const std::vector<std::string>& args) {
  int fds[2];
  RunResult result;
  if (pipe(fds) != 0) return result;
  std::vector<std::string> copies = args;
  std::string name = program;
  std::vector<char*> argv = {name.data()};
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // An ignored signal stays ignored across exec.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  sigaction(SIGPIPE, &old, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned == 0) {
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') result.out += c;
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  } else {
    close(fds[0]);
  }
  return result;
}

// Runs a program's function in-process with the given arguments (argv[0] is
// program) and collects its status and output.
inline RunResult runInProcess(
    const std::function<int(int, const char* const*, ordtest::Output&)>& run, const char* program,
    const std::vector<std::string>& args) {
  std::vector<const char*> argv = {program};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream text;
  RunResult result;
  {
    ordtest::Output out(text);
    result.status = run(static_cast<int>(argv.size()), argv.data(), out);
  }
  result.out = text.str();
  return result;
}

// Replaces the figure of the time line by <seconds>, after checking it is a
// number as an output stream prints it by default, and the figure of the
// peak memory line by <n>.
inline std::string maskTime(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  std::string masked;
  static const std::string kPrefix = "total CPU time = ";
  static const std::string kMemory = "peak resident memory = ";
  while (std::getline(lines, line)) {
    if (line.rfind(kPrefix, 0) == 0) {
      const std::string figure = line.substr(kPrefix.size());
      const bool plain = figure.find_first_not_of("0123456789.e-+") == std::string::npos &&
                         !figure.empty() && figure.back() != '.' &&
                         (figure.find('.') == std::string::npos || figure.back() != '0');
      line = kPrefix;
      line += plain ? "<seconds>" : "<bad figure: " + figure + ">";
    } else if (line.rfind(kMemory, 0) == 0) {
      const std::string figure = line.substr(kMemory.size());
      const bool plain = figure.size() > 4 && figure.substr(figure.size() - 4) == " KiB" &&
                         figure.find_first_not_of("0123456789") == figure.size() - 4;
      line = kMemory;
      line += plain ? "<n> KiB" : "<bad figure: " + figure + ">";
    }
    masked += line + "\n";
  }
  return masked;
}
