// Shrinking a failing case: the reducer alone against plain predicates (what
// it keeps, and that the result is 1-minimal), and ordtest-shrink through the
// real binaries on planted faults, with its refusals and its determinism.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ordtest/reduce.h"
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
    ordtest::ReduceProgress progress;
    const CaseCommands got = ordtest::reduce(start, *at, fails, {}, progress);
    EXPECT_EQ(got, row.expected) << row.name;
    EXPECT_LT(progress.candidates, 500U) << row.name;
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

// A generated case of many commands, with the planted fault's trigger in it.
std::string bigCase(const TempDir& dir, const std::string& extra_at_70_percent) {
  const RunResult made =
      runBinary(ORDTEST_GEN_BINARY, {"--seed", "9", "--commands", "20000", "--keys", "1000"});
  std::string text = made.out;
  const size_t at = text.find('\n', text.size() * 7 / 10);
  text.insert(at + 1, extra_at_70_percent);
  return dir.write("big.txt", text);
}

// The summary line: the last of standard error (a sanitized build's component
// may have written its reports before it).
std::string summaryLine(const std::string& err) {
  const size_t end = err.empty() ? 0 : err.size() - 1;
  const size_t from = err.rfind('\n', end == 0 ? 0 : end - 1);
  return err.substr(from == std::string::npos || end == 0 ? 0 : from + 1);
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

TEST(Shrink, PlantedFaultsShrinkToWhatTheyNeed) {
  struct Row {
    const char* name;
    const char* program;
    const char* fault;
    std::string planted;  // inserted at 70% of the case
    std::vector<std::string> options;
    std::string expected;  // the shrunk case
  };
  const std::string trusted = MODEL_RECORD_BINARY;
  const Row rows[] = {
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
      {"the same, with the trusted answers from its server",
       BUGGY_SHRINK_BINARY,
       "",
       "",
       {"--trusted-server", MODEL_SERVE_BINARY},
       "AddOrder 0 0\nDeleteOrders 0 0\nSearchByDate 0 0\nCheckCorrectness 0 0\n"},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    const std::string path = bigCase(dir, row.planted);
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-o", dir.path("small.txt"), path});
    const RunResult got = shrink(row.program, args, row.fault);
    EXPECT_EQ(got.status, 0) << row.name << ": " << got.err;
    EXPECT_EQ(slurp(dir.path("small.txt")), row.expected) << row.name;
    EXPECT_EQ(summaryLine(got.err).rfind("shrunk 20,0", 0), 0U) << row.name << ": " << got.err;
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
    counts.push_back(summary.substr(summary.find('(')));
  }
  // The same case, however many jobs tried candidates at once; the same
  // candidates, one at a time (--jobs 2 tries some that one at a time would
  // not have needed).
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
  EXPECT_EQ(counts[0], counts[2]);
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
      {"a trusted program that crashes",
       BUGGY_SHRINK_BINARY,
       {"--trusted", FAULTY_RECORD_BINARY, "-o", out, dir.path("w")},
       "segv@addOrder#1",
       3,
       // (how the component failed is the sanitizers' when they run)
       "buggy-shrink: the trusted program failed (status 3): component failed: "},
      {"a trusted server that crashes",
       BUGGY_SHRINK_BINARY,
       {"--trusted-server", FAULTY_SERVE_BINARY, "-o", out, dir.path("w")},
       "segv@addOrder#1",
       3,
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
       3,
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
