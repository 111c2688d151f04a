// Shrinking a failing case: the reducer alone against plain predicates (what
// it keeps, and that the result is 1-minimal), and ordtest-shrink through the
// real binaries on planted faults, with its refusals and its determinism.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/cases/reduce.h"
#include "ordtest/core/summary.h"
#include "ordtest/process/proc.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/server_run.h"
#include "ordtest/tools/shrink_parts.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using ordtest::CaseCommand;
using ordtest::CaseCommands;
using ordtest::Keyword;

CaseCommands manyCommands(size_t n) {
  CaseCommands commands;
  for (size_t i = 0; i < n; ++i) {
    const auto keyword = static_cast<Keyword>(i % 5);
    commands.push_back({keyword, static_cast<uint32_t>(i * 7919 % 1000),
                        static_cast<uint32_t>(i * 104729 % 1000)});
  }
  return commands;
}

// The position of the first command that makes the predicate fail, for a
// predicate that holds from some command on.
TEST(Reduce, KeepsWhatTheFailureNeedsAndIsOneMinimal) {
  struct Row {
    const char* name;
    // Returns the failing position, or -1.
    std::function<long(const CaseCommands&)> fails;
    CaseCommands expected;
  };
  const auto add = [](uint32_t a, uint32_t b) { return CaseCommand{Keyword::kAddOrder, a, b}; };
  const Row rows[] = {
      {"one command with a given operand",
       [](const CaseCommands& c) {
         for (size_t i = 0; i < c.size(); ++i) {
           if (c[i].keyword == Keyword::kAddOrder && c[i].first == 777) return long(i);
         }
         return -1L;
       },
       {add(777, 0)}},
      {"the third add of one date",
       [](const CaseCommands& c) {
         std::map<uint32_t, int> seen;
         for (size_t i = 0; i < c.size(); ++i) {
           if (c[i].keyword == Keyword::kAddOrder && ++seen[c[i].first] == 3) return long(i);
         }
         return -1L;
       },
       {add(0, 0), add(0, 0), add(0, 0)}},
      {"an add, then a delete of its date, operands at least 5 apart",
       [](const CaseCommands& c) {
         for (size_t i = 0; i < c.size(); ++i) {
           if (c[i].keyword != Keyword::kDeleteOrders) continue;
           for (size_t j = 0; j < i; ++j) {
             if (c[j].keyword == Keyword::kAddOrder && c[j].first == c[i].first &&
                 c[i].second >= c[i].first + 5) {
               return long(i);
             }
           }
         }
         return -1L;
       },
       {add(0, 0), {Keyword::kDeleteOrders, 0, 5}}},
  };
  CaseCommands start = manyCommands(5000);
  start[1234] = add(777, 31);
  start[2000] = add(50, 1);
  start[3000] = add(50, 2);
  start[4000] = add(50, 3);
  start[4500] = {Keyword::kDeleteOrders, 50, 60};
  for (const Row& row : rows) {
    const auto fails = [&row](const CaseCommands& c) -> std::optional<size_t> {
      const long at = row.fails(c);
      return at < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(at));
    };
    const std::optional<size_t> at = fails(start);
    ASSERT_TRUE(at) << row.name;
    // Each candidate is asked about once: every answer is a whole run.
    std::set<std::vector<uint64_t>> asked;
    size_t repeats = 0;
    const auto once = [&](const CaseCommands& c) {
      std::vector<uint64_t> words;
      for (const CaseCommand& command : c) {
        words.push_back(static_cast<uint64_t>(command.keyword) << 32 | command.first);
        words.push_back(command.second);
      }
      if (!asked.insert(words).second) ++repeats;
      return fails(c);
    };
    ordtest::ReduceProgress progress;
    const CaseCommands got = ordtest::reduce(start, *at, once, {}, progress);
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_LT(progress.candidates, 500U) << row.name;
    EXPECT_EQ(repeats, 0U) << row.name;
    EXPECT_EQ(progress.candidates, asked.size()) << row.name;
    // With jobs, the same result; each job on one thread throughout (what
    // a caller keeps for a job lasts), job 0 on the caller's.
    // Each candidate is told how many of its first commands are the best
    // case's (the one kept last), and no fewer.
    std::mutex mutex;
    std::map<size_t, std::set<std::thread::id>> threads;
    CaseCommands best(start.begin(), start.begin() + static_cast<long>(*at) + 1);
    size_t wrong_shares = 0;
    const ordtest::FailsOnJob on_job = [&](const CaseCommands& c, size_t job, size_t shared) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        threads[job].insert(std::this_thread::get_id());
        const size_t n = std::min(c.size(), best.size());
        const bool same =
            shared <= n &&
            std::equal(c.begin(), c.begin() + static_cast<long>(shared), best.begin());
        if (!same || (shared < n && c[shared] == best[shared])) ++wrong_shares;
      }
      return fails(c);
    };
    const std::function<void(const CaseCommands&)> kept = [&](const CaseCommands& c) {
      const std::lock_guard<std::mutex> lock(mutex);
      best = c;
    };
    ordtest::ReduceProgress jobs_progress;
    EXPECT_EQ(ordtest::reduce(start, *at, on_job, {}, jobs_progress, kept, 3), row.expected)
        << row.name;
    EXPECT_EQ(wrong_shares, 0U) << row.name;
    EXPECT_EQ(threads[0], std::set<std::thread::id>{std::this_thread::get_id()}) << row.name;
    for (const auto& [job, ids] : threads) {
      EXPECT_LT(job, 3U) << row.name;
      EXPECT_EQ(ids.size(), 1U) << row.name << ": job " << job;
    }
    // 1-minimal: no command can go, no operand can be one lower.
    for (size_t i = 0; i < got.size(); ++i) {
      CaseCommands fewer = got;
      fewer.erase(fewer.begin() + static_cast<long>(i));
      EXPECT_FALSE(fails(fewer)) << row.name << ": command " << i << " can go";
      for (uint32_t CaseCommand::*operand : {&CaseCommand::first, &CaseCommand::second}) {
        if (got[i].*operand == 0) continue;
        CaseCommands lower = got;
        --(lower[i].*operand);
        EXPECT_FALSE(fails(lower)) << row.name << ": an operand of " << i << " can be lower";
      }
    }
  }
}

// A failure that needs every one of many values (a store of 40 slots that
// fails at the 41st distinct id): no value can be lowered, and with jobs the
// lowering's candidates are asked about ahead, several at once. The result
// is the same as one job's, 1-minimal, and no candidate is asked twice.
TEST(Reduce, JobsAskAheadAndFindWhatOneJobFinds) {
  const auto fails = [](const CaseCommands& c) -> std::optional<size_t> {
    std::set<uint32_t> ids;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i].keyword == Keyword::kAddOrder && ids.insert(c[i].second).second &&
          ids.size() == 41) {
        return i;
      }
    }
    return std::nullopt;
  };
  CaseCommands start = manyCommands(3000);
  const std::optional<size_t> at = fails(start);
  ASSERT_TRUE(at);
  CaseCommands results[2];
  uint64_t candidates[2] = {};
  for (const size_t jobs : {size_t{1}, size_t{4}}) {
    std::mutex mutex;
    std::set<std::vector<uint64_t>> asked;
    size_t repeats = 0;
    // Whether as many cases of 41 commands (the operands' lowering) as there
    // are jobs were asked about at once: each waits for the others, until
    // they have been, or 50 ms have passed (the lowering asks about many
    // such groups: one is enough, on a busy machine too).
    std::condition_variable all_in;
    size_t lowering = 0;
    bool at_once = false;
    const ordtest::FailsOnJob once = [&](const CaseCommands& c, size_t /*job*/, size_t) {
      std::vector<uint64_t> words;
      for (const CaseCommand& command : c) {
        words.push_back(static_cast<uint64_t>(command.keyword) << 32 | command.first);
        words.push_back(command.second);
      }
      std::unique_lock<std::mutex> lock(mutex);
      if (!asked.insert(words).second) ++repeats;
      if (jobs > 1 && c.size() == 41 && !at_once) {
        if (++lowering == jobs) {
          at_once = true;
          all_in.notify_all();
        }
        all_in.wait_for(lock, std::chrono::milliseconds(50), [&] { return at_once; });
        --lowering;
      }
      lock.unlock();
      return fails(c);
    };
    ordtest::ReduceProgress progress;
    CaseCommands& got = results[jobs == 1 ? 0 : 1];
    got = ordtest::reduce(start, *at, once, {}, progress, {}, jobs);
    candidates[jobs == 1 ? 0 : 1] = progress.candidates;
    EXPECT_EQ(repeats, 0U) << jobs << " jobs";
    EXPECT_EQ(progress.candidates, asked.size()) << jobs << " jobs";
    // The operands of the 41 commands are lowered by every job at once.
    EXPECT_EQ(at_once, jobs > 1) << jobs << " jobs";
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_GE(candidates[1], candidates[0]);  // what was asked ahead and not needed
  const CaseCommands& got = results[0];
  ASSERT_EQ(got.size(), 41U);
  for (size_t i = 0; i < got.size(); ++i) {
    CaseCommands fewer = got;
    fewer.erase(fewer.begin() + static_cast<long>(i));
    EXPECT_FALSE(fails(fewer)) << "command " << i << " can go";
    if (got[i].second > 0) {
      CaseCommands lower = got;
      --lower[i].second;
      EXPECT_FALSE(fails(lower)) << "the id of " << i << " can be lower";
    }
  }
}

// Failures whose minimal case is large: the passes by keyword, the
// renumbering and the coarse chunks take most of the case in few
// candidates, and the result is still 1-minimal.
TEST(Reduce, FailuresThatNeedManyCommands) {
  struct Row {
    const char* name;
    std::function<long(const CaseCommands&)> fails;  // the failing position, or -1
    size_t size;                                     // of the result
    // A run of equal commands costs a candidate at each chunk size, not one
    // for each command: the 5,000 adds, once their operands are 0, take
    // tens of candidates (they took 15,014 when each was tried).
    uint64_t most_candidates;
  };
  const auto isSearch = [](Keyword k) {
    return k == Keyword::kSearchByDate || k == Keyword::kSearchByDateOrdering;
  };
  const Row rows[] = {
      {"a search after 5,000 adds",
       [&](const CaseCommands& c) {
         size_t adds = 0;
         for (size_t i = 0; i < c.size(); ++i) {
           adds += c[i].keyword == Keyword::kAddOrder ? 1 : 0;
           if (adds >= 5000 && isSearch(c[i].keyword)) return long(i);
         }
         return -1L;
       },
       5001, 100},
      {"a search with 1,024 distinct dates held",
       [&](const CaseCommands& c) {
         std::map<uint32_t, int> held;
         for (size_t i = 0; i < c.size(); ++i) {
           if (c[i].keyword == Keyword::kAddOrder) ++held[c[i].first];
           if (c[i].keyword == Keyword::kDeleteOrders && c[i].first <= c[i].second) {
             held.erase(held.lower_bound(c[i].first), held.upper_bound(c[i].second));
           }
           if (isSearch(c[i].keyword) && held.size() >= 1024) return long(i);
         }
         return -1L;
       },
       1025, 6000},
      {"a search after 20 deletes in a row",
       [&](const CaseCommands& c) {
         size_t in_row = 0;
         for (size_t i = 0; i < c.size(); ++i) {
           if (isSearch(c[i].keyword) && in_row >= 20) return long(i);
           in_row = c[i].keyword == Keyword::kDeleteOrders ? in_row + 1 : 0;
         }
         return -1L;
       },
       21, 60},
  };
  // 30,000 commands over many dates, with one run of 20 deletes.
  CaseCommands start;
  for (uint32_t i = 0; i < 30000; ++i) {
    const auto keyword = static_cast<Keyword>(i % 5 == 4 ? 0 : i % 5);
    start.push_back({keyword, static_cast<uint32_t>(uint64_t{i} * 2654435761U % 1000003), i % 97});
  }
  for (size_t i = 0; i < 20; ++i) start[20000 + i] = {Keyword::kDeleteOrders, 5, 6};
  start[20020] = {Keyword::kSearchByDate, 1, 2};
  for (const Row& row : rows) {
    const auto fails = [&row](const CaseCommands& c) -> std::optional<size_t> {
      const long at = row.fails(c);
      return at < 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(at));
    };
    const std::optional<size_t> at = fails(start);
    ASSERT_TRUE(at) << row.name;
    ordtest::ReduceProgress progress;
    const CaseCommands got = ordtest::reduce(start, *at, fails, {}, progress);
    EXPECT_EQ(got.size(), row.size) << row.name;
    EXPECT_TRUE(fails(got)) << row.name;
    EXPECT_LE(progress.candidates, row.most_candidates) << row.name;
    for (size_t i = 0; i < got.size(); ++i) {
      CaseCommands fewer = got;
      fewer.erase(fewer.begin() + static_cast<long>(i));
      EXPECT_FALSE(fails(fewer)) << row.name << ": command " << i << " can go";
    }
  }
}

TEST(Reduce, StopsWhenToldWithTheBestSoFar) {
  const CaseCommands start = manyCommands(3000);
  int calls = 0;
  ordtest::ReduceProgress progress;
  const CaseCommands got = ordtest::reduce(
      start, start.size() - 1,
      [](const CaseCommands& c) -> std::optional<size_t> {
        if (c.size() < 100) return std::nullopt;
        return c.size() - 1;
      },
      [&calls] { return ++calls > 5; }, progress);
  EXPECT_TRUE(progress.stopped);
  EXPECT_LT(got.size(), start.size());
  EXPECT_GE(got.size(), 100U);
}

// A failure that is not deterministic (a timeout, say): a candidate that
// lowers an operand may fail at once, at its first command, and the case
// the reducer holds shrinks under the lowering of a later command. Former
// bug: that command was read past the case's end. What comes back is the
// last candidate that failed, as it failed.
TEST(Reduce, AFailureThatIsNotDeterministicStaysInBounds) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    CaseCommands start;
    // Operands that recur, so that the reducer lowers them.
    for (uint32_t i = 0; i < 40; ++i) {
      start.push_back({ordtest::Keyword::kAddOrder, 100 + i % 10, 50 + i % 7});
    }
    std::mt19937 random(seed);
    CaseCommands last_failed = start;
    int calls = 0;
    ordtest::ReduceProgress progress;
    const CaseCommands got = ordtest::reduce(
        start, start.size() - 1,
        [&](const CaseCommands& c) -> std::optional<size_t> {
          // Every command is needed, and so is every value in more than
          // one place, and no operand of 0 fails; one operand lowered to
          // another value fails at random, and, in a later command than
          // the first, now and then at once.
          if (c.size() != last_failed.size()) return std::nullopt;
          size_t changed = 0;
          size_t where = 0;
          for (size_t i = 0; i < c.size(); ++i) {
            if ((c[i].first == 0 && last_failed[i].first != 0) ||
                (c[i].second == 0 && last_failed[i].second != 0)) {
              return std::nullopt;
            }
            if (!(c[i] == last_failed[i])) {
              ++changed;
              where = i;
            }
          }
          if (changed != 1) return std::nullopt;
          const uint32_t draw = random() % 3;
          if (draw == 0) return std::nullopt;
          const size_t at = draw == 1 && where > 0 ? 0 : c.size() - 1;
          last_failed.assign(c.begin(), c.begin() + static_cast<long>(at + 1));
          return at;
        },
        [&calls] { return ++calls > 20000; }, progress);
    EXPECT_FALSE(got.empty()) << seed;
    EXPECT_EQ(got, last_failed) << seed;
  }
}

// A generated case of many commands, with the planted fault's trigger in it.
std::string bigCase(const TempDir& dir, const std::string& extra_at_70_percent) {
  const RunResult made =
      runBinary(ORDTEST_GEN_BINARY, {"--seed", "9", "--commands", "20000", "--keys", "1000"});
  std::string text = made.out;
  const size_t at = text.find('\n', text.size() * 7 / 10);
  text.insert(at + 1, extra_at_70_percent);
  return dir.write("big.txt", text);
}

// The summary line: the last of standard error that starts "shrunk " (what
// the component wrote on the case kept follows it: a sanitized build's
// report of the planted fault, say); "" when there is none.
std::string summaryLine(const std::string& err) {
  std::istringstream lines(err);
  std::string summary;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("shrunk ", 0) == 0) summary = line;
  }
  return summary;
}

// A fault for the component, or NAME=value for the environment.
RunResult shrink(const char* program, const std::vector<std::string>& args,
                 const std::string& fault) {
  RunOptions options;
  if (fault.find('=') != std::string::npos && fault.find('@') == std::string::npos) {
    options.env = {fault};
  } else if (!fault.empty()) {
    options.env = {"ORDTEST_TEST_FAULT=" + fault};
  }
  return runBinary(program, args, options);
}

// An observer whose every check passes: the runs' outcomes are what counts.
struct PassingChecks final : ordtest::RunObserver {
  bool check(const ordtest::Command&, const ordtest::Command&,
             const std::vector<uint32_t>&) override {
    return true;
  }
};

// A server kept from run to run (as shrink's and hunt's are, for thousands
// of candidates) uses CPU time of its own to fork each run's component:
// each run is charged only what it used. Former bug: once the server's own
// total passed the limit, every run timed out at once, "in the
// constructor", and a shrink with a trusted server ended there.
TEST(WarmServer, EachRunIsChargedOnlyItsOwnCpuTime) {
  const ordtest::DescendantScope scope;
  ordtest::RunSettings settings;
  settings.server = MODEL_SERVE_BINARY;
  settings.limits.cpu_seconds = 0.05;
  settings.limits.wall_seconds = 5;
  ordtest::WarmServer server(settings);
  ordtest::CaseCommands commands;
  for (uint32_t i = 0; i < 50; ++i) commands.push_back({ordtest::Keyword::kAddOrder, i, i});
  commands.push_back({ordtest::Keyword::kSearchByDate, 0, 100});
  PassingChecks observer;
  // Enough runs for the forks to add up to more than the limit.
  for (int run = 0; run < 400; ++run) {
    ordtest::ListSource source(commands);
    const ordtest::Outcome outcome = server.run(source, observer);
    ASSERT_EQ(outcome.kind, ordtest::Outcome::Kind::kCompleted)
        << "run " << run << ": " << ordtest::failureText(outcome);
  }
}

// ... and charged all of what its component used, to the end: the forked
// child has ended by the time the run does, and its clock with it. Former
// bug: a completed run read the server's own time then (near nothing), so
// that hunt took a costly trusted component for a cheap one. Former bug,
// beside busy processes: the child could end before its clock was read to
// the end, so that a run was charged its last reading (0.036 s) or the
// server's whole-tick count of its children (0.03 s); 9 runs in 300 under
// six busy loops.
TEST(WarmServer, EachRunIsChargedWhatItsComponentUsed) {
  const ordtest::DescendantScope scope;
  ordtest::RunSettings settings;
  settings.server = FAULTY_SERVE_BINARY;
  settings.env = {"ORDTEST_TEST_SEARCH_US=2000"};
  settings.limits.cpu_seconds = 5;
  settings.limits.wall_seconds = 20;
  ordtest::WarmServer server(settings);
  ordtest::CaseCommands commands;
  for (uint32_t i = 0; i < 20; ++i) commands.push_back({ordtest::Keyword::kSearchByDate, i, i});
  PassingChecks observer;
  for (int run = 0; run < 30; ++run) {
    ordtest::ListSource source(commands);
    const ordtest::Outcome outcome = server.run(source, observer);
    ASSERT_EQ(outcome.kind, ordtest::Outcome::Kind::kCompleted)
        << "run " << run << ": " << ordtest::failureText(outcome);
    // 20 searches of 2 ms of CPU time each.
    EXPECT_GE(outcome.cpu_seconds, 0.038) << "run " << run;
  }
}

// An observer that fails the check of the line given, and stops the run
// there, as shrink's does at the failure it looks for.
struct StopsAtLine final : ordtest::RunObserver {
  explicit StopsAtLine(uint64_t line) : line(line) {}
  bool check(const ordtest::Command& check, const ordtest::Command&,
             const std::vector<uint32_t>&) override {
    stopped_ = check.line == line;
    return !stopped_;
  }
  bool stopped() const override { return stopped_; }
  uint64_t line;
  bool stopped_ = false;
};

// A run stopped at its last check, with nothing in flight, ends its
// component as usual and keeps the server; a destructor that crashes on the
// way does not change the run, which stays stopped at its check. Former
// bug: every stopped run made its server end, so that each candidate of a
// shrink that failed as the original did started a server anew, sandbox
// and all (342 starts in 973 candidates, half the shrink's time).
TEST(WarmServer, ARunStoppedAtItsLastCheckKeepsTheServer) {
  struct Row {
    const char* name;
    const char* fault;
    bool kept;
  };
  const Row rows[] = {
      {"a component that ends well", "", true},
      {"a destructor that crashes", "ORDTEST_TEST_FAULT=segv@~OrderMGMT#1", false},
  };
  for (const Row& row : rows) {
    const ordtest::DescendantScope scope;
    ordtest::RunSettings settings;
    settings.server = FAULTY_SERVE_BINARY;
    if (*row.fault != '\0') settings.env = {row.fault};
    settings.limits.cpu_seconds = 5;
    settings.limits.wall_seconds = 20;
    ordtest::WarmServer server(settings);
    ordtest::CaseCommands commands = {{ordtest::Keyword::kAddOrder, 1, 1},
                                      {ordtest::Keyword::kSearchByDate, 0, 9},
                                      {ordtest::Keyword::kCheckCorrectness, 0, 0}};
    std::vector<pid_t> servers;
    for (int run = 0; run < 3; ++run) {
      ordtest::ListSource source(commands);
      StopsAtLine observer(3);
      const ordtest::Outcome outcome = server.run(source, observer);
      EXPECT_EQ(outcome.kind, ordtest::Outcome::Kind::kCompleted)
          << row.name << ", run " << run << ": " << ordtest::failureText(outcome);
      EXPECT_TRUE(observer.stopped()) << row.name;
      const std::vector<pid_t> children = ordtest::childrenOf("/proc", ::getpid());
      servers.insert(servers.end(), children.begin(), children.end());
    }
    std::sort(servers.begin(), servers.end());
    servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
    // Kept: the same server throughout; else one started for each run.
    EXPECT_EQ(servers.size(), row.kept ? 1U : 0U) << row.name;
  }
}

// A planted fault, a row of its own test (so that the rows run in
// parallel), named by the row.
struct Planted {
  const char* name;
  const char* program;
  const char* fault;
  std::string planted;  // inserted at 70% of the case
  std::vector<std::string> options;
  std::string expected;               // the shrunk case
  bool sanitizers_interfere = false;  // their address space is past any limit
};

std::vector<Planted> plantedFaults() {
  const std::string trusted = MODEL_RECORD_BINARY;
  return {
      {"a crash in one command",
       FAULTY_SHRINK_BINARY,
       "segv@addOrder=4321",
       "AddOrder 4321 99\n",
       {},
       "AddOrder 4321 0\n"},
      {"an exception in one command",
       FAULTY_SHRINK_BINARY,
       "std@searchByDate=4321",
       "SearchByDate 4321 4400\n",
       {},
       "SearchByDate 4321 0\n"},
      // Found under a memory limit, shrunk under it.
      {"memory in one command, under a memory limit",
       FAULTY_SHRINK_BINARY,
       "alloc@addOrder=4321",
       "AddOrder 4321 99\n",
       {"--memory-limit", "100"},
       "AddOrder 4321 0\n",
       true},
      {"a spin in one command",
       FAULTY_SHRINK_BINARY,
       "loop@deleteOrders=4321",
       "DeleteOrders 4321 5\n",
       {"--timeout", "0.1"},
       "DeleteOrders 4321 0\n"},
      // Candidates that still spin end at a quick limit learned from the
      // ones that did not; the result spins at the full limit too.
      {"a spin in one command, under a longer limit",
       FAULTY_SHRINK_BINARY,
       "loop@deleteOrders=4321",
       "DeleteOrders 4321 5\n",
       {"--timeout", "2"},
       "DeleteOrders 4321 0\n"},
      {"the third order on one date",
       FAULTY_SHRINK_BINARY,
       "segv@addOrder*3",
       "",
       {},
       "AddOrder 0 0\nAddOrder 0 0\nAddOrder 0 0\n"},
      {"a delete that keeps the last date of its range",
       BUGGY_SHRINK_BINARY,
       "",
       "",
       {"--trusted", trusted},
       "AddOrder 0 0\nDeleteOrders 0 0\nSearchByDate 0 0\nCheckCorrectness 0 0\n"},
      {"the same, with the trusted answers from its server (told by its hello)",
       BUGGY_SHRINK_BINARY,
       "",
       "",
       {"--trusted", MODEL_SERVE_BINARY},
       "AddOrder 0 0\nDeleteOrders 0 0\nSearchByDate 0 0\nCheckCorrectness 0 0\n"},
  };
}

class PlantedFaultsShrinkToWhatTheyNeed : public testing::TestWithParam<Planted> {};

void PrintTo(const Planted& p, std::ostream* out) { *out << p.name; }

TEST_P(PlantedFaultsShrinkToWhatTheyNeed, OneCase) {
  const Planted& row = GetParam();
#if defined(ORDTEST_SANITIZED)
  if (row.sanitizers_interfere)
    GTEST_SKIP() << "a sanitized server's address space is past any limit";
#endif
  {
    const TempDir dir;
    const std::string path = bigCase(dir, row.planted);
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-o", dir.path("small.txt"), path});
    const RunResult got = shrink(row.program, args, row.fault);
    EXPECT_EQ(got.status, 0) << row.name << ": " << got.err;
    EXPECT_EQ(slurp(dir.path("small.txt")), row.expected) << row.name;
    // The commands counted, as the summary counts them: without the checks.
    std::istringstream lines(slurp(path));
    uint64_t calls = 0;
    for (std::string l; std::getline(lines, l);) {
      calls += l.rfind("AddOrder", 0) == 0 || l.rfind("DeleteOrders", 0) == 0 ||
                       l.rfind("SearchByDate", 0) == 0
                   ? 1
                   : 0;
    }
    const std::string counted = ordtest::groupedNumber(calls);
    EXPECT_EQ(summaryLine(got.err).rfind("shrunk " + counted + " commands to ", 0), 0U)
        << row.name << ": " << got.err;
    // OUT.ans comes always: the trusted answers, or none for a case whose
    // checks left it, so that explain OUT shows the failure at once.
    ASSERT_TRUE(std::filesystem::exists(dir.path("small.txt.ans"))) << row.name;
    if (!row.options.empty() && row.options[0].rfind("--trusted", 0) == 0) {
      EXPECT_EQ(slurp(dir.path("small.txt.ans")), "check 1 (line 4)\n> ;\n") << row.name;
    } else {
      EXPECT_EQ(slurp(dir.path("small.txt.ans")), "") << row.name;
      EXPECT_EQ(slurp(dir.path("small.txt")).find("CheckCorrectness"), std::string::npos)
          << row.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shrink, PlantedFaultsShrinkToWhatTheyNeed,
                         testing::ValuesIn(plantedFaults()),
                         [](const testing::TestParamInfo<Planted>& info) {
                           std::string out;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             out += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
                           }
                           return out;
                         });

TEST(Shrink, IsDeterministic) {
  const TempDir dir;
  const std::string path = bigCase(dir, "");
  std::vector<std::string> outputs;
  std::vector<std::string> counts;
  for (const char* jobs : {"1", "2", "1"}) {
    const std::string out = dir.path(std::string("small-") + std::to_string(outputs.size()));
    const RunResult got =
        shrink(FAULTY_SHRINK_BINARY, {"--jobs", jobs, "-o", out, path}, "segv@addOrder*3");
    ASSERT_EQ(got.status, 0) << got.err;
    outputs.push_back(slurp(out));
    const std::string summary = summaryLine(got.err);
    ASSERT_NE(summary.find('('), std::string::npos) << got.err;
    counts.push_back(summary.substr(summary.find('(')));
  }
  // The same case, however many jobs tried candidates at once; the same
  // candidates, one at a time (--jobs 2 tries some that one at a time would
  // not have needed).
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
  EXPECT_EQ(counts[0], counts[2]);
}

// What the component writes as it fails (a checked build's message, say)
// is shown once, after the summary, for the case kept: not once for every
// candidate that failed on the way.
TEST(Shrink, ShowsWhatTheComponentWroteOnTheResultOnce) {
  const TempDir dir;
  const std::string path = bigCase(dir, "");
  const std::string message = "| faulty: order 0 is not where it was\n";
  const struct {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    bool summary_on_stdout;  // else on standard error, before what the component wrote
  } rows[] = {
      {"shrink", FAULTY_SHRINK_BINARY, {"-o", dir.path("a.txt"), path}, false},
      {"shrink, two jobs",
       FAULTY_SHRINK_BINARY,
       {"--jobs", "2", "-o", dir.path("b.txt"), path},
       false},
      {"hunt",
       FAULTY_HUNT_BINARY,
       {"--trusted", ORDTEST_SERVE_BINARY, "--keep", dir.path("k")},
       true},
  };
  for (const auto& row : rows) {
    const RunResult got = shrink(row.program, row.args, "complain@addOrder*3");
    const std::string& summary = row.summary_on_stdout ? got.out : got.err;
    EXPECT_NE(summary.find("shrunk "), std::string::npos) << row.name << ": " << got.err;
    size_t count = 0;
    for (size_t at = got.err.find("faulty: order"); at != std::string::npos;
         at = got.err.find("faulty: order", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1U) << row.name << ": " << got.err;
    const size_t shown = got.err.find("component output: 36 bytes in 1 line\n" + message);
    EXPECT_NE(shown, std::string::npos) << row.name << ": " << got.err;
    if (!row.summary_on_stdout) {
      EXPECT_LT(got.err.find("shrunk "), shown) << row.name;
    }
  }
  // In JSON, a field of hunt's summary of the shrink.
  const RunResult json = shrink(
      FAULTY_HUNT_BINARY, {"--json", "--trusted", ORDTEST_SERVE_BINARY, "--keep", dir.path("j")},
      "complain@addOrder*3");
  const std::string line = json.out.substr(json.out.find("{\"shrunk\":true"));
  EXPECT_NE(line.find("\"component_output\":{\"bytes\":36,\"lines\":1,\"head\":\"faulty: order 0 "
                      "is not where it was\\u000a\""),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.err.find("faulty: order"), std::string::npos) << json.err;
}

// Interrupted as it shrinks a wrong result, shrink writes its best case so
// far with the trusted answers, from a trusted server as from a trusted
// record program. The faulty component, with no fault that ends it, finds
// nothing where the model finds orders; its nap on each run's first search
// tells the test (outside the sandbox) how many runs it has made.
TEST(Shrink, InterruptedKeepsTheBestSoFarWithEitherTrusted) {
  const TempDir dir;
  std::string commands;
  for (int i = 0; i < 400; ++i) commands += "AddOrder " + std::to_string(i) + " 7\n";
  commands += "SearchByDate 0 1000\nCheckCorrectness 0 0\n";
  const std::string path = dir.write("wrong.txt", commands);
  struct Row {
    const char* option;
    const char* program;
  };
  for (const Row& row :
       {Row{"--trusted-server", MODEL_SERVE_BINARY}, Row{"--trusted", MODEL_RECORD_BINARY}}) {
    const std::string fired = dir.path(std::string("fired") + row.option);
    const std::string out = dir.path(std::string("small") + row.option + ".txt");
    RunOptions options({},
                       {"ORDTEST_TEST_FAULT=nap@searchByDate#1", "ORDTEST_TEST_FIRED=" + fired});
    options.during = [&fired](pid_t pid) {
      waitForFile(fired, 3);  // the original, its confirmation, a candidate
      kill(pid, SIGINT);
    };
    const RunResult got = runBinary(
        FAULTY_SHRINK_BINARY, {"--no-sandbox", row.option, row.program, "-o", out, path}, options);
    EXPECT_EQ(got.signal, SIGINT) << row.option << ": " << got.err;
    EXPECT_NE(got.err.find("; interrupted by SIGINT, the best so far"), std::string::npos)
        << row.option << ": " << got.err;
    const std::string kept = slurp(out);
    const std::string answers = slurp(out + ".ans");
    EXPECT_NE(kept.find("SearchByDate 0 "), std::string::npos) << row.option << ": " << kept;
    EXPECT_NE(answers.find("> "), std::string::npos) << row.option << ": " << answers;
  }
}

// A hang shrunk without --timeout ends at --max-time all the same, with the
// best so far. Former bug: the original's runs had no limit, and the shrink
// waited on the hang for ever.
TEST(Shrink, AHangWithoutATimeoutStopsAtMaxTime) {
  const TempDir dir;
  std::string commands;
  for (int i = 0; i < 50; ++i) commands += "AddOrder " + std::to_string(i) + " 7\n";
  commands += "DeleteOrders 4321 5\n";
  const std::string path = dir.write("hang.txt", commands);
  const std::string out = dir.path("small.txt");
  const RunResult got =
      shrink(FAULTY_SHRINK_BINARY, {"--max-time", "1", "-o", out, path}, "loop@deleteOrders=4321");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.err.find("stopped at --max-time, the best so far"), std::string::npos) << got.err;
  EXPECT_NE(slurp(out).find("DeleteOrders 4321"), std::string::npos) << slurp(out);
}

TEST(Shrink, Refusals) {
  const TempDir dir;
  const std::string path =
      dir.writeCase("t", "AddOrder 1 2\nSearchByDate 0 9\nCheckCorrectness 0 0\n", "> ;\n");
  const std::string no_answers =
      dir.write("n", "AddOrder 1 2\nSearchByDate 0 9\nCheckCorrectness 0 0\n");
  const std::string out = dir.path("small.txt");
  struct Row {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    std::string fault;
    int status;
    std::string message;  // the start of standard error
  };
  const Row rows[] = {
      {"a case that does not fail",
       FAULTY_SHRINK_BINARY,
       {"-o", out, path},
       "",
       1,
       "faulty-shrink: " + path + " does not fail: nothing to shrink"},
      {"a wrong result without --trusted",
       BUGGY_SHRINK_BINARY,
       {"-o", out, dir.path("w")},
       "",
       2,
       "buggy-shrink: " + dir.path("w") + " fails by a wrong result: shrinking it needs --trusted"},
      // A trusted build's -record runs through the -serve beside it.
      {"a trusted -record whose component crashes",
       BUGGY_SHRINK_BINARY,
       {"--trusted", FAULTY_RECORD_BINARY, "-o", out, dir.path("w")},
       "segv@addOrder#1",
       4,
       // (how it failed is the sanitizers' when they run)
       "buggy-shrink: the trusted server failed: "},
      {"a trusted server that crashes",
       BUGGY_SHRINK_BINARY,
       {"--trusted-server", FAULTY_SERVE_BINARY, "-o", out, dir.path("w")},
       "segv@addOrder#1",
       4,
       // (how it failed is the sanitizers' when they run)
       "buggy-shrink: the trusted server failed: "},
      {"--trusted and --trusted-server",
       BUGGY_SHRINK_BINARY,
       {"--trusted", "x", "--trusted-server", "y", "-o", out, dir.path("w")},
       "",
       2,
       "buggy-shrink: give --trusted or --trusted-server, not both"},
      {"a trusted program that prints no answers",
       BUGGY_SHRINK_BINARY,
       {"--trusted", "/bin/true", "-o", out, dir.path("w")},
       "",
       4,
       "buggy-shrink: the trusted program's answers do not hold an entry per check (0 for 1 "
       "checks)"},
      {"a trusted program that agrees with the component, but not the case's .ans",
       BUGGY_SHRINK_BINARY,
       {"--trusted", BUGGY_RECORD_BINARY, "-o", out, dir.path("w")},
       "",
       1,
       "buggy-shrink: " + dir.path("w") +
           " does not fail against the trusted program's answers, but fails against " +
           dir.path("w") + ".ans: the trusted program agrees with the component"},
      {"a case that does not crash, without .ans or --trusted",
       FAULTY_SHRINK_BINARY,
       {"-o", out, no_answers},
       "",
       2,
       "faulty-shrink: " + no_answers + ".ans: no such file"},
      {"no scratch folder",
       FAULTY_SHRINK_BINARY,
       {"-o", out, path},
       "TMPDIR=/nonexistent",
       2,
       "faulty-shrink: cannot make a scratch folder in /nonexistent: No such file or directory"},
      {"no -o", FAULTY_SHRINK_BINARY, {path}, "", 2, "faulty-shrink: -o OUT is needed"},
      {"a case that is not a regular file",
       FAULTY_SHRINK_BINARY,
       {"-o", out, "/dev/zero"},
       "",
       2,
       "faulty-shrink: /dev/zero: not a regular file"},
  };
  // The buggy component keeps order 5 on date 1: the check expects none.
  dir.writeCase("w", "AddOrder 5 1\nDeleteOrders 1 5\nSearchByDate 0 9\nCheckCorrectness 0 0\n",
                "> ;\n");
  for (const Row& row : rows) {
    const RunResult got = shrink(row.program, row.args, row.fault);
    EXPECT_EQ(got.status, row.status) << row.name << ": " << got.err;
    EXPECT_NE(got.err.find(row.message), std::string::npos) << row.name << ": " << got.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << row.name;
  }
}

// Former bugs.

// A trusted program that writes more than a pipe holds and exits at once:
// its answers were read only until it was seen to exit, and came short.
TEST(Shrink, ATrustedProgramsAnswersAreReadToTheirEnd) {
  const TempDir dir;
  std::string commands = "AddOrder 5 1\nDeleteOrders 1 5\nSearchByDate 0 9\nCheckCorrectness 0 0\n";
  std::string answers;
  for (int i = 0; i < 60000; ++i) {
    commands += "CheckCorrectness 0 0\n";
    answers += "> ;\n";
  }
  answers += "> ;\n";
  const std::string path = dir.writeCase("w", commands, "> ;\n");
  const std::string printed = dir.write("answers", answers);
  const std::string trusted = dir.write("trusted.sh", "#!/bin/sh\nexec cat '" + printed + "'\n");
  ASSERT_EQ(chmod(trusted.c_str(), 0755), 0);
  const std::string out = dir.path("small.txt");
  const RunResult got = shrink(BUGGY_SHRINK_BINARY, {"--trusted", trusted, "-o", out, path}, "");
  EXPECT_EQ(got.status, 0) << got.err;
  // Its answers are the same for every candidate: an order found fails.
  EXPECT_EQ(slurp(out), "AddOrder 0 0\nSearchByDate 0 0\nCheckCorrectness 0 0\n");
}

}  // namespace

namespace {

// Shrinks commands (whose check at failing fails against the trusted model)
// on the buggy model's servers, in process, with snapshots or without; the
// candidates that failed on runs from a snapshot in resumed.
CaseCommands shrinkInProcess(const CaseCommands& commands, size_t failing, bool snapshots,
                             uint64_t& resumed) {
  ordtest::shrink_parts::Options options;
  options.trusted = options.trusted_server = MODEL_SERVE_BINARY;
  ordtest::shrink_parts::Shrinker shrinker(options, ::testing::TempDir());
  shrinker.setServer(BUGGY_SERVE_BINARY);
  shrinker.setLimits(ordtest::Limits{10, 30, 0}, true);
  shrinker.useSnapshots(snapshots);
  ordtest::Failure target;
  target.kind = ordtest::Failure::Kind::kCheck;
  target.position = failing;
  ordtest::ReduceProgress progress;
  CaseCommands result = ordtest::reduce(
      commands, failing,
      [&](const CaseCommands& candidate, size_t job, size_t shared) {
        return shrinker.failsAs(candidate, target, job, shared);
      },
      {}, progress);
  resumed = shrinker.resumed();
  return result;
}

}  // namespace

// Candidates that share a long prefix with the best case so far go on from
// snapshots of both servers there: the result is the one that runs from
// the start find, and some candidates did fail on runs from a snapshot.
TEST(Shrinker, CandidatesFromSnapshotsFindWhatWholeRunsFind) {
  CaseCommands commands;
  for (uint32_t i = 0; i < 6000; ++i) commands.push_back({Keyword::kAddOrder, 1000 + i % 977, i});
  commands.push_back({Keyword::kAddOrder, 7, 1});
  for (uint32_t i = 0; i < 6000; ++i) commands.push_back({Keyword::kAddOrder, 3000 + i % 911, i});
  commands.push_back({Keyword::kDeleteOrders, 3, 7});  // the buggy model keeps date 7
  commands.push_back({Keyword::kSearchByDate, 0, 9});
  commands.push_back({Keyword::kCheckCorrectness, 0, 0});
  uint64_t resumed = 0;
  uint64_t none = 0;
  const CaseCommands from_snapshots = shrinkInProcess(commands, commands.size() - 1, true, resumed);
  const CaseCommands whole = shrinkInProcess(commands, commands.size() - 1, false, none);
  EXPECT_EQ(from_snapshots, whole);
  EXPECT_EQ(whole.size(), 4U);
  EXPECT_GT(resumed, 0U);
  EXPECT_EQ(none, 0U);
}
