// ordtest-shrink's trusted answers: the trusted program (a -record) run on a
// candidate, outside the sandbox, its answers read as they come.
#include "ordtest/tools/shrink_parts.h"

namespace ordtest {
namespace shrink_parts {

// Runs the trusted program on the case at path under limits, reading its
// standard output and standard error as they come; returns its standard
// output, or null with why in error. A trusted build's -record is given
// the variables --env gives the servers, for its own server.
std::optional<std::string> trustedAnswers(const std::string& program, const std::string& path,
                                          const std::vector<std::string>& env, const Limits& limits,
                                          std::string& error, bool interruptible,
                                          TrustedRun& trusted) {
  std::vector<std::string> arguments;
  const std::string_view suffix = "-record";
  if (program.size() >= suffix.size() &&
      program.compare(program.size() - suffix.size(), suffix.size(), suffix) == 0) {
    for (const std::string& variable : env) {
      arguments.push_back("--env");
      arguments.push_back(variable);
    }
  }
  arguments.push_back(path);
  CapturedRun run = runCapturing(program, arguments, limits, interruptible);
  if (!run.spawned) {
    error = "the trusted program cannot be run: " + run.error;
    return std::nullopt;
  }
  trusted.timed_out = run.timed_out;
  trusted.cpu_seconds = run.cpu_seconds;
  if (run.interrupted) return std::nullopt;  // the caller ends with the best so far
  std::string& messages = run.messages;
  const bool timed_out = run.timed_out;
  const int status = run.status;
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Its last line says most: what went before may be a sanitizer's report.
    // What its component wrote comes after it (ShownAfter): that goes.
    const auto lastLine = [&messages] {
      while (!messages.empty() && messages.back() == '\n') messages.pop_back();
      const size_t from = messages.rfind('\n');
      return from == std::string::npos ? 0 : from + 1;
    };
    for (size_t at = lastLine(); at > 0; at = lastLine()) {
      const std::string_view line = std::string_view(messages).substr(at);
      const bool shown =
          line.rfind("| ", 0) == 0 || line == "..." || line.rfind("component output: ", 0) == 0;
      if (!shown) break;
      messages.erase(at);
    }
    const size_t last_line = lastLine();
    if (last_line > 0) messages.erase(0, last_line);
    std::string how = timed_out ? "ran out of time"
                      : WIFSIGNALED(status)
                          ? std::string("killed by ") + signalName(WTERMSIG(status))
                          : "status " + std::to_string(WEXITSTATUS(status));
    error = "the trusted program failed (" + how + ")" +
            (messages.empty() ? std::string() : ": " + messages);
    return std::nullopt;
  }
  return std::move(run.out);
}

}  // namespace shrink_parts
}  // namespace ordtest
