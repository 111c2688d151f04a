// The supervision of a run on a server: what the run is charged against its
// limits, where a failure lies, and what the server's end makes of the run.
//
// A RunMeter charges the run its real time less what the tool's own output
// kept it waiting, what the observer waited on something else, and what the
// server's processes waited for a CPU (a busy machine's time, read from
// /proc only when the real-time limit looks passed; never more than the
// time in which none of them ran), and ends it at a ceiling of four times its
// real-time limit and a second, however busy the machine. It charges CPU time on
// the component's own CPU clock once the server's child that holds the
// component is found, on the server's before that (both from the run's
// start: a server kept warm has used CPU time for earlier runs), and, read
// less often, on the server and all beneath it from the first call on.
//
// blameOf() and endedBy() decide from what the run saw, and nothing else:
// they are tested alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "ordtest/process/subprocess.h"
#include "ordtest/run/outcome.h"
#include "ordtest/run/run_settings.h"
#include "ordtest/server/protocol.h"

namespace ordtest {

class RunMeter {
 public:
  // The limits and the waits not charged are the settings'; observer may
  // be null.
  RunMeter(const RunSettings& settings, const RunObserver* observer, const Subprocess& server)
      : settings_(settings), observer_(observer), server_(server) {}

  // The run begins; on a server kept from an earlier run, what it used
  // before is not this run's. tree_after: the CPU time of the server and
  // all beneath it as the earlier run ended, when it was read then; it
  // is not read again.
  void begin(bool kept, double tree_after = -1);
  // START asks the server to fork the component's child: until the child
  // is found, no CPU time is charged (what the server's fork costs is not
  // the component's), and then the child's own.
  void forkBegins() {
    awaiting_child_ = true;
    forked_ = true;
  }
  // The calls begin; with forking, the component runs in the server's one
  // child, whose CPU clock is read from now on. The kernel may list the
  // child among the server's children only a moment after it answered: until
  // it does, it is looked for again at every look at the limits and as the
  // run ends, and nothing is charged in between but what the server and
  // all beneath it used.
  void callsBegin(bool forking);
  // The child looked for once more, when it was not found yet.
  void lookForChild() {
    if (awaiting_child_) findChild();
  }
  // The component's process is the child of parent (a snapshot's holder),
  // not of the server.
  void componentUnder(pid_t parent) { parent_ = parent; }
  // The last run's component, which this run's is not (it may not have
  // ended yet).
  void notComponent(pid_t pid) { not_component_ = pid; }
  // The component's process, once found (else 0).
  pid_t componentPid() const { return has_component_clock_ ? component_pid_ : 0; }

  double startedAt() const { return start_; }
  // The real time of the run less the tool's own waits (its output, the
  // observer's).
  double ownSeconds() const;

  // The real time charged so far.
  double chargedSeconds() const;
  // The real time left before the limit; a day without a limit.
  double wallLeft() const {
    return settings_.limits.wall_seconds > 0 ? settings_.limits.wall_seconds - chargedSeconds()
                                             : 86400;
  }
  // The component's CPU time in this run, as charged (a forked child's
  // clock, read now, or as it read last once the child has ended).
  double componentSeconds() const;
  // ... since the calls began.
  double callsSeconds() const { return componentSeconds() - calls_cpu_start_; }
  // Whether the component's own clock is read (else the server's).
  bool hasComponentClock() const { return has_component_clock_; }
  // The CPU time of the server and everything beneath it since the calls
  // began (once it ended, in a sandbox, of every process the sandbox had).
  double treeSeconds() const { return server_.treeCpuSeconds() - tree_cpu_start_; }
  // Where treeSeconds() counts from: the CPU time of the server and all
  // beneath it then.
  double treeStart() const { return tree_cpu_start_; }
  // The server's own CPU time in this run.
  double serverSeconds() const { return server_.cpuSeconds() - server_cpu_base_; }

  // The limit the run has passed, if any (kWallTimeout or kCpuTimeout), in
  // stage. The CPU clocks are read at most every 10 ms, the whole tree's
  // every 100 ms and not while the server starts.
  std::optional<Outcome::Kind> passed(Stage stage);
  // At a timeout: how long the server's processes waited for a CPU and,
  // at the real-time limit, whether none of them was running.
  void explainTimeout(Outcome& outcome);

 private:
  void readScheduling();
  // Looks for the server's child that holds the component; whether found.
  bool findChild();

  const RunSettings& settings_;
  const RunObserver* observer_;
  const Subprocess& server_;
  double start_ = 0;
  double output_start_ = 0;
  clockid_t component_clock_{};
  pid_t component_pid_ = 0;
  pid_t parent_ = 0;  // the component's parent, when not the server
  pid_t not_component_ = 0;
  bool has_component_clock_ = false;
  mutable double last_component_seconds_ = 0;  // the child's clock, as read last
  double server_cpu_base_ = 0;                 // a kept server's CPU time before this run
  double calls_cpu_start_ = 0;                 // componentSeconds() as the calls began
  double tree_cpu_start_ = 0;  // the CPU of the server and all beneath it, then (before
                               // that, as the run began)
  double next_limit_look_ = 0;
  double next_tree_look_ = 0;
  // The time the server's processes waited for a CPU in this run.
  double queued_base_ = 0;  // what a server kept from the last run had waited before
  double queued_ = 0;
  int running_threads_ = 0;  // at the last reading, the threads in state R
  bool scheduling_read_ = false;
  bool at_ceiling_ = false;      // the run passed its ceiling
  bool awaiting_child_ = false;  // forkBegins(), and the child not found yet
  bool forked_ = false;          // forkBegins()
};

// Where a failure lies: a call (stage kCall) or the time between calls
// (kBetween), at command first (a sequence number), or at any of the
// commands first to last when no one can be told.
struct Blame {
  Stage stage = Stage::kBetween;
  uint64_t first = 0;
  uint64_t last = 0;  // 0: first alone
};

// Where a failure between the constructor and the destructor lies, with
// confirmed <= sent the commands the server confirmed and sent so far: the
// command of the exception (when one came and it lies within those in
// flight), else the one the server's blame page names (believed only when
// the server says it writes one, its check words hold, and what it names
// lies within those in flight), else the range in flight.
Blame blameOf(const protocol::SharedPage& page, bool writes_blame, uint64_t confirmed,
              uint64_t sent, std::optional<uint64_t> exception);

// What the server's end makes of the run, from its wait status: kCompleted
// when it exited with 0 and the run was clean (BYE sent, DESTROYED came,
// no reply half read); else the failure, with its signal, exit code or
// error, in outcome (exception: an EXCEPTION came first). Returns
// outcome.kind.
Outcome::Kind endedBy(int status, bool exception, bool clean, const Limits& limits,
                      Outcome& outcome);

}  // namespace ordtest
