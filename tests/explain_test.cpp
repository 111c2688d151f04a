// ordtest-explain, in-process against the shipped component, and its
// difference text on lists that component never returns.
#include "explain.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ordtest.h"
#include "temp_dir.h"
#include "version.h"

namespace {

struct ExplainRun {
  int status;
  std::string out;
};

ExplainRun explain(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"ordtest-explain"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  const int status = runExplain(static_cast<int>(argv.size()), argv.data(), out);
  return {status, out.str()};
}

// Runs the case through ordtest in-process and returns its Correctness line.
std::string ordtestCorrectness(const std::string& path) {
  const char* argv[] = {"ordtest", path.c_str()};
  std::ostringstream out;
  runOrdtest(2, argv, out);
  const std::string text = out.str();
  return text.substr(text.find("Correctness"));
}

TEST(Explain, ReportsWhereEachFailingCheckStands) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string commands;
    std::string answers;
    int status;
    std::string report;
  };
  const Row rows[] = {
      {"all pass",
       {},
       "SearchByDate 1 2\nCheckCorrectness 0 0\n",
       "> ;\n",
       0,
       "Correctness = 100%\n"},
      {"no check at all",
       {},
       "AddOrder 1 2\n",
       "> 5 ;\n",
       0,
       "Correctness = n/a (no checks were run)\n"},
      {"a check before any search",
       {},
       "title\n\nCheckCorrectness 0 0\n",
       "\n> 4 5 ;\n",
       1,
       "check 1 (line 3): no search yet against entry 1 (line 2): expected 2 values, found 0\n"
       "Correctness = 0%\n"},
      {"the latest search, and no entry left",
       {"--all"},
       "SearchByDate 1 2\nSearchByDateOrdering 3 4\r\nCheckCorrectness 0 0\n  CheckCorrectness",
       "",
       0,
       "check 1 (line 3): SearchByDateOrdering 3 4 (line 2) against no entry left: passed\n"
       "Correctness = 100%\n"},
      {"passing checks only with --all",
       {},
       "SearchByDate 7 -1 CheckCorrectness 0 0\nCheckCorrectness 0 0\n",
       "> ;\ncase 2\n> 9 ;\n",
       1,
       "check 2 (line 2): SearchByDate 7 4294967295 (line 1) against entry 2 (line 3): expected 1 "
       "values, found 0\n"
       "Correctness = 50%\n"},
      {"--max lists the first failures and counts all",
       {"--max", "1"},
       "CheckCorrectness 0 0\nCheckCorrectness 0 0\nCheckCorrectness 0 0\n",
       "> 1 ;\n> 2 ;\n> ;\n",
       1,
       "check 1 (line 1): no search yet against entry 1 (line 1): expected 1 values, found 0\n"
       "Correctness = 33%\n"},
      {"--max 0 lists none",
       {"--max", "0"},
       "CheckCorrectness 0 0\n",
       "> 1 ;\n",
       1,
       "Correctness = 0%\n"},
      {"--json",
       {"--json", "--all"},
       "SearchByDate 1 2\nCheckCorrectness 0 0\nCheckCorrectness 0 0\n",
       "> ;\n",
       0,
       "{\"check\":1,\"line\":2,\"passed\":true,\"search\":{\"keyword\":\"SearchByDate\","
       "\"first\":1,\"second\":2,\"line\":1},\"entry\":{\"number\":1,\"line\":1},"
       "\"expected_count\":0,\"found_count\":0}\n"
       "{\"check\":2,\"line\":3,\"passed\":true,\"search\":{\"keyword\":\"SearchByDate\","
       "\"first\":1,\"second\":2,\"line\":1},\"entry\":null,\"expected_count\":0,"
       "\"found_count\":0}\n"
       "{\"summary\":true,\"checks\":2,\"passed\":2,\"failed\":0,\"percent\":100,"
       "\"correctness\":\"Correctness = 100%\"}\n"},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    const std::string path = dir.writeCase("t", row.commands, row.answers);
    std::vector<std::string> args = row.options;
    args.push_back(path);
    const ExplainRun got = explain(args);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.out, row.report) << row.name;
    if (row.options.empty()) {
      EXPECT_EQ(got.out.substr(got.out.find("Correctness")), ordtestCorrectness(path)) << row.name;
    }
  }
}

TEST(Explain, CommandLineAndFiles) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", "CheckCorrectness 0 0", "> ;");
  dir.write("lonely", "");
  const std::string usage = "usage: ordtest-explain [--all] [--max N] [--json] TestCase#\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // empty: only the status is checked
  };
  const Row rows[] = {
      {"no argument", {}, 2, usage},
      {"two test cases", {path, path}, 2, usage},
      {"unknown option", {"--bogus", path}, 2, usage},
      {"--max without a number", {"--max", "x", path}, 2, usage},
      {"--max at the end", {path, "--max"}, 2, usage},
      {"no answer file", {dir.path("lonely")}, 2, "TestCase file or answer doesn't exist!\n"},
      {"--version", {"--version"}, 0, std::string("ordtest-explain ") + kOrdtestVersion + "\n"},
      {"--help", {"--help"}, 0, ""},
  };
  for (const Row& row : rows) {
    const ExplainRun got = explain(row.args);
    EXPECT_EQ(got.status, row.status) << row.name;
    if (!row.out.empty()) {
      EXPECT_EQ(got.out, row.out) << row.name;
    }
  }
  EXPECT_EQ(explain({"--help"}).out.rfind(usage, 0), 0U);
}

TEST(Explain, DescribesHowListsDiffer) {
  std::vector<uint32_t> long_list;
  for (uint32_t i = 0; i < 20; ++i) long_list.push_back(i);
  std::vector<uint32_t> long_changed = long_list;
  long_changed[10] = 99;
  struct Row {
    const char* name;
    std::vector<uint32_t> expected;
    std::vector<uint32_t> actual;
    const char* text;
  };
  const Row rows[] = {
      {"equal", {1, 2}, {1, 2}, "passed"},
      {"both empty", {}, {}, "passed"},
      {"lengths differ", {1, 2, 3}, {1, 2}, "expected 3 values, found 2"},
      {"order matters",
       {3, 1, 2},
       {1, 2, 3},
       "value 1 differs: expected 3, found 1; expected [3 1 2], found [1 2 3]"},
      {"long lists shortened around the difference", long_list, long_changed,
       "value 11 differs: expected 10, found 99; expected [... 7 8 9 10 11 12 13 ...], "
       "found [... 7 8 9 99 11 12 13 ...]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeDifference(row.expected, row.actual), row.text) << row.name;
  }
}

TEST(Ordtest, HelpAndVersion) {
  struct Row {
    const char* arg;
    const char* first_line;
  };
  const std::string version = std::string("ordtest ") + kOrdtestVersion + "\n";
  const Row rows[] = {{"--help", "usage: ./ordtest TestCase#\n"}, {"--version", version.c_str()}};
  for (const Row& row : rows) {
    const char* argv[] = {"ordtest", row.arg};
    std::ostringstream out;
    EXPECT_EQ(runOrdtest(2, argv, out), 0) << row.arg;
    EXPECT_EQ(out.str().rfind(row.first_line, 0), 0U) << row.arg;
  }
  // Any other single argument is a test case, a file named --help included.
  const TempDir dir;
  dir.writeCase("--help", "CheckCorrectness 0 0", "> ;");
  const std::string path = dir.path("--help");
  const char* argv[] = {"ordtest", path.c_str()};
  std::ostringstream out;
  EXPECT_EQ(runOrdtest(2, argv, out), 0);
  EXPECT_NE(out.str().find("Correctness = 100%"), std::string::npos);
}

}  // namespace
