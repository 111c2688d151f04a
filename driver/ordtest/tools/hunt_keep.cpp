// ordtest-hunt's keeping of what it found: the shrink of the stream up to
// it, and the case kept, with the trusted answers, once it fails again.
#include "ordtest/tools/hunt_parts.h"

namespace ordtest {
namespace hunt_parts {

// Whether commands fail again as target did, on a lockstep run of their
// own under the hunt's limits.
bool Hunter::failsAgain(const CaseCommands& commands, const Failure& target) {
  const LockstepResult got = lockstep_.run(commands, LockstepOptions{});
  const bool same =
      target.kind == Failure::Kind::kCheck
          ? got.kind == LockstepResult::Kind::kDiverged
          : got.kind == LockstepResult::Kind::kMineFailed && got.failure.sameAs(target);
  if (same) outputs_.add(commands, got.position, got.mine_outcome.output);
  return same;
}

// The prefix up to what failed, reduced to what still fails the same way.
CaseCommands Hunter::shrunk(const CaseCommands& commands, const LockstepResult& result) {
  const size_t at = std::min(result.position, commands.size() - 1);
  const CaseCommands prefix(commands.begin(), commands.begin() + static_cast<long>(at) + 1);
  outputs_.add(prefix, at, result.mine_outcome.output);
  const Failure target = result.failure;
  // A hang's candidates end at a quick limit (see QuickLimits); the result
  // is confirmed at the full one.
  std::unique_ptr<QuickLimits> quick;
  if (target.kind == Failure::Kind::kTimeout) {
    quick = std::make_unique<QuickLimits>(options_.run.limits());
  }
  // With --jobs, each job beside the hunt's own (job 0) has servers of its
  // own, started on its thread and kept warm for the whole shrink.
  std::vector<std::unique_ptr<Lockstep>> jobs_servers(options_.jobs);
  std::atomic<int> interrupted{signal_};
  // Candidates go on from snapshots of the servers at the prefix they share
  // with the best case so far, but for a hang's (whose time is the whole
  // run's) and a failure under a memory limit (which every copy held would
  // count toward).
  const bool snapshots = target.kind != Failure::Kind::kTimeout &&
                         target.kind != Failure::Kind::kMemory &&
                         options_.run.limits().memory_mib == 0;
  const auto fails = [&](const CaseCommands& candidate, size_t job,
                         size_t shared) -> std::optional<size_t> {
    if (interrupted.load() != 0) return std::nullopt;
    LockstepOptions lockstep;
    lockstep.stop_at_divergence = candidate.size() >= kStopAtDivergenceFrom;
    lockstep.snapshots = snapshots;
    lockstep.shared = shared;
    const Limits limits = quick ? quick->next() : Limits();
    if (quick) lockstep.mine_limits = &limits;
    std::unique_ptr<Lockstep>& own = jobs_servers[job];
    if (job > 0 && !own) own = std::make_unique<Lockstep>(trusted_, mine_);
    const LockstepResult got = (job == 0 ? lockstep_ : *own).run(candidate, lockstep);
    if (quick) quick->ran(got.mine_outcome);
    if (got.kind == LockstepResult::Kind::kInterrupted) {
      interrupted = Interrupts::signal();
      return std::nullopt;
    }
    const bool same =
        target.kind == Failure::Kind::kCheck
            ? got.kind == LockstepResult::Kind::kDiverged
            : got.kind == LockstepResult::Kind::kMineFailed && got.failure.sameAs(target);
    if (!same) return std::nullopt;
    if (got.from == 0) outputs_.add(candidate, got.position, got.mine_outcome.output);
    return got.position;
  };
  ReduceProgress progress;
  const double from = monotonicSeconds();
  double shown = 0;
  const auto on_step = [&](const CaseCommands& best) {
    if (!terminal_ || monotonicSeconds() - shown < 0.1) return;
    shown = monotonicSeconds();
    err_ << "\rshrinking: " << groupedNumber(callsIn(best)) << " commands left, "
         << progress.candidates << " candidates, " << progress.pass << ", "
         << secondsText(shown - from) << " s   ";
    err_.flush();
    progress_shown_ = true;
  };
  const auto stop = [&] {
    if (monotonicSeconds() - from >= options_.shrink_time) shrink_stopped_ = true;
    return shrink_stopped_ || interrupted.load() != 0 || Interrupts::signal() != 0;
  };
  const size_t jobs = options_.jobs;
  CaseCommands small = reduce(prefix, at, fails, stop, progress, on_step, jobs);
  // The jobs' threads have ended, and their servers with them.
  for (std::unique_ptr<Lockstep>& servers : jobs_servers) servers.reset();
  if (quick) {
    quick.reset();
    if (!stop() && !fails(small, 0, 0).has_value() && !stop()) {
      small = reduce(prefix, at, fails, stop, progress, on_step, jobs);
      for (std::unique_ptr<Lockstep>& servers : jobs_servers) servers.reset();
    }
  }
  signal_ = interrupted.load();
  if (signal_ == 0) signal_ = Interrupts::signal();
  clearProgress();
  return small;
}

// Keeps commands in the folder as name.txt, or the next free name, with the
// trusted answers beside it.
bool Hunter::keep(const std::string& name, const CaseCommands& commands, std::string& path) {
  Outcome outcome;
  const std::optional<std::string> answers = lockstep_.trustedAnswers(commands, outcome);
  if (!answers) {
    trouble("the trusted component failed on the shrunk case: " + failureText(outcome));
    return false;
  }
  const std::string text = caseText(commands);
  for (int n = 1; n < 1000; ++n) {
    path = options_.keep + "/" + name +
           (n == 1 ? std::string() : std::to_string(n).insert(0, 1, '-')) + ".txt";
    TemporaryFile cases(path);
    TemporaryFile entries(path + ".ans");
    if (cases.fd() < 0 || entries.fd() < 0) {
      trouble("cannot write beside " + path + ": " + std::strerror(errno));
      return false;
    }
    bool written = false;
    {
      Output case_out(cases.fd());
      Output answers_out(entries.fd());
      case_out << text;
      answers_out << *answers;
      written = case_out.flush() && answers_out.flush();
    }
    if (!written) {
      trouble("cannot write " + path);
      return false;
    }
    struct stat taken {};
    if (::lstat((path + ".ans").c_str(), &taken) == 0) continue;  // an answer file alone
    if (!cases.keepAs(path, false, 0644)) {
      if (errno == EEXIST) continue;
      trouble("cannot write " + path + ": " + std::strerror(errno));
      return false;
    }
    if (!entries.keepAs(path + ".ans", false, 0644)) {
      const int error = errno;
      ::unlink(path.c_str());
      if (error == EEXIST) continue;
      trouble("cannot write " + path + ".ans: " + std::strerror(error));
      return false;
    }
    return true;
  }
  trouble("no free name for " + options_.keep + "/" + name + ".txt");
  return false;
}

}  // namespace hunt_parts
}  // namespace ordtest
