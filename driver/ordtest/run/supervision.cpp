#include "ordtest/run/supervision.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "ordtest/core/signals.h"
#include "ordtest/process/proc.h"

namespace ordtest {

namespace {

constexpr double kLimitLookSeconds = 0.01;  // how often the CPU clock is read
constexpr double kTreeLookSeconds = 0.1;    // how often the descendants' CPU is read

}  // namespace

void RunMeter::begin(bool kept, double tree_after) {
  start_ = monotonicSeconds();
  output_start_ = settings_.output != nullptr ? settings_.output->writeSeconds() : 0;
  if (kept && server_.running()) {
    // The server's own threads: its component's child is new in each run.
    queued_base_ = schedulingOf("/proc", server_.pid(), 0).queued_seconds;
    server_cpu_base_ = server_.cpuSeconds();
    tree_cpu_start_ = tree_after >= 0 ? tree_after : server_.treeCpuSeconds();
  }
}

bool RunMeter::findChild() {
  // The child the server made for the component: the one child of its main
  // thread (or of the holder of the snapshot the run goes on from) that is
  // not the last run's, whose end may come after this run began.
  const pid_t parent = parent_ != 0 ? parent_ : server_.pid();
  for (const pid_t child : childrenOfThread("/proc", parent, parent)) {
    if (child == not_component_ || ::clock_getcpuclockid(child, &component_clock_) != 0) continue;
    component_pid_ = child;
    has_component_clock_ = true;
    awaiting_child_ = false;
    break;
  }
  return has_component_clock_;
}

void RunMeter::callsBegin(bool forking) {
  if (forking && !has_component_clock_) findChild();
  calls_cpu_start_ = componentSeconds();
  tree_cpu_start_ = server_.treeCpuSeconds();
}

double RunMeter::ownSeconds() const {
  const double waited =
      (settings_.output != nullptr ? settings_.output->writeSeconds() - output_start_ : 0) +
      (observer_ != nullptr ? observer_->waitedSeconds() : 0);
  return monotonicSeconds() - start_ - waited;
}

double RunMeter::chargedSeconds() const { return ownSeconds() - queued_; }

double RunMeter::componentSeconds() const {
  if (has_component_clock_) {
    // A child that has ended has no clock: what it read last stands.
    timespec t{};
    if (::clock_gettime(component_clock_, &t) == 0) last_component_seconds_ = secondsOf(t);
    return last_component_seconds_;
  }
  // While the server forks the component's child, nothing; until the
  // child is found otherwise (and for a server that does not fork), the
  // server's own.
  return awaiting_child_ ? 0 : serverSeconds();
}

std::optional<Outcome::Kind> RunMeter::passed(Stage stage) {
  const Limits& limits = settings_.limits;
  if (limits.wall_seconds > 0 && chargedSeconds() >= limits.wall_seconds) {
    readScheduling();  // what waited for a CPU does not count
    if (chargedSeconds() >= limits.wall_seconds) return Outcome::Kind::kWallTimeout;
  }
  // ... up to the ceiling, however busy the machine.
  if (limits.wall_seconds > 0 && ownSeconds() >= limits.wallCeiling()) {
    readScheduling();
    at_ceiling_ = true;
    return Outcome::Kind::kWallTimeout;
  }
  if (limits.cpu_seconds <= 0 || monotonicSeconds() < next_limit_look_) return std::nullopt;
  next_limit_look_ = monotonicSeconds() + kLimitLookSeconds;
  lookForChild();
  if (!awaiting_child_ && componentSeconds() >= limits.cpu_seconds) {
    return Outcome::Kind::kCpuTimeout;
  }
  // What the component's descendants use counts too, read less often; not
  // while the server forks the component's child (the fork's cost is the
  // server's: the child's own clock has the constructor's).
  if (stage == Stage::kStarting || (forked_ && stage == Stage::kConstructor) ||
      monotonicSeconds() < next_tree_look_) {
    return std::nullopt;
  }
  next_tree_look_ = monotonicSeconds() + kTreeLookSeconds;
  if (server_.treeCpuSeconds() - tree_cpu_start_ >= limits.cpu_seconds) {
    return Outcome::Kind::kCpuTimeout;
  }
  return std::nullopt;
}

void RunMeter::explainTimeout(Outcome& outcome) {
  readScheduling();
  if (!scheduling_read_) return;
  outcome.cpu_wait_seconds = queued_;
  outcome.at_ceiling = at_ceiling_;
  if (outcome.kind == Outcome::Kind::kWallTimeout) outcome.blocked = running_threads_ == 0;
}

void RunMeter::readScheduling() {
  if (!server_.running()) return;
  const Scheduling now = schedulingOf("/proc", server_.pid());
  if (now.threads == 0) return;
  // The threads' waits add up, and a moment that several of them waited is
  // counted once for each: what is deducted is never more than the real
  // time in which none of them ran.
  const double ran = std::max(componentSeconds(), treeSeconds());
  queued_ = std::min(std::max(queued_, now.queued_seconds - queued_base_),
                     std::max(0.0, ownSeconds() - ran));
  running_threads_ = now.running;
  scheduling_read_ = true;
}

Blame blameOf(const protocol::SharedPage& page, bool writes_blame, uint64_t confirmed,
              uint64_t sent, std::optional<uint64_t> exception) {
  const bool believed = writes_blame && page.began_check == ~page.began &&
                        page.finished_check == ~page.finished && page.finished >= confirmed &&
                        page.began <= sent &&
                        (page.began == page.finished || page.began == page.finished + 1);
  if (exception && *exception > confirmed && *exception <= sent) {
    return {Stage::kCall, *exception, 0};
  }
  if (believed && page.began == page.finished + 1) return {Stage::kCall, page.began, 0};
  if (believed) return {Stage::kBetween, page.finished, 0};
  if (confirmed == sent) return {Stage::kBetween, sent, 0};  // after the last
  return {Stage::kCall, confirmed + 1, sent > confirmed + 1 ? sent : 0};
}

Outcome::Kind endedBy(int status, bool exception, bool clean, const Limits& limits,
                      Outcome& outcome) {
  using Kind = Outcome::Kind;
  if (exception) {
    outcome.kind = Kind::kException;
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU && limits.cpu_seconds > 0) {
    outcome.kind = Kind::kCpuTimeout;  // the backstop
  } else if (WIFSIGNALED(status)) {
    outcome.kind = Kind::kSignalled;
    outcome.signal = WTERMSIG(status);
    outcome.stack_overflow = outcome.stack_overflow && outcome.signal == SIGSEGV;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == protocol::kPipeLostStatus) {
    outcome.kind = Kind::kProtocol;
    outcome.error =
        "protocol: the server lost its pipes to the tool (descriptor 3 or 4 closed or replaced)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && clean) {
    outcome.kind = Kind::kCompleted;
  } else {
    outcome.kind = Kind::kExited;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  return outcome.kind;
}

}  // namespace ordtest
