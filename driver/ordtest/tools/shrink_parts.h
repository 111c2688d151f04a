// ordtest-shrink's parts: its options, what a candidate's run keeps (its
// checks' results, to hold against answers), the trusted program's answers
// (shrink_trusted.cpp), and the Shrinker, which runs candidates on servers
// kept from run to run (the component's, the trusted one's) under the
// limits the original taught. shrink.cpp reads the case, makes the first
// runs, reduces and writes the result and its summary.
#pragma once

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

namespace ordtest {
namespace shrink_parts {

struct Options {
  std::string output;
  bool force = false;
  std::string trusted;         // the program, or the server's path
  std::string trusted_server;  // the server's path when it is one
  double timeout = 0;
  double wall_timeout = 0;  // --wall-timeout; 0: as --timeout says
  uint64_t memory_mib = 0;  // --memory-limit, for the component's runs
  double max_time = 0;
  uint64_t jobs = 1;
  std::string server;
  SandboxMode sandbox = SandboxMode::kAuto;
  std::vector<std::string> env;  // --env
};

// Carries the commands out; with answers, checks them, and stops at the
// first that fails when told to (a component failure later on would count
// for more: the original run goes on).
// The results a run's checks saw, kept to be compared with answers later.
struct KeptResults {
  std::vector<uint32_t> values;
  std::vector<size_t> ends;     // of each check's values
  std::vector<uint64_t> lines;  // of each check

  // The line of the first check whose result differs from its entry in
  // answers (an empty list when none is left); 0 when none differs.
  uint64_t firstDifference(const std::string& answers) const {
    TokenReader reader{std::string_view(answers)};
    std::vector<uint32_t> expected;
    size_t from = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      readEntry(reader, expected);
      const bool same =
          std::equal(expected.begin(), expected.end(), values.begin() + static_cast<long>(from),
                     values.begin() + static_cast<long>(ends[k]));
      if (!same) return lines[k];
      from = ends[k];
    }
    return 0;
  }
};

class CandidateObserver final : public RunObserver {
 public:
  // Checks against answers (when not null), stopping at the first failure
  // when told to; or keeps every check's result in kept.
  CandidateObserver(const std::string* answers, bool stop_at_failure, KeptResults* kept = nullptr)
      : answers_(answers != nullptr ? std::string_view(*answers) : std::string_view()),
        checked_(answers != nullptr),
        stop_at_failure_(stop_at_failure),
        kept_(kept) {}

  bool check(const Command& command, const Command& /*search*/,
             const std::vector<uint32_t>& actual) override {
    if (kept_ != nullptr) {
      kept_->values.insert(kept_->values.end(), actual.begin(), actual.end());
      kept_->ends.push_back(kept_->values.size());
      kept_->lines.push_back(command.line);
      return true;
    }
    if (!checked_) return true;
    const bool passed = compare(answers_, expected_, actual);
    if (!passed && failed_check_line_ == 0) failed_check_line_ = command.line;
    return passed;
  }
  bool stopped() const override { return stop_at_failure_ && failed_check_line_ != 0; }
  uint64_t failedCheckLine() const { return failed_check_line_; }

 private:
  TokenReader answers_;
  std::vector<uint32_t> expected_;
  bool checked_;
  bool stop_at_failure_;
  KeptResults* kept_;
  uint64_t failed_check_line_ = 0;
};

// What a run of the trusted program or server came to, beside its answers.
struct TrustedRun {
  bool timed_out = false;  // at the limits it was given
  double cpu_seconds = 0;
  bool snapshot_gone = false;  // the snapshot to go on from was gone
};

// Runs the trusted program on the case at path under limits, reading its
// standard output and standard error as they come; returns its standard
// output, or null with why in error. A trusted build's -record is given
// the variables --env gives the servers, for its own server.
std::optional<std::string> trustedAnswers(const std::string& program, const std::string& path,
                                          const std::vector<std::string>& env, const Limits& limits,
                                          std::string& error, bool interruptible,
                                          TrustedRun& trusted);

class Shrinker {
 public:
  Shrinker(const Options& options, const std::string& scratch)
      : options_(options),
        scratch_(scratch),
        outputs_(options.jobs + 1),
        job_servers_(std::max<uint64_t>(1, options.jobs)) {}
  Shrinker(const Shrinker&) = delete;
  Shrinker& operator=(const Shrinker&) = delete;

  // Runs candidate; answers when it is checked. The failure found, if any.
  // job: the reduction's job that asks (see warmFor()).
  // With plan, on the job's server from its snapshot (answers are then
  // those of the commands after it).
  Failure run(const CaseCommands& candidate, const std::string* answers, Outcome* outcome_out,
              bool stop_at_failure = true, KeptResults* kept = nullptr, size_t job = 0,
              const PrefixPlan* plan = nullptr) {
    RunSettings settings;
    settings.server = server_;
    settings.limits = limits_;
    settings.sandbox = options_.sandbox;
    settings.env = options_.env;
    const Limits limits = quick_ ? quick_->next() : limits_;
    ListSource source(candidate, plan != nullptr ? plan->from : 0);
    CandidateObserver observer(answers, stop_at_failure, kept);
    Outcome outcome;
    if (WarmServer* server = warmFor(job, false, settings)) {
      outcome = server->run(source, observer, &limits, plan);
    } else {
      settings.limits = limits;
      outcome = runOnServer(settings, source, observer);
    }
    if (quick_) quick_->ran(outcome);
    if (outcome_out != nullptr) *outcome_out = outcome;
    if (outcome.kind == Outcome::Kind::kInterrupted) interrupted_ = outcome.signal;
    Failure f = failureOf(outcome, candidate.size());
    if (outcome.completed() && observer.failedCheckLine() > 0) {
      f.kind = Failure::Kind::kCheck;
      f.position = observer.failedCheckLine() - 1;
    }
    return f;
  }

  // What the trusted answers are made for: the original (whose trusted run
  // sets the candidates' limits), a candidate (a timeout passes it over), or
  // the result (made even as the tool ends by a signal).
  enum class Purpose : uint8_t { kOriginal, kCandidate, kResult };

  // The answers of candidate from the trusted program; null when it failed
  // (or, but for the result, when the tool was interrupted). Safe to call
  // from several threads.
  // With plan, from the trusted server's snapshot (the answers of the
  // commands after it); gone, when that was gone.
  std::optional<std::string> answersOf(const CaseCommands& candidate, Purpose purpose,
                                       size_t job = 0, const PrefixPlan* plan = nullptr,
                                       bool* gone = nullptr) {
    const bool interruptible = purpose != Purpose::kResult;
    TrustedRun run;
    std::string error;
    std::optional<std::string> answers;
    if (!options_.trusted_server.empty()) {
      answers = serverAnswersOf(candidate, interruptible, run, error, job, plan);
      if (run.snapshot_gone) {
        if (gone != nullptr) *gone = true;
        return std::nullopt;
      }
    } else {
      answers = programAnswersOf(candidate, interruptible, run, error);
    }
    if (answers) {
      if (purpose == Purpose::kOriginal) trusted_original_cpu_ = run.cpu_seconds;
      return answers;
    }
    if (purpose == Purpose::kCandidate && run.timed_out) {
      ++trusted_timeouts_;  // too slow for the trusted component: not tried
      return std::nullopt;
    }
    if (!error.empty()) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (trusted_error_.empty()) trusted_error_ = error;
    }
    return std::nullopt;
  }

  std::optional<std::string> programAnswersOf(const CaseCommands& candidate, bool interruptible,
                                              TrustedRun& run, std::string& error) {
    const std::string path = scratch_ + "/candidate-" + std::to_string(++files_) + ".txt";
    std::optional<std::string> answers;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    bool ok = false;
    {
      Output file(fd);
      file << caseText(candidate);
      ok = file.flush();
    }
    ::close(fd);
    if (ok) {
      answers = trustedAnswers(options_.trusted, path, options_.env, trusted_limits_, error,
                               interruptible, run);
    } else {
      error = "cannot write " + path;
    }
    ::unlink(path.c_str());
    return answers;
  }

  bool onHomeThread() const { return std::this_thread::get_id() == home_; }
  static WarmServer& warm(std::unique_ptr<WarmServer>& server, const RunSettings& settings) {
    if (!server) server = std::make_unique<WarmServer>(settings);
    return *server;
  }
  // The server kept warm for job's runs (mine, or the trusted one): job 0's
  // on the thread that made the shrinker, each other job's on the thread the
  // reduction gives it; null for a run of its own (another thread's).
  WarmServer* warmFor(size_t job, bool trusted, const RunSettings& settings) {
    if ((job == 0 && !onHomeThread()) || job >= job_servers_.size()) return nullptr;
    JobServers& servers = job_servers_[job];
    return &warm(trusted ? servers.trusted : servers.mine, settings);
  }

  // The answers of candidate from a run of the trusted server; when not
  // interruptible (the answers of the best case so far, as the tool ends
  // by a signal), on a server of its own that a signal does not stop.
  std::optional<std::string> serverAnswersOf(const CaseCommands& candidate, bool interruptible,
                                             TrustedRun& run, std::string& error, size_t job,
                                             const PrefixPlan* plan = nullptr) {
    RunSettings settings;
    settings.server = options_.trusted_server;
    settings.limits = trusted_limits_;
    settings.sandbox = options_.sandbox;
    settings.env = options_.env;
    settings.uninterruptible = !interruptible;
    Outcome outcome;
    WarmServer* server = interruptible ? warmFor(job, true, settings) : nullptr;
    if (server == nullptr) plan = nullptr;
    std::optional<std::string> answers = answersFrom(
        candidate,
        [&](CommandSource& source, RunObserver& observer) {
          return server != nullptr ? server->run(source, observer, nullptr, plan)
                                   : runOnServer(settings, source, observer);
        },
        outcome, plan != nullptr ? plan->from : 0);
    run.cpu_seconds = outcome.cpu_seconds;
    if (answers) return answers;
    if (outcome.snapshot_gone) {
      run.snapshot_gone = true;
      return std::nullopt;
    }
    if (outcome.kind == Outcome::Kind::kInterrupted) {
      interrupted_ = outcome.signal;
      return std::nullopt;
    }
    run.timed_out =
        outcome.kind == Outcome::Kind::kCpuTimeout || outcome.kind == Outcome::Kind::kWallTimeout;
    error = "the trusted server failed: " + failureText(outcome);
    return std::nullopt;
  }

  // Whether candidate fails as target does; the position of its failure.
  // shared: how many of its first commands are the best case's, from whose
  // snapshots (see useSnapshots()) it may go on.
  std::optional<size_t> failsAs(const CaseCommands& candidate, const Failure& target,
                                size_t job = 0, size_t shared = 0) {
    if (interrupted() != 0 || !trustedError().empty()) return std::nullopt;
    PrefixPlan plan = planFor(candidate, target, job, shared);
    for (;;) {
      bool gone = false;
      std::optional<std::string> answers;
      if (target.kind == Failure::Kind::kCheck) {
        answers = answersOf(candidate, Purpose::kCandidate, job, &plan, &gone);
        if (!answers && !gone) return std::nullopt;
      }
      Outcome outcome;
      const Failure got =
          gone ? Failure()
               : run(candidate, answers ? &*answers : nullptr, &outcome, true, nullptr, job, &plan);
      if ((gone || outcome.snapshot_gone) && plan.from > 0) {
        plan.from = 0;  // from the start, on both servers
        plan.from_key = 0;
        continue;
      }
      if (got.kind == Failure::Kind::kNone || !got.sameAs(target)) return std::nullopt;
      if (plan.from == 0) {
        outputs_.add(candidate, got.position, outcome.output);
      } else {
        ++resumed_;
      }
      return got.position;
    }
  }

  // Candidates go on from snapshots of the job's servers at the prefix they
  // share with the best case so far (when on, and the servers keep them):
  // not for a hang's, whose time is the whole run's, nor under a memory
  // limit, which every copy held would count toward.
  void useSnapshots(bool on) { snapshots_ = on && options_.memory_mib == 0; }
  // Candidates that failed the same way on a run from a snapshot.
  uint64_t resumed() const { return resumed_; }

  // The plan of candidate's runs on job's servers (see planPrefix()).
  PrefixPlan planFor(const CaseCommands& candidate, const Failure& target, size_t job,
                     size_t shared) {
    if (!snapshots_ || quick_ || target.kind == Failure::Kind::kTimeout ||
        target.kind == Failure::Kind::kMemory || job >= job_servers_.size() ||
        (job == 0 && !onHomeThread())) {
      return {};
    }
    const bool checked = target.kind == Failure::Kind::kCheck;
    if (checked && options_.trusted_server.empty()) return {};  // a program has no snapshots
    const JobServers& servers = job_servers_[job];
    std::vector<const WarmServer*> warm;
    if (servers.mine) warm.push_back(servers.mine.get());
    if (checked && servers.trusted) warm.push_back(servers.trusted.get());
    if (warm.size() < (checked ? 2U : 1U)) return {};
    return planPrefix(warm, candidate, shared);
  }

  // While shrinking a timeout, candidates run under quick limits (see
  // QuickLimits); off again, under the full ones.
  void useQuickLimits(bool on) {
    if (on) {
      quick_ = std::make_unique<QuickLimits>(limits_);
    } else {
      quick_.reset();
    }
  }
  bool quick() const { return quick_ != nullptr; }

  // The candidates' limits; the trusted component's are the same when
  // given (--timeout), else twice its own time on the original (at least
  // 1 s): a trusted model slower than the component still answers.
  void setLimits(const Limits& limits, bool given) {
    limits_ = limits;
    if (given && limits.cpu_seconds > 0) {
      trusted_limits_ = limits;
      trusted_limits_.memory_mib = 0;  // the memory limit is the component's
    } else if (trusted_original_cpu_ > 0 || limits.cpu_seconds > 0) {
      trusted_limits_.cpu_seconds = std::max(1.0, 2 * trusted_original_cpu_);
      trusted_limits_.wall_seconds = Limits::wallFor(trusted_limits_.cpu_seconds);
    }
    for (JobServers& servers : job_servers_) servers = {};
  }
  // After a reduction: its jobs' threads have ended, and their servers with
  // them (job 0's, the home thread's, go on).
  void endJobs() {
    for (size_t job = 1; job < job_servers_.size(); ++job) job_servers_[job] = {};
  }
  void setServer(const std::string& server) { server_ = server; }
  int interrupted() const { return interrupted_ != 0 ? interrupted_.load() : Interrupts::signal(); }
  // What the component wrote in the latest runs that failed the same way.
  FailingOutputs& outputs() { return outputs_; }
  std::string trustedError() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return trusted_error_;
  }
  // Candidates passed over: the trusted component ran out of time on them.
  uint64_t trustedTimeouts() const { return trusted_timeouts_; }

 private:
  const Options& options_;
  std::string scratch_;
  FailingOutputs outputs_;
  Limits limits_;
  // The trusted program's: its own case may take long.
  Limits trusted_limits_{600, Limits::wallFor(600), 0};
  std::string server_;
  // Servers kept warm between candidates (a server dies with the thread
  // that started it): the home thread's, and those of the reduction's other
  // jobs, each on its own thread for the whole reduction. Any other thread
  // starts a server for each run.
  struct JobServers {
    std::unique_ptr<WarmServer> mine;
    std::unique_ptr<WarmServer> trusted;
  };
  std::thread::id home_ = std::this_thread::get_id();
  DescendantScope scope_;
  std::vector<JobServers> job_servers_;  // [0]: the home thread's
  std::unique_ptr<QuickLimits> quick_;
  std::atomic<uint64_t> files_{0};
  std::atomic<int> interrupted_{0};
  mutable std::mutex mutex_;
  std::string trusted_error_;
  double trusted_original_cpu_ = 0;
  std::atomic<uint64_t> trusted_timeouts_{0};
  bool snapshots_ = false;
  std::atomic<uint64_t> resumed_{0};
};

}  // namespace shrink_parts
}  // namespace ordtest
