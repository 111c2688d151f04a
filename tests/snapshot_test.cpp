// Snapshots of a kept server: a run that goes on from one sees what a run
// from the start sees there, from the same state every time; a failure in it
// lies where it lies in the whole case; and a snapshot that is gone (dropped,
// or its server ended) says so without running anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/command_source.h"
#include "ordtest/process/proc.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/lockstep.h"
#include "ordtest/run/outcome.h"
#include "ordtest/run/server_run.h"

namespace {

using ordtest::CaseCommands;
using ordtest::Keyword;
using ordtest::Outcome;
using ordtest::PrefixPlan;

// Every check's line and the result it read.
struct Seen final : ordtest::RunObserver {
  bool check(const ordtest::Command& check, const ordtest::Command&,
             const std::vector<uint32_t>& result) override {
    checks.emplace_back(check.line, result);
    return true;
  }
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> checks;
};

// Adds, deletes and searches over a few dates, a check after most searches
// and a few checks of their own; the command at 150 is a check, whose
// search lies before it.
CaseCommands mixedCase() {
  std::mt19937 random(7);
  const auto draw = [&random](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  CaseCommands commands;
  for (uint32_t i = 0; commands.size() < 300; ++i) {
    const uint32_t date = draw(40);
    switch (draw(6)) {
      case 0:
      case 1:
      case 2:
        commands.push_back({Keyword::kAddOrder, date, i});
        break;
      case 3:
        commands.push_back({Keyword::kDeleteOrders, date, date + draw(5)});
        break;
      default:
        commands.push_back({draw(2) == 0 ? Keyword::kSearchByDate : Keyword::kSearchByDateOrdering,
                            date, date + draw(20)});
        commands.push_back({Keyword::kCheckCorrectness, 0, 0});
    }
  }
  commands[149] = {Keyword::kSearchByDate, 0, 40};
  commands[150] = {Keyword::kCheckCorrectness, 0, 0};
  return commands;
}

ordtest::RunSettings settingsFor(const char* server) {
  ordtest::RunSettings settings;
  settings.server = server;
  settings.limits.cpu_seconds = 5;
  settings.limits.wall_seconds = 20;
  return settings;
}

Outcome runFrom(ordtest::WarmServer& server, const CaseCommands& commands, size_t from, size_t take,
                Seen& seen) {
  PrefixPlan plan;
  plan.from = from;
  plan.from_key = ordtest::prefixKey(commands, from);
  plan.take = take;
  plan.take_key = ordtest::prefixKey(commands, take);
  ordtest::ListSource source(commands, from);
  return server.run(source, seen, nullptr, &plan);
}

// In a sandbox, and out of one (where a holder whose run ended is the
// tool's child).
class SnapshotsIn : public ::testing::TestWithParam<ordtest::SandboxMode> {};

TEST_P(SnapshotsIn, ARunFromOneSeesWhatTheWholeRunSawThere) {
  const ordtest::DescendantScope scope;
  const CaseCommands commands = mixedCase();
  ordtest::RunSettings settings = settingsFor(MODEL_SERVE_BINARY);
  settings.sandbox = GetParam();
  ordtest::WarmServer server(settings);
  Seen whole;
  ASSERT_EQ(runFrom(server, commands, 0, 0, whole).kind, Outcome::Kind::kCompleted);
  ASSERT_TRUE(server.keepsSnapshots());
  Seen taking;
  ASSERT_EQ(runFrom(server, commands, 0, 150, taking).kind, Outcome::Kind::kCompleted);
  EXPECT_EQ(taking.checks, whole.checks);
  ASSERT_TRUE(server.holds(150, ordtest::prefixKey(commands, 150)));
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> rest;
  for (const auto& check : whole.checks) {
    if (check.first > 150) rest.push_back(check);
  }
  ASSERT_EQ(rest.front().first, 151U);  // the check that reads the search before the snapshot
  // Three times from the same snapshot: each run starts from it as it was.
  for (int run = 0; run < 3; ++run) {
    Seen resumed;
    const Outcome outcome = runFrom(server, commands, 150, 0, resumed);
    ASSERT_EQ(outcome.kind, Outcome::Kind::kCompleted)
        << "run " << run << ": " << ordtest::failureText(outcome);
    EXPECT_EQ(resumed.checks, rest) << "run " << run;
    EXPECT_EQ(outcome.counts.run, rest.size());
  }
  // A run from a snapshot takes one further on, which a later run uses.
  Seen again;
  ASSERT_EQ(runFrom(server, commands, 150, 250, again).kind, Outcome::Kind::kCompleted);
  ASSERT_TRUE(server.holds(250, ordtest::prefixKey(commands, 250)));
  Seen last;
  ASSERT_EQ(runFrom(server, commands, 250, 0, last).kind, Outcome::Kind::kCompleted);
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> tail;
  for (const auto& check : whole.checks) {
    if (check.first > 250) tail.push_back(check);
  }
  EXPECT_EQ(last.checks, tail);
  // Different commands before 150 make a different key: not held.
  CaseCommands other = commands;
  other[3].first += 1;
  EXPECT_FALSE(server.holds(150, ordtest::prefixKey(other, 150)));
}

INSTANTIATE_TEST_SUITE_P(Sandbox, SnapshotsIn,
                         ::testing::Values(ordtest::SandboxMode::kAuto,
                                           ordtest::SandboxMode::kOff));

// A failure after the snapshot (an exception, which ends the server) is told
// at its command of the whole case, and the server that ended takes its
// snapshots with it.
TEST(Snapshots, AFailureInARunFromOneLiesWhereItLiesInTheCase) {
  const ordtest::DescendantScope scope;
  CaseCommands commands;
  for (uint32_t i = 0; i < 10; ++i) commands.push_back({Keyword::kSearchByDate, i, i});
  ordtest::RunSettings settings = settingsFor(FAULTY_SERVE_BINARY);
  settings.env = {"ORDTEST_TEST_FAULT=std@searchByDate#7"};
  ordtest::WarmServer server(settings);
  Seen seen;
  const Outcome whole = runFrom(server, commands, 0, 4, seen);
  ASSERT_EQ(whole.kind, Outcome::Kind::kException) << ordtest::failureText(whole);
  EXPECT_EQ(whole.command.line, 7U);
  EXPECT_FALSE(server.holds(4, ordtest::prefixKey(commands, 4)));  // gone with its server
  // Taken on a run that passes (the fault is past its end) ...
  const CaseCommands prefix(commands.begin(), commands.begin() + 5);
  ASSERT_EQ(runFrom(server, prefix, 0, 4, seen).kind, Outcome::Kind::kCompleted);
  ASSERT_TRUE(server.holds(4, ordtest::prefixKey(commands, 4)));
  // ... a run from it counts the calls the component made before it.
  const Outcome resumed = runFrom(server, commands, 4, 0, seen);
  ASSERT_EQ(resumed.kind, Outcome::Kind::kException) << ordtest::failureText(resumed);
  EXPECT_EQ(resumed.command.line, 7U);
  EXPECT_EQ(resumed.stage, ordtest::Stage::kCall);
  const Outcome gone = runFrom(server, commands, 4, 0, seen);
  EXPECT_EQ(gone.kind, Outcome::Kind::kNotStarted);
  EXPECT_TRUE(gone.snapshot_gone);
}

// A copy of a process keeps only the thread that made it: a component
// with a thread of its own keeps no snapshot, and its runs go on as ever.
TEST(Snapshots, NoneOfAComponentWithThreadsOfItsOwn) {
  const ordtest::DescendantScope scope;
  const CaseCommands commands = mixedCase();
  ordtest::RunSettings settings = settingsFor(FAULTY_SERVE_BINARY);
  settings.env = {"ORDTEST_TEST_THREAD=1"};
  ordtest::WarmServer server(settings);
  Seen seen;
  for (int run = 0; run < 2; ++run) {
    const Outcome outcome = runFrom(server, commands, 0, 150, seen);
    ASSERT_EQ(outcome.kind, Outcome::Kind::kCompleted) << ordtest::failureText(outcome);
    EXPECT_FALSE(server.holds(150, ordtest::prefixKey(commands, 150)));
  }
}

// The server holds a few snapshots; the one used least recently goes first,
// and its holder's process with it.
TEST(Snapshots, TheOneUsedLeastRecentlyIsDropped) {
  const ordtest::DescendantScope scope;
  const CaseCommands commands = mixedCase();
  ordtest::WarmServer server(settingsFor(MODEL_SERVE_BINARY));
  Seen seen;
  const size_t most = ordtest::WarmServer::kMostSnapshots;
  for (size_t k = 1; k <= most + 1; ++k) {
    if (k == most + 1) {
      // The first, used again, so that the second is the oldest.
      ASSERT_EQ(runFrom(server, commands, 10, 0, seen).kind, Outcome::Kind::kCompleted);
    }
    ASSERT_EQ(runFrom(server, commands, 0, 10 * k, seen).kind, Outcome::Kind::kCompleted);
  }
  for (size_t k = 1; k <= most + 1; ++k) {
    EXPECT_EQ(server.holds(10 * k, ordtest::prefixKey(commands, 10 * k)), k != 2) << k;
  }
  const Outcome gone = runFrom(server, commands, 20, 0, seen);
  EXPECT_TRUE(gone.snapshot_gone);
  EXPECT_EQ(runFrom(server, commands, 30, 0, seen).kind, Outcome::Kind::kCompleted);
  // The holders alive are the ones held: the dropped one has ended.
  size_t holders = 0;
  std::vector<pid_t> todo = ordtest::childrenOf("/proc", ::getpid());
  for (size_t i = 0; i < todo.size(); ++i) {
    std::string name = ordtest::readSmall("/proc/" + std::to_string(todo[i]) + "/comm");
    ordtest::ProcStat stat;
    if (name == "ordtest-holder\n" && ordtest::readProcStat("/proc", todo[i], stat) &&
        stat.state != 'Z') {
      ++holders;
    }
    for (const pid_t child : ordtest::childrenOf("/proc", todo[i])) todo.push_back(child);
  }
  EXPECT_EQ(holders, most);
}

// Hunt's candidates: both servers go on from their snapshots at the same
// prefix, and the divergence is found where a run from the start finds it.
TEST(Snapshots, ALockstepRunFromThemFindsWhatTheWholeRunFinds) {
  const ordtest::DescendantScope scope;
  CaseCommands commands;
  commands.push_back({Keyword::kAddOrder, 7, 1});
  for (uint32_t i = 0; i < 9000; ++i) commands.push_back({Keyword::kAddOrder, 100 + i % 300, i});
  commands.push_back({Keyword::kDeleteOrders, 3, 7});  // the buggy model keeps date 7
  commands.push_back({Keyword::kSearchByDate, 0, 9});
  ordtest::Lockstep lockstep(settingsFor(MODEL_SERVE_BINARY), settingsFor(BUGGY_SERVE_BINARY));
  const ordtest::LockstepResult whole = lockstep.run(commands);
  ASSERT_EQ(whole.kind, ordtest::LockstepResult::Kind::kDiverged);
  ordtest::LockstepOptions options;
  options.snapshots = true;
  options.shared = 8500;
  for (const size_t from : {size_t{0}, size_t{8500}}) {  // takes one, then goes on from it
    const ordtest::LockstepResult got = lockstep.run(commands, options);
    EXPECT_EQ(got.from, from);
    EXPECT_EQ(got.kind, whole.kind) << "from " << from;
    EXPECT_EQ(got.position, whole.position) << "from " << from;
    EXPECT_EQ(got.trusted, whole.trusted) << "from " << from;
    EXPECT_EQ(got.mine, whole.mine) << "from " << from;
  }
  // A prefix that is not the one taken: from the start.
  CaseCommands other = commands;
  other[5].second += 1;
  EXPECT_EQ(lockstep.run(other, options).from, 0U);
}

}  // namespace
