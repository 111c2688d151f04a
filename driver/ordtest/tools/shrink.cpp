#include "ordtest/tools/shrink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/cases/reduce.h"
#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/process/capture.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/lockstep.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"
#include "ordtest/tools/shrink_parts.h"

namespace ordtest {
namespace shrink_parts {

namespace {

constexpr ProgramInfo kShrink = {
    "ordtest-shrink",
    "[--trusted PROGRAM] [--timeout S] [--wall-timeout S] [--memory-limit MIB] [--max-time S] "
    "[--jobs N] [--force] [--server PATH] [--env NAME[=VALUE]] -o OUT TestCase",
    "Reduces a failing test case to the few commands that still fail the same\n"
    "way, and writes them to OUT. A crash, an exception, an exit or a timeout\n"
    "of the component fails the same way when it is of the same kind (the same\n"
    "signal, exception type or exit code) in the same keyword. A wrong result\n"
    "needs the answers of every candidate made again: --trusted names the\n"
    "trusted build's server (its -serve, the faster) or a program that prints\n"
    "an answer file for the case given as its argument (its -record), told\n"
    "apart by the server's hello; OUT.ans then holds the trusted answers for\n"
    "OUT.\n"
    "\n"
    "  -o, --output OUT   the file to write (whole, once shrinking is done)\n"
    "  --force            replace OUT (and OUT.ans) if they exist\n"
    "  --trusted PROGRAM  the trusted server, or the program that records the\n"
    "                     answers of a candidate (a path, or a name on PATH);\n"
    "                     --trusted-server is the same option\n"
    "  --timeout S        each candidate's CPU time (default: twice the\n"
    "                     original run's, at least 1 s; real time 2 S + 1)\n"
    "  --wall-timeout S   each candidate's real time\n"
    "  --memory-limit M   limit the component's memory to M MiB (not the\n"
    "                     trusted one's): a failure under a limit shrinks under it\n"
    "  --max-time S       stop after S seconds with the best case so far (and,\n"
    "                     without --timeout, the original's runs at S)\n"
    "  --jobs N           try up to N candidates at once (the result is the same)\n"
    "  --server PATH      the component server (default: the -serve beside this\n"
    "                     program)\n"
    "  --sandbox          refuse to run the servers without their sandbox\n"
    "  --no-sandbox       run the servers with the tool's own rights\n"
    "  --env NAME[=VALUE] give the servers the tool's variable NAME, or set it\n"
    "  --help, --version\n"
    "\n"
    "Without --trusted, OUT.ans is written empty: a crash, an exception, an exit\n"
    "or a timeout needs no checks. Exit status: 0 when OUT fails the same way,\n"
    "1 when the case does not fail (or not every time), 2 for a usage or file\n"
    "error or a wrong result without --trusted, 4 when the trusted program\n"
    "failed or printed no entry per check, 128+N when ended by signal N (OUT\n"
    "holds the best case so far)."};

int fail(Output& err, const std::string& program, const std::string& message, int status) {
  return writeFailure(err, program, message, status);
}

// A scratch directory, removed with what is in it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    parent_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = parent_ + "/ordtest-shrink-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      error_ = "cannot make a scratch folder in " + parent_ + ": " + std::strerror(errno);
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string parent_;
  std::string path_;
  std::string error_;
};

// Reads a whole file into text; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& text) {
  InputFile file(path);
  if (!file.ok() || !file.waitForWriter()) return false;
  char block[64 << 10];
  for (;;) {
    const ssize_t got = ::read(file.fd(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(block, static_cast<size_t>(got));
  }
}

// The number of answer entries in text, as the checker reads them.
uint64_t entriesIn(const std::string& text) {
  TokenReader reader{std::string_view(text)};
  std::vector<uint32_t> values;
  uint64_t entries = 0;
  while (readEntry(reader, values, nullptr)) ++entries;
  return entries;
}

uint64_t checksIn(const CaseCommands& commands) {
  return static_cast<uint64_t>(
      std::count_if(commands.begin(), commands.end(),
                    [](const CaseCommand& c) { return c.keyword == Keyword::kCheckCorrectness; }));
}

// What one shrink is given, and what it reads and finds on the way.
struct ShrinkJob {
  std::string program;
  std::string path;
  CaseCommands commands;
  mode_t mode = 0;
  mode_t answers_mode = 0;
  double start = 0;
};

// Reads the case once, as the interpreter reads it, and checks that OUT and
// OUT.ans may be written; "" or why not.
std::string readCase(const Options& options, ShrinkJob& job) {
  InputFile file(job.path);
  if (!file.ok()) return openErrorLine(file);
  // Shrinking reads the case whole: a device or a FIFO could be endless.
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return file.path() + ": not a regular file";
  }
  std::string why = checkOutputPath(options.output, options.force, file.fd(), job.mode);
  if (why.empty()) {
    why = checkOutputPath(options.output + ".ans", options.force, file.fd(), job.answers_mode);
  }
  if (!why.empty()) return why;
  TokenReader cases(file.fd());
  CaseSource source(cases);
  Command command;
  while (source.next(command))
    job.commands.push_back({command.keyword, command.first, command.second});
  if (source.failed()) return file.path() + ": could not be read";
  return "";
}

// Why a case that does not fail cannot be shrunk, and the status to say it
// with.
int doesNotFail(Output& err, const Options& options, const ShrinkJob& job, Shrinker& shrinker) {
  std::string own;
  const bool has_own = readWhole(job.path + ".ans", own);
  if (options.trusted.empty() && !has_own) {
    return fail(err, job.program, job.path + ".ans: no such file", kShrinkTrouble);
  }
  if (!options.trusted.empty() && has_own &&
      shrinker.run(job.commands, &own, nullptr, false).kind == Failure::Kind::kCheck) {
    return fail(err, job.program,
                job.path + " does not fail against the trusted program's answers, but fails " +
                    "against " + job.path +
                    ".ans: the trusted program agrees with the component, the case's .ans "
                    "does not (is --trusted the component itself?)",
                kShrinkNothingToDo);
  }
  return fail(err, job.program, job.path + " does not fail: nothing to shrink", kShrinkNothingToDo);
}

// The original's first run with a trusted program: its answers, and the
// component's own results, unchecked (at once with --jobs, as neither needs
// the other until both are done), compared. Returns -1, or the status to
// end with.
int trustedFirstRun(Output& err, const Options& options, const ShrinkJob& job, Shrinker& shrinker,
                    std::optional<std::string>& answers, Failure& original,
                    Outcome& first_outcome) {
  KeptResults kept;
  std::thread own;
  const auto runOwn = [&] {
    original = shrinker.run(job.commands, nullptr, &first_outcome, false, &kept);
  };
  if (options.jobs > 1) own = std::thread(runOwn);
  answers = shrinker.answersOf(job.commands, Shrinker::Purpose::kOriginal);
  if (own.joinable()) {
    own.join();
  } else if (answers) {
    runOwn();
  }
  if (!answers && shrinker.interrupted() != 0) return kStatusSignalled + shrinker.interrupted();
  if (!answers) return fail(err, job.program, shrinker.trustedError(), kShrinkTrustedFailed);
  const uint64_t checks = checksIn(job.commands);
  const uint64_t entries = entriesIn(*answers);
  if (entries < checks) {
    return fail(err, job.program,
                "the trusted program's answers do not hold an entry per check (" +
                    std::to_string(entries) + " for " + std::to_string(checks) +
                    " checks): it must print the answer file of the case it is given, as "
                    "the trusted build's -record does",
                kShrinkTrustedFailed);
  }
  // A component failure counts first; else the first check that differs.
  if (original.kind == Failure::Kind::kNone) {
    const uint64_t line = kept.firstDifference(*answers);
    if (line > 0) {
      original.kind = Failure::Kind::kCheck;
      original.position = line - 1;
    }
  }
  return -1;
}

// The original's answers (the trusted program's, or its own .ans, or none)
// into answers, and how it fails, twice, into original; the candidates'
// limits set. Returns -1, or the status to end with.
int firstRuns(Output& err, const Options& options, const ShrinkJob& job, Shrinker& shrinker,
              std::optional<std::string>& answers, Failure& original) {
  Limits limits;
  limits.cpu_seconds = options.timeout;
  limits.wall_seconds =
      options.wall_timeout > 0 ? options.wall_timeout : Limits::wallFor(limits.cpu_seconds);
  limits.memory_mib = options.memory_mib;
  // Without --timeout, the original's runs end at --max-time: a hang must
  // not hold the shrink past it.
  if (options.timeout == 0 && options.max_time > 0) {
    limits.cpu_seconds = options.max_time;
    if (options.wall_timeout == 0) limits.wall_seconds = options.max_time;
  }
  shrinker.setLimits(limits, options.timeout > 0);
  Outcome first_outcome;
  if (!options.trusted.empty()) {
    const int ended =
        trustedFirstRun(err, options, job, shrinker, answers, original, first_outcome);
    if (ended >= 0) return ended;
  } else {
    std::string own;
    if (readWhole(job.path + ".ans", own)) answers = std::move(own);
    original = shrinker.run(job.commands, answers ? &*answers : nullptr, &first_outcome, false);
  }
  if (shrinker.interrupted() != 0) return kStatusSignalled + shrinker.interrupted();
  if (original.kind == Failure::Kind::kNone || original.kind == Failure::Kind::kOther) {
    return doesNotFail(err, options, job, shrinker);
  }
  if (original.kind == Failure::Kind::kCheck && options.trusted.empty()) {
    return fail(err, job.program,
                job.path +
                    " fails by a wrong result: shrinking it needs --trusted PROGRAM, a program "
                    "that records the right answers of each smaller case",
                kShrinkTrouble);
  }
  if (options.timeout == 0) {
    // Each candidate may take twice the original's time, and at least 1 s.
    limits.cpu_seconds = std::max(1.0, 2 * first_outcome.cpu_seconds);
    if (options.wall_timeout == 0) limits.wall_seconds = Limits::wallFor(limits.cpu_seconds);
    shrinker.setLimits(limits, false);
  }
  // The first run showed there is no component failure after a first failing
  // check: the second may stop there.
  Outcome again_outcome;
  const Failure again = shrinker.run(job.commands, answers ? &*answers : nullptr, &again_outcome,
                                     original.kind == Failure::Kind::kCheck);
  if (again.kind != Failure::Kind::kNone && again.sameAs(original)) {
    shrinker.outputs().add(job.commands, again.position, again_outcome.output);
  }
  // Interrupted here, the original is the best so far (the shrink stops at
  // once and writes it).
  if (shrinker.interrupted() == 0 &&
      (!again.sameAs(original) || again.kind == Failure::Kind::kNone)) {
    return fail(
        err, job.program,
        job.path + " does not fail the same way every time (flaky): nothing to shrink reliably",
        kShrinkNothingToDo);
  }
  return -1;
}

// Writes OUT and OUT.ans: the trusted answers with --trusted; else the
// checks leave OUT (nothing they read matters to a crash) and OUT.ans is
// empty, so that explain OUT shows the failure at once. "" or why not.
std::string writeResult(const Options& options, const ShrinkJob& job, Shrinker& shrinker,
                        CaseCommands result) {
  std::string answers;
  if (!options.trusted.empty()) {
    // Made again even when interrupted: the best case so far comes whole.
    const std::optional<std::string> made = shrinker.answersOf(result, Shrinker::Purpose::kResult);
    if (!made) return shrinker.trustedError();
    answers = *made;
  } else {
    std::erase_if(result,
                  [](const CaseCommand& c) { return c.keyword == Keyword::kCheckCorrectness; });
  }
  std::string why = writeWhole(options.output, caseText(result), options.force, job.mode);
  if (why.empty())
    why = writeWhole(options.output + ".ans", answers, options.force, job.answers_mode);
  return why;
}

// Reduces the original case (failing as original) with the shrinker, a
// progress line on a terminal; the best case found by the end, or by the
// tool's interruption, --max-time or the trusted program's failure.
CaseCommands shrinkCase(Output& err, const Options& options, const ShrinkJob& job,
                        Shrinker& shrinker, const Failure& original, ReduceProgress& progress) {
  progress.candidates = 2;
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  double shown = 0;
  const auto should_stop = [&] {
    return shrinker.interrupted() != 0 || !shrinker.trustedError().empty() ||
           (options.max_time > 0 && monotonicSeconds() - job.start >= options.max_time);
  };
  const auto on_step = [&](const CaseCommands& best) {
    if (!terminal || monotonicSeconds() - shown < 0.1) return;
    shown = monotonicSeconds();
    err << "\r" << groupedNumber(callsIn(best)) << " commands left, " << progress.candidates
        << " candidates, " << progress.pass << ", " << secondsText(monotonicSeconds() - job.start)
        << " s   ";
    err.flush();
  };
  const auto shrink = [&] {
    CaseCommands best = reduce(
        job.commands, original.position,
        [&](const CaseCommands& candidate, size_t on_job, size_t shared) {
          return shrinker.failsAs(candidate, original, on_job, shared);
        },
        should_stop, progress, on_step, options.jobs);
    shrinker.endJobs();
    return best;
  };
  // A hang's candidates end at a quick limit; the result must then time
  // out at the full one too, else the shrink is done again at the full one.
  shrinker.useQuickLimits(original.kind == Failure::Kind::kTimeout);
  shrinker.useSnapshots(true);
  CaseCommands result = shrink();
  if (shrinker.quick()) {
    shrinker.useQuickLimits(false);
    if (shrinker.interrupted() == 0 && !progress.stopped &&
        !shrinker.failsAs(result, original).has_value() && shrinker.interrupted() == 0) {
      result = shrink();
    }
  }
  // A result found on runs from snapshots fails the same way on a run of
  // its whole: else (a component that does not do the same on the same
  // commands) the shrink is done again without them.
  if (shrinker.resumed() > 0 && shrinker.interrupted() == 0) {
    shrinker.useSnapshots(false);
    // (Stopped by --max-time, the shrink done again keeps the original.)
    if (!shrinker.failsAs(result, original).has_value() && shrinker.interrupted() == 0) {
      result = shrink();
    }
  }
  if (terminal) err << "\r                                                            \r";
  return result;
}

// "shrunk N commands to M in S s (C candidates)", with how it ended, then
// what the component wrote on the case written.
void writeSummary(Output& err, const ShrinkJob& job, Shrinker& shrinker,
                  const ReduceProgress& progress, const CaseCommands& result) {
  err << "shrunk " << groupedNumber(callsIn(job.commands)) << " commands to "
      << groupedNumber(callsIn(result)) << " in " << secondsText(monotonicSeconds() - job.start)
      << " s (" << progress.candidates << " candidates)";
  if (shrinker.trustedTimeouts() > 0) {
    err << "; " << groupedNumber(shrinker.trustedTimeouts())
        << (shrinker.trustedTimeouts() == 1 ? " candidate" : " candidates")
        << " passed over: the trusted component ran out of time on them";
  }
  if (shrinker.interrupted() != 0) {
    err << "; interrupted by " << signalName(shrinker.interrupted()) << ", the best so far";
  } else if (progress.stopped) {
    err << "; stopped at --max-time, the best so far";
  }
  err.endLine();
  // What the component wrote on the case written, once.
  ComponentOutput output;
  if (shrinker.outputs().find(result, output)) writeComponentOutput(err, output);
  err.flush();
}

}  // namespace

int shrinkMain(int argc, const char* const* argv, Output& err) {
  Options options;
  std::vector<OptionRule> table = {
      textOption("output", 'o', options.output),
      flagOption("force", options.force),
      textOption("trusted", 0, options.trusted),
      textOption("trusted-server", 0, options.trusted_server),
      secondsOption("timeout", options.timeout),
      secondsOption("wall-timeout", options.wall_timeout),
      wholeOption("memory-limit", options.memory_mib, 1, uint64_t{1} << 24),
      secondsOption("max-time", options.max_time),
      wholeOption("jobs", options.jobs, 1, 256),
      textOption("server", 0, options.server)};
  addSandboxOptions(table, options.sandbox, options.env);
  CommandLine line = parseCommandLine(argc, argv, table);
  if (line.error.empty() && !line.help && !line.version && options.output.empty()) {
    line.error = "-o OUT is needed";
  }
  if (line.error.empty() && !options.trusted.empty() && !options.trusted_server.empty()) {
    line.error = "give --trusted or --trusted-server, not both";
  }
  RunOptions run_options;
  run_options.server = options.server;
  const int begun = beginTool(line, kShrink, run_options, "-shrink", 1, err, err, false);
  if (begun >= 0) return begun;
  ShrinkJob job;
  job.program = line.program;
  job.path = line.operands[0];
  job.start = monotonicSeconds();
  std::string why;
  // --trusted-server is --trusted by its older name; what it names is told
  // by its hello.
  if (!options.trusted_server.empty()) options.trusted = options.trusted_server;
  if (!options.trusted.empty()) {
    TrustedProgram trusted;
    if (!findTrusted(options.trusted, "the trusted program", trusted, why)) {
      return fail(err, job.program, why, kShrinkTrouble);
    }
    // A trusted build's -record runs through the -serve beside it: a
    // candidate it runs out of time on is then passed over, as a server's.
    const std::string beside = trusted.server ? "" : serverBesideRecord(trusted.path);
    options.trusted = beside.empty() ? trusted.path : beside;
    options.trusted_server = trusted.server ? trusted.path : beside;
  }
  why = readCase(options, job);
  if (!why.empty()) return fail(err, job.program, why, kShrinkTrouble);
  const ScratchDir scratch;
  if (scratch.path().empty()) return fail(err, job.program, scratch.error(), kShrinkTrouble);
  Shrinker shrinker(options, scratch.path());
  const std::string server = findServer(run_options, "-shrink", why);
  if (server.empty()) return fail(err, job.program, why, kShrinkTrouble);
  shrinker.setServer(server);
  std::optional<std::string> answers;
  Failure original;
  const int ended = firstRuns(err, options, job, shrinker, answers, original);
  if (ended >= 0) return ended;

  ReduceProgress progress;
  const CaseCommands result = shrinkCase(err, options, job, shrinker, original, progress);
  if (!shrinker.trustedError().empty()) {
    return fail(err, job.program, shrinker.trustedError(), kShrinkTrustedFailed);
  }
  why = writeResult(options, job, shrinker, result);
  if (!why.empty()) return fail(err, job.program, why, kShrinkTrouble);
  writeSummary(err, job, shrinker, progress, result);
  return shrinker.interrupted() != 0 ? kStatusSignalled + shrinker.interrupted() : kShrinkDone;
}

}  // namespace shrink_parts

int runShrink(int argc, const char* const* argv, Output& err) {
  return shrink_parts::shrinkMain(argc, argv, err);
}

}  // namespace ordtest
