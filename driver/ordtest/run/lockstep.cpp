/*
 * Runs one command list on two servers at once and decides which problem came first. A worker
 * thread drives the trusted server while the caller's thread drives mine; both read the same
 * rewritten list, and the trusted results cross a bounded queue to be compared search by search,
 * matched by line. The caller waits for the worker before it reads either outcome, then ranks
 * divergence and failures by their place in the list. The rest produces answer text from a single
 * run and rebuilds a list with a check behind every search.
 */
#include "ordtest/run/lockstep.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "ordtest/core/output.h"
#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"

namespace ordtest {

namespace {

// The commands of a list, but its checks, with a check after every search;
// each command's line is its place in the list, from 1 (a check's, its
// search's).
class LockstepSource final : public CommandSource {
 public:
  explicit LockstepSource(const CaseCommands& commands, size_t from = 0) : list_(commands, from) {}
  bool next(Command& command) override {
    // The check owed for the previous search goes out before the list is read again, so a search
    // that ends the list still gets its check.
    if (check_due_) {
      check_due_ = false;
      command = {Keyword::kCheckCorrectness, 0, 0, search_line_, search_line_};
      return true;
    }
    do {
      if (!list_.next(command)) return false;
    } while (command.keyword == Keyword::kCheckCorrectness);
    check_due_ = isSearch(command.keyword);
    search_line_ = command.line;
    return true;
  }

 private:
  ListSource list_;
  bool check_due_ = false;
  uint64_t search_line_ = 0;
};

// The trusted side's results on their way to mine's.
class Exchange {
 public:
  static constexpr size_t kMostWaiting = size_t{1} << 16;

  explicit Exchange(const std::atomic<bool>* stop) : outside_stop_(stop) {}

  bool stopped() const {
    // Relaxed order is enough because the flags only say when to end; the results themselves pass
    // under the mutex.
    return stop_.load(std::memory_order_relaxed) ||
           (outside_stop_ != nullptr && outside_stop_->load(std::memory_order_relaxed));
  }
  void stop() {
    // The flag is set under the mutex so that a waiter cannot test its condition, miss the change
    // and then sleep through the notification.
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

  // The trusted side: a search's result; waits while too many are waiting.
  void put(uint64_t line, const std::vector<uint32_t>& result, double& waited) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounds the memory used when the trusted side runs ahead. Once stopped, the result is queued
    // even if the queue is full, so this never blocks a run that is ending.
    if (results_.size() >= kMostWaiting) {
      const double from = monotonicSeconds();
      changed_.wait(lock, [&] { return results_.size() < kMostWaiting || stopped(); });
      waited += monotonicSeconds() - from;
    }
    std::vector<uint32_t> values;
    // Reuses a buffer that take() handed back, so a steady run need not allocate for each result.
    if (!spare_.empty()) {
      values.swap(spare_.back());
      spare_.pop_back();
    }
    values.assign(result.begin(), result.end());
    results_.emplace_back(line, std::move(values));
    // Notifies only when the taker sleeps, which spares a wake-up per search when results are
    // already waiting.
    if (taker_waits_) changed_.notify_all();
  }
  void trustedEnded() {
    const std::lock_guard<std::mutex> lock(mutex_);
    trusted_ended_ = true;
    changed_.notify_all();
  }

  // Mine's side: the trusted result of the search at line into result;
  // false when there is none to come.
  bool take(uint64_t line, std::vector<uint32_t>& result, double& waited) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (results_.empty() && !trusted_ended_ && !stopped()) {
      const double from = monotonicSeconds();
      taker_waits_ = true;
      changed_.wait(lock, [&] { return !results_.empty() || trusted_ended_ || stopped(); });
      taker_waits_ = false;
      waited += monotonicSeconds() - from;
    }
    // Results queued before the trusted run ended or a stop are still handed out; only an empty
    // queue, or a front entry for another line, means there is none.
    if (results_.empty() || results_.front().first != line) return false;
    // The swap leaves the caller's old buffer in the queue entry, from where it goes to the
    // spares, at most 64 of them.
    result.swap(results_.front().second);
    if (spare_.size() < 64) spare_.push_back(std::move(results_.front().second));
    results_.pop_front();
    // The one producer sleeps only when the queue is full, so the step from 65536 to 65535 entries
    // is the only one that has to wake it.
    if (results_.size() + 1 == kMostWaiting) changed_.notify_all();
    return true;
  }

 private:
  const std::atomic<bool>* outside_stop_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, std::vector<uint32_t>>> results_;
  std::vector<std::vector<uint32_t>> spare_;
  bool trusted_ended_ = false;
  bool taker_waits_ = false;
};

// Passes each result on under its check's line. It has nothing to compare, so check() always
// returns true; time blocked on a full queue is added up for waitedSeconds().
class TrustedSide final : public RunObserver {
 public:
  explicit TrustedSide(Exchange& exchange) : exchange_(exchange) {}
  bool check(const Command& check, const Command& /*search*/,
             const std::vector<uint32_t>& result) override {
    exchange_.put(check.line, result, waited_);
    return true;
  }
  bool stopped() const override { return exchange_.stopped(); }
  double waitedSeconds() const override { return waited_; }

 private:
  Exchange& exchange_;
  double waited_ = 0;
};

// Compares each of mine's results with the trusted one for the same line, as whole ordered lists.
// Its findings are read after the run, when the exchange it refers to is already gone.
class MineSide final : public RunObserver {
 public:
  MineSide(Exchange& exchange, const LockstepOptions& options)
      : exchange_(exchange), options_(options) {}
  bool check(const Command& check, const Command& /*search*/,
             const std::vector<uint32_t>& result) override {
    if (!exchange_.take(check.line, trusted_, waited_)) {
      short_ = true;  // the trusted run ended before this search
      exchange_.stop();
      return true;
    }
    compared_ = check.line;
    if (options_.on_compared) options_.on_compared(check.line - 1);
    if (trusted_ == result) return true;
    // Only the first divergence is recorded; when the runs go on, later ones still return false
    // but leave these copies alone.
    if (diverged_at_ == 0) {
      diverged_at_ = check.line;
      trusted_at_divergence_ = trusted_;
      mine_at_divergence_ = result;
      if (options_.stop_at_divergence) exchange_.stop();
    }
    return false;
  }
  bool stopped() const override { return exchange_.stopped(); }
  double waitedSeconds() const override { return waited_; }

  Exchange& exchange_;
  const LockstepOptions& options_;
  std::vector<uint32_t> trusted_;
  double waited_ = 0;
  bool short_ = false;
  uint64_t compared_ = 0;     // the line of the last search compared
  // Lines start at 1, so 0 stands for no divergence.
  uint64_t diverged_at_ = 0;  // the line of the first search that differed
  std::vector<uint32_t> trusted_at_divergence_;
  std::vector<uint32_t> mine_at_divergence_;
};

// Where a run failed, in the list; the largest size_t when it did not.
size_t failedAt(const Outcome& outcome, size_t commands) {
  // The largest value places "did not fail" after every command, so the positions can be compared
  // without a special case.
  if (outcome.completed()) return std::numeric_limits<size_t>::max();
  return failureOf(outcome, commands).position;
}

}  // namespace

// The worker starts in the initializer list and uses the mutex, condition and flags at once, so
// worker_ must stay the last member declared.
Lockstep::Lockstep(const RunSettings& trusted, const RunSettings& mine)
    : trusted_(trusted), mine_(mine), worker_([this] { work(); }) {}

Lockstep::~Lockstep() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    changed_.notify_all();
  }
  // Joined here, before the members the worker uses are destroyed.
  worker_.join();
}

// There is one job slot, so each post() needs its wait() before the next. busy_ is set here, not
// by the worker, so that a wait() right after cannot return before the job has started.
void Lockstep::post(std::function<void()> job) {
  const std::lock_guard<std::mutex> lock(mutex_);
  job_ = std::move(job);
  busy_ = true;
  changed_.notify_all();
}

void Lockstep::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
}

void Lockstep::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || job_; });
    if (quit_) return;
    const std::function<void()> job = std::move(job_);
    // A moved-from function may still test as set; clearing it keeps the loop from taking the same
    // job twice.
    job_ = nullptr;
    // The job runs without the lock, since it can last a whole run.
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

LockstepResult Lockstep::run(const CaseCommands& commands, const LockstepOptions& options) {
  PrefixPlan plan;
  if (options.snapshots) plan = planPrefix({&trusted_, &mine_}, commands, options.shared);
  LockstepResult result;
  std::optional<MineSide> side;
  for (;;) {
    // Each attempt gets a new exchange, as its stop and ended flags are never reset.
    Exchange exchange(options.stop);
    // The job refers to locals of this function, so wait() below must return before any of them
    // goes away or is read.
    post([&] {
      LockstepSource source(commands, plan.from);
      TrustedSide trusted_side(exchange);
      result.trusted_outcome = trusted_.run(source, trusted_side, nullptr, &plan);
      // Wakes mine's side if it waits for a result that will not come.
      exchange.trustedEnded();
    });
    LockstepSource source(commands, plan.from);
    side.emplace(exchange, options);
    result.mine_outcome = mine_.run(source, *side, options.mine_limits, &plan);
    // Mine takes no more results, so a trusted side blocked on a full queue has to be released or
    // wait() would hang.
    exchange.stop();
    wait();
    // Repeats at most once: the second attempt has from at 0, which always leaves the loop.
    if (plan.from == 0 ||
        !(result.mine_outcome.snapshot_gone || result.trusted_outcome.snapshot_gone)) {
      break;
    }
    plan.from = 0;  // a snapshot was gone: both from the start
    plan.from_key = 0;
  }
  result.from = plan.from;
  MineSide& mine_side = *side;

  const Outcome& m = result.mine_outcome;
  const Outcome& t = result.trusted_outcome;
  const size_t n = commands.size();
  const size_t diverged =
      mine_side.diverged_at_ > 0 ? mine_side.diverged_at_ - 1 : std::numeric_limits<size_t>::max();
  const size_t mine_failed = failedAt(m, n);
  const size_t trusted_failed = failedAt(t, n);
  using Kind = LockstepResult::Kind;
  if (m.kind == Outcome::Kind::kInterrupted || t.kind == Outcome::Kind::kInterrupted) {
    result.kind = Kind::kInterrupted;
  } else if (!t.completed() && trusted_failed <= std::min(diverged, mine_failed)) {
    result.kind = Kind::kTrustedFailed;
    // The divergence must come strictly before mine's failure; at the same place, the failure is
    // reported.
    result.position = trusted_failed;
  } else if (mine_side.diverged_at_ > 0 && diverged < mine_failed) {
    result.kind = Kind::kDiverged;
    result.position = diverged;
    result.trusted = std::move(mine_side.trusted_at_divergence_);
    result.mine = std::move(mine_side.mine_at_divergence_);
    result.failure.kind = Failure::Kind::kCheck;
    result.failure.position = diverged;
  } else if (!m.completed()) {
    result.kind = Kind::kMineFailed;
    result.position = mine_failed;
    result.failure = failureOf(m, n);
  } else if (mine_side.short_ || (options.stop != nullptr && options.stop->load())) {
    // Stopped from outside (the trusted run too, with no failure of its own).
    result.kind = Kind::kStopped;
  }
  result.compared = result.kind == Kind::kSame      ? n
                    : result.kind == Kind::kStopped ? mine_side.compared_
                                                    : result.position;
  return result;
}

std::optional<std::string> Lockstep::trustedAnswers(const CaseCommands& commands,
                                                    Outcome& outcome) {
  std::optional<std::string> answers;
  // Runs on the worker, the thread that drives the trusted server in run() too; wait() makes both
  // answers and outcome ready to read.
  post([&] {
    answers = answersFrom(
        commands,
        [&](CommandSource& source, RunObserver& observer) {
          return trusted_.run(source, observer);
        },
        outcome);
  });
  wait();
  return answers;
}

std::optional<std::string> answersFrom(
    const CaseCommands& commands, const std::function<Outcome(CommandSource&, RunObserver&)>& run,
    Outcome& outcome, size_t from) {
  std::ostringstream text;
  {
    Output answers(text);
    AnswerRecorder recorder(answers);
    ListSource source(commands, from);
    outcome = run(source, recorder);
    // Pushes what is still buffered into the stream before its text is read below.
    answers.flush();
  }
  // The partial text of a run that did not complete is dropped; the caller learns why from
  // outcome.
  if (!outcome.completed()) return std::nullopt;
  return text.str();
}

bool AnswerRecorder::check(const Command& command, const Command& /*search*/,
                           const std::vector<uint32_t>& result) {
  // Entries are numbered from 1 within this recorder, also when the run starts part way into the
  // list.
  writeAnswerEntry(answers_, ++checks_, command.line, result);
  return true;
}

CaseCommands withChecks(const CaseCommands& commands) {
  CaseCommands checked;
  // Twice the size is the most it can need, when every command is a search.
  checked.reserve(commands.size() * 2);
  for (const CaseCommand& c : commands) {
    if (c.keyword == Keyword::kCheckCorrectness) continue;
    checked.push_back(c);
    if (isSearch(c.keyword)) checked.push_back({Keyword::kCheckCorrectness, 0, 0});
  }
  return checked;
}

}  // namespace ordtest
