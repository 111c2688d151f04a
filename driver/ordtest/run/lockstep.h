// Two components in lockstep: the same commands go to a trusted component's
// server and to the user's ("mine"), and after every search the two results
// are compared as ordered lists. No answer file is involved: the trusted
// component's results are the answers.
//
// The two servers run at once, each driven from a thread of its own; the
// trusted side hands its results over as they come, and mine's side waits
// for the one it needs (the wait does not count against mine's limits).
// What ended the run is the first thing that went wrong in the order of
// the commands: a divergence, mine failing, or the trusted component
// failing (which wins a tie: a bug in the reference is not the user's).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/core/case_command.h"
#include "ordtest/core/output.h"
#include "ordtest/run/outcome.h"
#include "ordtest/run/server_run.h"

namespace ordtest {

struct LockstepResult {
  enum class Kind : uint8_t {
    kSame,           // every search agreed, and both runs completed
    kDiverged,       // a search's results differ
    kMineFailed,     // mine crashed, threw, exited, ran out of time or memory
    kTrustedFailed,  // the trusted component did
    kInterrupted,    // the tool was sent a signal
    kStopped,        // stop was set before the end
  };
  Kind kind = Kind::kSame;
  // The diverging search's or the failing command's place in the list,
  // from 0 (a failure outside the calls: the last command compared).
  size_t position = 0;
  std::vector<uint32_t> trusted;  // kDiverged: the two results
  std::vector<uint32_t> mine;
  Outcome mine_outcome;
  Outcome trusted_outcome;
  Failure failure;        // mine's (kCheck for a divergence), for "the same way"
  uint64_t compared = 0;  // commands both carried out before the end
  size_t from = 0;        // the snapshot both went on from (0: the start)
};

struct LockstepOptions {
  bool stop_at_divergence = true;  // else the runs go on to the end
  // When set (from any thread), ends both runs at their next search.
  const std::atomic<bool>* stop = nullptr;
  // Told, on mine's thread, of every search compared (its place, from 0).
  std::function<void(size_t)> on_compared;
  // Mine's limits for this run, when not its settings' (a shrink's quick
  // limits).
  const Limits* mine_limits = nullptr;
  // With snapshots: how many of the first commands are those of a case run
  // before (a shrink's best so far). Both servers then go on from the
  // latest snapshot they both hold within those, and take one at their end
  // when that saves at least kSnapshotGain commands.
  bool snapshots = false;
  size_t shared = 0;
};

// The two servers, each kept warm (see WarmServer) and each driven from a
// thread that lives as long as the Lockstep: a server dies with the thread
// that started it.
class Lockstep {
 public:
  Lockstep(const RunSettings& trusted, const RunSettings& mine);
  Lockstep(const Lockstep&) = delete;
  Lockstep& operator=(const Lockstep&) = delete;
  ~Lockstep();

  // Runs commands (checks in them are skipped) on both servers in lockstep.
  LockstepResult run(const CaseCommands& commands, const LockstepOptions& options = {});

  // The answer file of commands from a run of the trusted server: for each
  // check, the result of the latest search (as ordtest-record writes it).
  // Null when the run did not complete, with its outcome in outcome.
  std::optional<std::string> trustedAnswers(const CaseCommands& commands, Outcome& outcome);

 private:
  // Runs job on the trusted side's thread; wait() waits for it to end.
  void post(std::function<void()> job);
  void wait();
  void work();

  WarmServer trusted_;
  WarmServer mine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread worker_;
};

// Writes an answer entry for every check (as ordtest-record does).
class AnswerRecorder final : public RunObserver {
 public:
  explicit AnswerRecorder(Output& answers) : answers_(answers) {}
  bool check(const Command& command, const Command& search,
             const std::vector<uint32_t>& result) override;
  // Ends the run once the answers cannot be written.
  bool stopped() const override { return answers_.failed(); }

 private:
  Output& answers_;
  uint64_t checks_ = 0;
};

// The answer file of commands (an entry for each check, as ordtest-record
// writes it) from run, a run on some server; null when the run did not
// complete, with its outcome in outcome. With from, of the commands from
// there on (run then goes on from a snapshot there).
std::optional<std::string> answersFrom(
    const CaseCommands& commands, const std::function<Outcome(CommandSource&, RunObserver&)>& run,
    Outcome& outcome, size_t from = 0);

// commands with a CheckCorrectness after every search (and no others).
CaseCommands withChecks(const CaseCommands& commands);

}  // namespace ordtest
