#include "ordtest/cases/reduce.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ordtest/core/output.h"

namespace ordtest {

namespace {

// A candidate's identity: two hashes of its commands, each over every
// operand, so that two candidates that share one are told apart by the other.
struct CandidateKey {
  uint64_t a = 14695981039346656037ULL;
  uint64_t b = 0x9e3779b97f4a7c15ULL;
  bool operator<(const CandidateKey& o) const { return a != o.a ? a < o.a : b < o.b; }
  bool operator==(const CandidateKey& o) const = default;
};

CandidateKey keyOf(const CaseCommands& commands) {
  CandidateKey key;
  const auto mix = [&key](uint64_t v) {
    key.a = (key.a ^ v) * 1099511628211ULL;  // FNV-1a, a word at a time
    key.b += v + 0x9e3779b97f4a7c15ULL;      // splitmix64's step
    uint64_t z = key.b;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    key.b = z ^ (z >> 31);
  };
  mix(commands.size());
  for (const CaseCommand& c : commands) {
    mix(static_cast<uint64_t>(c.keyword) << 32 | c.first);
    mix(c.second);
  }
  return key;
}

// Threads kept for the whole reduction, job 1 to threads, so that what a
// caller keeps for a job (a warm server) lasts from candidate to candidate.
class Workers {
 public:
  explicit Workers(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i + 1); });
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs task(k, job) for every k below count, on the workers and on this
  // thread (job 0).
  void run(size_t count, const std::function<void(size_t, size_t)>& task) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      count_ = count;
      next_ = 0;
      left_ = count;
      ++round_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    take(lock, 0);
    done_.wait(lock, [&] { return left_ == 0; });
    task_ = nullptr;
  }

 private:
  // Runs tasks of the round until none is left to take (mutex_ held).
  void take(std::unique_lock<std::mutex>& lock, size_t job) {
    while (task_ != nullptr && next_ < count_) {
      const size_t k = next_++;
      const std::function<void(size_t, size_t)>& task = *task_;
      lock.unlock();
      task(k, job);
      lock.lock();
      if (--left_ == 0) done_.notify_all();
    }
  }
  void work(size_t job) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t seen = 0;
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || round_ != seen; });
      if (quit_) return;
      seen = round_;
      take(lock, job);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t, size_t)>* task_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t left_ = 0;
  uint64_t round_ = 0;
  bool quit_ = false;
};

class Reducer {
 public:
  Reducer(const FailsOnJob& fails, const std::function<bool()>& should_stop,
          ReduceProgress& progress, const std::function<void(const CaseCommands&)>& on_step,
          size_t jobs)
      : fails_(fails),
        should_stop_(should_stop),
        progress_(progress),
        on_step_(on_step),
        jobs_(std::max<size_t>(1, jobs)) {}

  // Keeps candidate, cut after its failing command, when it fails.
  bool tryCandidate(CaseCommands candidate) {
    if (stopped()) return false;
    const std::optional<size_t> failing = ask(candidate);
    if (!failing) return false;
    keep(std::move(candidate), *failing);
    return true;
  }

  // candidate, which fails at failing, cut after it as the best so far.
  void keep(CaseCommands candidate, size_t failing) {
    candidate.resize(std::min(candidate.size(), failing + 1));
    best_ = std::move(candidate);
    ahead_.clear();  // asked about on the case before
    rememberBest();
    if (on_step_) on_step_(best_);
  }

  // best_ fails at its last command, as it did when it was kept.
  void rememberBest() { answers_.emplace(keyOf(best_), best_.size() - 1); }

  // What fails_ said of the candidate of key, when it was asked before.
  std::optional<std::optional<size_t>> recall(const CandidateKey& key) {
    const auto known = answers_.find(key);
    if (known == answers_.end()) return std::nullopt;
    ++progress_.remembered;
    return known->second;
  }

  // What fails_ says of candidate, asked once for each candidate.
  std::optional<size_t> ask(const CaseCommands& candidate) {
    const CandidateKey key = keyOf(candidate);
    if (const auto known = recall(key)) return *known;
    if (const auto ahead = ahead_.find(key); ahead != ahead_.end()) {
      const std::optional<size_t> failing = ahead->second;
      ahead_.erase(ahead);
      answers_.emplace(key, failing);
      return failing;
    }
    ++progress_.candidates;
    const std::optional<size_t> failing = fails_(candidate, 0, sharedWithBest(candidate));
    answers_.emplace(key, failing);
    return failing;
  }

  // With jobs, asks about candidates at once before the passes ask about
  // them one at a time: those the next steps of a pass would try should
  // every one of them pass. Each answer waits until the pass asks (a pass
  // that kept a case meanwhile asks about others, and the rest are never
  // used); the result is what the passes would have found alone.
  void askAhead(const std::vector<CaseCommands>& candidates) {
    if (jobs_ < 2 || stopped()) return;
    std::vector<CandidateKey> keys;
    std::vector<const CaseCommands*> asked;
    for (const CaseCommands& candidate : candidates) {
      const CandidateKey key = keyOf(candidate);
      if (answers_.count(key) != 0 || ahead_.count(key) != 0) continue;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(key);
      asked.push_back(&candidate);
    }
    const std::vector<std::optional<size_t>> results = askAtOnce(asked);
    for (size_t i = 0; i < asked.size(); ++i) ahead_.emplace(keys[i], results[i]);
  }
  // Whether the answer about candidate is known or waits.
  bool known(const CaseCommands& candidate) const {
    const CandidateKey key = keyOf(candidate);
    return answers_.count(key) != 0 || ahead_.count(key) != 0;
  }

  // What fails_ says of each of candidates, asked at once on the jobs (each
  // counts as a candidate tried).
  std::vector<std::optional<size_t>> askAtOnce(const std::vector<const CaseCommands*>& candidates) {
    std::vector<std::optional<size_t>> results(candidates.size());
    if (candidates.empty()) return results;
    if (!workers_) workers_ = std::make_unique<Workers>(jobs_ - 1);
    std::vector<size_t> shared;
    shared.reserve(candidates.size());
    for (const CaseCommands* candidate : candidates) shared.push_back(sharedWithBest(*candidate));
    workers_->run(candidates.size(), [&](size_t i, size_t job) {
      results[i] = fails_(*candidates[i], job, shared[i]);
    });
    progress_.candidates += candidates.size();
    return results;
  }

  // How many of candidate's first commands are best_'s.
  size_t sharedWithBest(const CaseCommands& candidate) const {
    const size_t n = std::min(candidate.size(), best_.size());
    return static_cast<size_t>(
        std::mismatch(candidate.begin(), candidate.begin() + static_cast<long>(n), best_.begin())
            .first -
        candidate.begin());
  }

  bool stopped() {
    if (!progress_.stopped && should_stop_ && should_stop_()) progress_.stopped = true;
    return progress_.stopped;
  }

  // best_ without the commands [at, end).
  CaseCommands without(size_t at, size_t end) const {
    CaseCommands candidate;
    candidate.reserve(best_.size() - (end - at));
    candidate.insert(candidate.end(), best_.begin(), best_.begin() + static_cast<long>(at));
    candidate.insert(candidate.end(), best_.begin() + static_cast<long>(end), best_.end());
    return candidate;
  }

  // Pass 2: chunks of the commands before the last, from half of them down
  // to one. Returns whether anything went. With jobs, the next chunks are
  // tried at once, each on the same best, and the first in order that fails
  // is kept: what one at a time would have kept.
  bool removeChunks(size_t largest) {
    bool removed = false;
    for (size_t chunk = largest; chunk >= 1 && !stopped(); chunk /= 2) {
      progress_.pass = chunk == 1 ? "single commands" : "chunks";
      size_t at = 0;
      while (best_.size() > 1 && at + 1 < best_.size() && !stopped()) {
        std::vector<size_t> ends;
        for (size_t from = at; ends.size() < jobs_ && from + 1 < best_.size();) {
          ends.push_back(std::min(from + chunk, best_.size() - 1));
          from = ends.back();
        }
        const size_t kept = tryChunks(at, ends);
        if (kept < ends.size()) {
          removed = true;  // the same position now holds the next commands
          at = kept == 0 ? at : ends[kept - 1];
        } else {
          at = ends.back();
          // Without a chunk that holds the same commands as the one just
          // tried (the one before it), the case is the one just tried: a run
          // of equal commands (the 65,536 adds of a wrapping counter) costs
          // one candidate at each chunk size, not one for each chunk.
          const auto same = [&](size_t from) {
            return std::equal(best_.begin() + static_cast<long>(from),
                              best_.begin() + static_cast<long>(from + chunk),
                              best_.begin() + static_cast<long>(from - chunk));
          };
          while (at >= chunk && at + chunk < best_.size() && same(at)) at += chunk;
        }
      }
    }
    return removed;
  }

  // Tries best_ without each chunk [ends[k-1] (or at), ends[k]); keeps the
  // first that fails and returns its k, or ends.size().
  size_t tryChunks(size_t at, const std::vector<size_t>& ends) {
    if (ends.size() == 1) return tryCandidate(without(at, ends[0])) ? 0 : 1;
    std::vector<CaseCommands> candidates;
    for (size_t k = 0; k < ends.size(); ++k)
      candidates.push_back(without(k == 0 ? at : ends[k - 1], ends[k]));
    std::vector<std::optional<size_t>> results(candidates.size());
    std::vector<CandidateKey> keys;
    std::vector<size_t> asked;  // the candidates not met before
    std::vector<const CaseCommands*> unknown;
    for (size_t k = 0; k < candidates.size(); ++k) {
      keys.push_back(keyOf(candidates[k]));
      if (const auto known = recall(keys[k])) {
        results[k] = *known;
      } else {
        asked.push_back(k);
        unknown.push_back(&candidates[k]);
      }
    }
    const std::vector<std::optional<size_t>> got = askAtOnce(unknown);
    for (size_t i = 0; i < asked.size(); ++i) {
      results[asked[i]] = got[i];
      answers_.emplace(keys[asked[i]], got[i]);
    }
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (!results[k]) continue;
      keep(std::move(candidates[k]), *results[k]);
      return k;
    }
    return candidates.size();
  }

  // Pass 2a: every command of one keyword at once (the last, which fails,
  // stays), for each keyword in turn.
  void removeKinds() {
    progress_.pass = "by keyword";
    for (const Keyword k :
         {Keyword::kCheckCorrectness, Keyword::kDeleteOrders, Keyword::kSearchByDateOrdering,
          Keyword::kSearchByDate, Keyword::kAddOrder}) {
      if (stopped() || best_.size() < 2) return;
      CaseCommands candidate;
      candidate.reserve(best_.size());
      for (size_t i = 0; i < best_.size(); ++i) {
        if (best_[i].keyword != k || i + 1 == best_.size()) candidate.push_back(best_[i]);
      }
      if (candidate.size() < best_.size()) tryCandidate(std::move(candidate));
    }
  }

  // Pass 2b: the dates, then the ids, renumbered 0, 1, 2 ... in their order
  // (a range holds the same orders after it), one candidate each.
  void renumber() {
    progress_.pass = "renumbering";
    for (const bool dates : {true, false}) {
      if (stopped()) return;
      std::vector<uint32_t*> slots;
      CaseCommands candidate = best_;
      for (CaseCommand& c : candidate) {
        if (c.keyword == Keyword::kCheckCorrectness) continue;
        const bool add = c.keyword == Keyword::kAddOrder;
        if (dates) {
          slots.push_back(&c.first);
          if (!add) slots.push_back(&c.second);
        } else if (add) {
          slots.push_back(&c.second);
        }
      }
      std::vector<uint32_t> values;
      values.reserve(slots.size());
      for (const uint32_t* v : slots) values.push_back(*v);
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      bool changed = false;
      for (uint32_t* v : slots) {
        const auto rank = static_cast<uint32_t>(std::lower_bound(values.begin(), values.end(), *v) -
                                                values.begin());
        changed = changed || rank != *v;
        *v = rank;
      }
      if (changed) tryCandidate(std::move(candidate));
    }
  }

  // Pass 3a: each operand position of each keyword (the ids of the adds,
  // the ends of the deletes' ranges, ...) to 0 everywhere at once.
  void zeroPositions() {
    progress_.pass = "operand positions";
    for (const Keyword k : {Keyword::kAddOrder, Keyword::kDeleteOrders, Keyword::kSearchByDate,
                            Keyword::kSearchByDateOrdering}) {
      for (const bool first : {false, true}) {
        if (stopped()) return;
        CaseCommands candidate = best_;
        bool changed = false;
        for (CaseCommand& c : candidate) {
          if (c.keyword != k) continue;
          uint32_t& v = first ? c.first : c.second;
          changed = changed || v != 0;
          v = 0;
        }
        if (changed) tryCandidate(std::move(candidate));
      }
    }
  }

  bool removeSingles() {
    bool any = false;
    while (removeChunks(1)) any = true;
    return any;
  }

  // Returns best_ with every operand equal to from set to to (checks keep
  // their operands, which nothing reads).
  CaseCommands withValue(uint32_t from, uint32_t to) const {
    CaseCommands candidate = best_;
    for (CaseCommand& c : candidate) {
      if (c.keyword == Keyword::kCheckCorrectness) continue;
      if (c.first == from) c.first = to;
      if (c.second == from) c.second = to;
    }
    return candidate;
  }

  // Returns best_ with one operand (command at, first or second) set to v.
  CaseCommands withOperand(size_t at, bool first, uint32_t v) const {
    CaseCommands candidate = best_;
    (first ? candidate[at].first : candidate[at].second) = v;
    return candidate;
  }

  // Lowers value v (all occurrences) as far as bisection finds. One lower
  // is tried first: values that lie close together (renumbered dates, say)
  // then cost two candidates each, not a bisection.
  bool lowerValue(uint32_t v) {
    if (tryCandidate(withValue(v, 0))) return true;
    if (v == 1 || !tryCandidate(withValue(v, v - 1))) return false;
    uint32_t fails = v - 1;  // known to fail
    uint32_t passes = 0;
    while (fails - passes > 1 && !stopped()) {
      const uint32_t mid = passes + (fails - passes) / 2;
      if (tryCandidate(withValue(fails, mid))) {
        fails = mid;
      } else {
        passes = mid;
      }
    }
    return fails < v;
  }

  // Lowers one operand (command at, first or second) as far as bisection
  // finds, then by one while that fails.
  // Lowers one operand of the command at at by bisection. A candidate that
  // fails earlier shortens best_ (a component that is not deterministic, a
  // timeout): every read of the command is bounded, and the bisection ends
  // once the command is gone.
  bool lowerOne(size_t at, bool first) {
    const auto there = [&] { return at < best_.size(); };
    const auto value = [&]() -> uint32_t { return first ? best_[at].first : best_[at].second; };
    if (!there()) return false;
    const uint32_t start = value();
    const auto tryValue = [&](uint32_t v) {
      return there() && tryCandidate(withOperand(at, first, v));
    };
    if (start == 0) return false;
    if (!tryValue(0) && start > 1 && tryValue(start - 1) && there()) {
      uint32_t fails = value();
      uint32_t passes = 0;
      while (fails - passes > 1 && !stopped() && there()) {
        const uint32_t mid = passes + (fails - passes) / 2;
        if (tryValue(mid)) {
          fails = mid;
        } else {
          passes = mid;
        }
      }
      // Bisection assumes that a lower value fails less; make sure of one.
      while (there() && value() > 0 && !stopped() && tryValue(value() - 1)) {
      }
    }
    return there() && value() < start;
  }

  bool lowerOperands() {
    bool any = false;
    bool changed = true;
    while (changed && !stopped()) {
      changed = false;
      // What the last round left, renumbered again: values close together,
      // which the bisections below then lower in two candidates each (a
      // value that went leaves no gap for the others to fall into one by
      // one).
      renumber();
      zeroPositions();
      progress_.pass = "operands";
      std::set<uint32_t> values;
      for (const CaseCommand& c : best_) {
        if (c.keyword == Keyword::kCheckCorrectness) continue;
        values.insert(c.first);
        values.insert(c.second);
      }
      for (auto it = values.rbegin(); it != values.rend() && !stopped(); ++it) {
        if (*it == 0) continue;
        if (jobs_ > 1 && !known(withValue(*it, 0))) {
          // The first two candidates of lowerValue for this value and the
          // next ones, as many as there are jobs.
          std::vector<CaseCommands> next;
          for (auto v = it; v != values.rend() && *v > 0 && next.size() < 2 * jobs_; ++v) {
            next.push_back(withValue(*v, 0));
            if (*v > 1) next.push_back(withValue(*v, *v - 1));
          }
          askAhead(next);
        }
        if (lowerValue(*it)) changed = true;
      }
      // An operand whose value occurs once was lowered as that value just
      // now: the same candidates, not tried twice.
      std::map<uint32_t, size_t> occurs;
      for (const CaseCommand& c : best_) {
        if (c.keyword == Keyword::kCheckCorrectness) continue;
        ++occurs[c.first];
        ++occurs[c.second];
      }
      const auto lowerable = [&](size_t at, bool first) {
        const CaseCommand& c = best_[at];
        const uint32_t v = first ? c.first : c.second;
        return c.keyword != Keyword::kCheckCorrectness && v > 0 && occurs[v] > 1;
      };
      for (size_t at = 0; at < best_.size() && !stopped(); ++at) {
        if (best_[at].keyword == Keyword::kCheckCorrectness) continue;
        const auto unknown = [&](bool first) {
          return lowerable(at, first) && !known(withOperand(at, first, 0));
        };
        if (jobs_ > 1 && (unknown(true) || unknown(false))) {
          // The first two candidates of lowerOne for this operand and the
          // next ones, as many as there are jobs.
          std::vector<CaseCommands> next;
          for (size_t i = at; i < best_.size() && next.size() < 2 * jobs_; ++i) {
            for (const bool first : {true, false}) {
              if (!lowerable(i, first)) continue;
              const uint32_t v = first ? best_[i].first : best_[i].second;
              next.push_back(withOperand(i, first, 0));
              if (v > 1) next.push_back(withOperand(i, first, v - 1));
            }
          }
          askAhead(next);
        }
        if (lowerable(at, true) && lowerOne(at, true)) changed = true;
        if (at < best_.size() && lowerable(at, false) && lowerOne(at, false)) changed = true;
      }
      any |= changed;
    }
    return any;
  }

  CaseCommands& best() { return best_; }

 private:
  const FailsOnJob& fails_;
  const std::function<bool()>& should_stop_;
  ReduceProgress& progress_;
  const std::function<void(const CaseCommands&)>& on_step_;
  size_t jobs_;
  CaseCommands best_;
  std::map<CandidateKey, std::optional<size_t>> answers_;
  std::map<CandidateKey, std::optional<size_t>> ahead_;  // asked ahead, not yet asked for
  std::unique_ptr<Workers> workers_;  // with jobs, made at the first chunks tried at once
};

}  // namespace

CaseCommands reduce(CaseCommands commands, size_t failing, const FailsSameWay& fails,
                    const std::function<bool()>& should_stop, ReduceProgress& progress,
                    const std::function<void(const CaseCommands&)>& on_step, size_t jobs) {
  const FailsOnJob on_job = [&fails](const CaseCommands& candidate, size_t, size_t) {
    return fails(candidate);
  };
  return reduce(std::move(commands), failing, on_job, should_stop, progress, on_step, jobs);
}

CaseCommands reduce(CaseCommands commands, size_t failing, const FailsOnJob& fails,
                    const std::function<bool()>& should_stop, ReduceProgress& progress,
                    const std::function<void(const CaseCommands&)>& on_step, size_t jobs) {
  Reducer reducer(fails, should_stop, progress, on_step, jobs);
  commands.resize(std::min(commands.size(), failing + 1));
  reducer.best() = std::move(commands);
  reducer.rememberBest();
  reducer.removeKinds();
  reducer.renumber();
  // Twice: one position at 0 can let another go to 0 (the adds' dates,
  // once the searches start at 0).
  reducer.zeroPositions();
  reducer.zeroPositions();
  size_t largest = 1;
  while (largest * 2 < reducer.best().size()) largest *= 2;
  reducer.removeChunks(largest);
  reducer.removeSingles();
  while (!reducer.stopped() && reducer.lowerOperands() && reducer.removeSingles()) {
  }
  return reducer.best();
}

}  // namespace ordtest
