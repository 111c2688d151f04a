// ordtest-hunt's parts: its options, the Hunter (the streams run in
// lockstep, what a divergence or a failure comes to), and where each part
// lives: hunt.cpp (the kept cases replayed, the streams, the summaries),
// hunt_keep.cpp (the shrink of what was found, and keeping it once it
// fails again).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ordtest/cases/hunt_stream.h"
#include "ordtest/cases/reduce.h"
#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/report.h"
#include "ordtest/core/status.h"
#include "ordtest/core/summary.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/lockstep.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"
#include "ordtest/tools/hunt.h"

namespace ordtest {
namespace hunt_parts {

constexpr double kDefaultTimeout = 10;
constexpr size_t kListedValues = 16;             // of a result in a divergence line
constexpr size_t kStopAtDivergenceFrom = 10000;  // candidates this long stop early

struct Options {
  std::string trusted;
  std::string trusted_server;  // --trusted by its older name
  uint64_t seed = 1;
  double budget = 60;
  double shrink_time = 60;
  uint64_t jobs = 1;
  uint64_t commands = 1000000;
  std::string keep = ".";
  bool json = false;
  RunOptions run;
};

inline std::string commandsText(uint64_t n) {
  return groupedNumber(n) + (n == 1 ? " command" : " commands");
}

inline std::string listText(const std::vector<uint32_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size() && i < kListedValues; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(values[i]);
  }
  if (values.size() > kListedValues) text += " ... (" + groupedNumber(values.size()) + " in all)";
  return text + "]";
}

// The commands of the case open on fd, as ordtest reads them, but its
// checks (the lockstep makes its own).
inline CaseCommands commandsOf(int fd, bool& failed) {
  TokenReader cases(fd);
  CaseSource source(cases);
  CaseCommands commands;
  Command command;
  while (source.next(command)) {
    if (command.keyword != Keyword::kCheckCorrectness) {
      commands.push_back({command.keyword, command.first, command.second});
    }
  }
  failed = source.failed();
  return commands;
}

// Writes an error: to err in text, after the program's name; as a JSON
// error object on out with --json. Returns the status.
inline int huntError(Output& out, Output& err, bool json, std::string_view program, ErrorKind kind,
                     const std::string& message) {
  if (json) {
    writeError(out, true, kind, message);
    out.flush();
    return kHuntTrouble;
  }
  return writeFailure(err, program, message, kHuntTrouble);
}

// Mine's running out of CPU time on a stream is a find only when it used
// more than this many times the trusted component's CPU on the same
// commands: else the stream is costly for any component, and passed over.
constexpr double kSlowerBy = 10;

class Hunter {
 public:
  Hunter(const Options& options, std::string program, Output& out, Output& err,
         const RunSettings& trusted, const RunSettings& mine)
      : options_(options),
        program_(std::move(program)),
        out_(out),
        err_(err),
        terminal_(::isatty(STDERR_FILENO) == 1),
        trusted_(trusted),
        mine_(mine),
        lockstep_(trusted, mine) {}

  int run(const std::string& test_case);

 private:
  int replayKept();
  int replayCase(const std::string& path);
  int hunt();
  int noDivergence(uint64_t most, const std::string& capped);
  int interruptedAt(uint64_t seed, uint64_t compared, int signal);
  // What one lockstep run found, reported, shrunk and kept; -1 when it
  // found nothing.
  int found(const std::string& label, const std::string& name, const CaseCommands& commands,
            const LockstepResult& result, bool shrink);
  void writeFound(const std::string& label, const CaseCommands& commands,
                  const LockstepResult& result, size_t at);
  int keepShrunk(const std::string& name, const CaseCommands& commands,
                 const LockstepResult& result, size_t at, int status);
  CaseCommands shrunk(const CaseCommands& commands, const LockstepResult& result);
  bool keep(const std::string& name, const CaseCommands& commands, std::string& path);
  bool failsAgain(const CaseCommands& commands, const Failure& target);
  void progress(uint64_t seed, uint64_t compared);
  void clearProgress();
  int trouble(const std::string& message, ErrorKind kind = ErrorKind::kReadError) {
    clearProgress();
    return huntError(out_, err_, options_.json, program_, kind, message);
  }

  const Options& options_;
  std::string program_;
  Output& out_;
  Output& err_;
  bool terminal_;
  DescendantScope scope_;  // before the servers: they live within it
  RunSettings trusted_;
  RunSettings mine_;
  Lockstep lockstep_;  // kept warm, on the hunt's own thread
  double start_ = monotonicSeconds();
  std::atomic<bool> budget_over_{false};
  uint64_t compared_ = 0;  // by the hunt, over its seeds
  uint64_t seeds_ = 0;
  uint64_t passed_over_ = 0;  // streams the trusted component ran out of time on
  // streams mine ran out of CPU time on, no slower than kSlowerBy times
  // the trusted component on the same commands
  uint64_t both_slow_ = 0;
  double shown_ = 0;
  bool progress_shown_ = false;
  bool shrink_stopped_ = false;  // the shrink reached --shrink-time
  // What mine wrote in the latest runs that failed as the shrink's target.
  FailingOutputs outputs_{2};
  int signal_ = 0;
};

}  // namespace hunt_parts
}  // namespace ordtest
