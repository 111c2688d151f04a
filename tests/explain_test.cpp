// ordtest-explain in-process against the shipped component: where each
// check stands (lines pinned with operands, values and marks on lines of
// their own, CRLF, and cases larger than a block), the command line, JSON
// mode, and the difference text on lists that component never returns.
#include "ordtest/tools/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ordtest/core/ordtest.h"
#include "ordtest/core/version.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using namespace ordtest;

// In-process, the tool is told where its server is.
RunResult explain(const std::vector<std::string>& args, size_t block = 128 << 10) {
  // The server option goes first on purpose: a row may pass "--", and an option placed after that
  // would be read as a test case.
  std::vector<std::string> with_server = {"--server", ORDTEST_SERVE_BINARY};
  with_server.insert(with_server.end(), args.begin(), args.end());
  // The lambda binds the block size, because runInProcess calls a function of argc, argv and an
  // Output, while runExplain takes the size as a fourth argument.
  return runInProcess([block](int argc, const char* const* argv,
                              Output& out) { return runExplain(argc, argv, out, block); },
                      "ordtest-explain", with_server);
}

// The Correctness line ordtest prints for the case.
std::string ordtestCorrectness(const std::string& path) {
  // The cut runs from the first "Correctness" to the end of the output, line end included. If the
  // word is absent, find gives npos and substr throws, so the calling test fails instead of
  // comparing an empty text.
  const std::string out = runInProcess(runOrdtest, "ordtest", {path}).out;
  return out.substr(out.find("Correctness"));
}

// How a report ends when no check failed. The <n> is what maskTime leaves in place of the measured
// memory, so this text matches only output that has gone through maskTime.
const char kEnd100[] = "peak resident memory = <n> KiB\nCorrectness = 100%\n";

// Compares the whole report, not parts of it, so an extra or missing line fails a row. The
// component finds nothing for any search, hence a check passes exactly when its entry is empty or
// no entry is left, and an entry with values is how a row provokes a failure.
TEST(Explain, ReportsWhereEachFailingCheckStands) {
  struct Row {
    const char* name;
    // Put before the path of the case. A row whose last option is "-t" names the case itself, and
    // no path is added.
    std::vector<std::string> options;
    std::string commands;
    std::string answers;
    int status;
    std::string report;  // with the peak memory masked
  };
  const Row rows[] = {
      {"all pass", {}, "SearchByDate 1 2\nCheckCorrectness 0 0\n", "> ;\n", 0, kEnd100},
      {"no check at all",
       {},
       "AddOrder 1 2\n",
       "",
       0,
       "peak resident memory = <n> KiB\nCorrectness = n/a (no checks were run)\n"},
      {"a check before any search",
       {},
       "title\n\nCheckCorrectness 0 0\n",
       "\n> 4 5 ;\n",
       1,
       "check 1 (line 3): no search yet against entry 1 (line 2): expected 2 values, found 0: "
       "expected [4 5], found []\n"
       "peak resident memory = <n> KiB\nCorrectness = 0%\n"},
      {"the latest search, and no entry left",
       {"--all"},
       "SearchByDate 1 2\nSearchByDateOrdering 3 4\r\nCheckCorrectness 0 0\n  CheckCorrectness",
       "",
       0,
       "check 1 (line 3): SearchByDateOrdering 3 4 (line 2) against no entry left: passed\n"
       "note: 1 check found no answer entry left, the first at line 3; it expected an empty "
       "list\n" +
           std::string(kEnd100)},
      {"operands and values on lines of their own: the keyword's and the mark's lines count",
       {},
       "SearchByDate\n7\n-1\n\nCheckCorrectness\n0\n0\n",
       "label\n>\n5\n6\n;\n",
       1,
       "check 1 (line 5): SearchByDate 7 4294967295 (line 1) against entry 1 (line 2): expected "
       "2 values, found 0: expected [5 6], found []\n"
       "peak resident memory = <n> KiB\nCorrectness = 0%\n"},
      {"CRLF line ends",
       {},
       "AddOrder 1 2\r\nSearchByDate 3\r\n4\r\nCheckCorrectness 0 0\r\n",
       "\r\n\r\n> 9\r\n;\r\n",
       1,
       "check 1 (line 4): SearchByDate 3 4 (line 2) against entry 1 (line 3): expected 1 value, "
       "found 0: expected [9], found []\n"
       "peak resident memory = <n> KiB\nCorrectness = 0%\n"},
      {"passing checks only with --all",
       {},
       "SearchByDate 7 -1 CheckCorrectness 0 0\nCheckCorrectness 0 0\n",
       "> ;\ncase 2\n> 9 ;\n",
       1,
       "check 2 (line 2): SearchByDate 7 4294967295 (line 1) against entry 2 (line 3): expected 1 "
       "value, found 0: expected [9], found []\n"
       "peak resident memory = <n> KiB\nCorrectness = 50%\n"},
      {"--max lists the first failures and counts all",
       {"--max=1"},
       "CheckCorrectness 0 0\nCheckCorrectness 0 0\nCheckCorrectness 0 0\n",
       "> 1 ;\n> 2 ;\n> ;\n",
       1,
       "check 1 (line 1): no search yet against entry 1 (line 1): expected 1 value, found 0: "
       "expected [1], found []\n"
       "\u2026 1 more failing checks not listed\n"
       "peak resident memory = <n> KiB\nCorrectness = 33%\n"},
      {"--max 0 lists none",
       {"--max", "0"},
       "CheckCorrectness 0 0\n",
       "> 1 ;\n",
       1,
       "\u2026 1 more failing checks not listed\n"
       "peak resident memory = <n> KiB\nCorrectness = 0%\n"},
      {"words that look like a command: case, one letter more, less or another; once each",
       {},
       "Addorder 1 2\nSEARCHBYDATE 3 4\nAddOrders 5\nCheckCorectness 0 0\nAddOrdex\n"
       "Addorder\nAdd 1 1\nCheckCorrectness 0 0\n",
       "> ;\n",
       0,
       "line 1: \"Addorder\" is not a command (did you mean AddOrder?)\n"
       "line 2: \"SEARCHBYDATE\" is not a command (did you mean SearchByDate?)\n"
       "line 3: \"AddOrders\" is not a command (did you mean AddOrder?)\n"
       "line 4: \"CheckCorectness\" is not a command (did you mean CheckCorrectness?)\n"
       "line 5: \"AddOrdex\" is not a command (did you mean AddOrder?)\n" +
           std::string(kEnd100)},
      {"--strict: an answer entry no check read fails the case",
       {"--strict"},
       "CheckCorrectness 0 0\n",
       "> ;\n> 1 ;\n",
       1,
       "note: 1 answer entry was not read by any check, the first at line 2\n" +
           std::string(kEnd100)},
      {"entries no check read are noted",
       {},
       "CheckCorrectness 0 0\n",
       "> ;\n\nx\n> 1 ;\n> 2 ;\n",
       0,
       "note: 2 answer entries were not read by any check, the first at line 4\n" +
           std::string(kEnd100)},
      {"options after the test case, and -- before one that starts with a dash",
       {"--", "-t"},
       "CheckCorrectness 0 0\n",
       "> ;\n",
       0,
       kEnd100},
  };
  for (const Row& row : rows) {
    // A new folder for each row, since every row writes its case under the same name, "-t".
    const TempDir dir;
    std::string path = dir.writeCase("-t", row.commands, row.answers);
    std::vector<std::string> args = row.options;
    // The empty test must come first: back() on an empty vector is undefined, and several rows
    // have no options.
    if (args.empty() || args.back() != "-t") args.push_back(path);
    // The row that passes a bare "-t" gives a relative name, which resolves only while the working
    // folder is the one holding the case.
    const TempDir::Cwd cwd(dir);
    const RunResult got = explain(args);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(maskTime(got.out), row.report) << row.name;
    // Where a row has no options, the closing line must also equal what ordtest itself prints for
    // the same files. rfind takes the last such line of the report, and the comparison runs to the
    // end of the text, so nothing may follow it.
    if (row.options.empty()) {
      EXPECT_EQ(got.out.substr(got.out.rfind("Correctness = ")), ordtestCorrectness(path))
          << row.name;
    }
  }
}

// A case of many blocks, read in small blocks and in the default size: every
// report gives the lines a plain count gives.
TEST(Explain, LinesHoldAcrossBlocks) {
  // The commands, the answers and the wanted report grow together, round by round. The line
  // numbers are counted here by hand, independently of the reader under test.
  std::string commands;
  std::string answers;
  std::string want;
  // Both counters hold the number, from 1, of the line the next append starts on. Each append must
  // therefore be followed by adding the line ends it contains, or every later number in the wanted
  // report is off.
  uint64_t line = 1;
  uint64_t answer_line = 1;
  for (int i = 1; i <= 3000; ++i) {
    // Searches with their operands split over lines, checks with words and
    // blank lines between, entries over several lines.
    const uint64_t search_line = line;
    commands += "SearchByDate\n" + std::to_string(i) + "\n" + std::to_string(i + 1) + "\n";
    line += 3;
    commands += "words\n\n";
    line += 2;
    const uint64_t check_line = line;
    commands += "CheckCorrectness 0\n0\n";
    line += 2;
    answers += "check " + std::to_string(i) + "\n";
    ++answer_line;
    const uint64_t entry_line = answer_line;
    answers += ">\n" + std::to_string(i) + "\n;\n";
    answer_line += 3;
    // Each entry expects the single value i and the component finds nothing, so all 3000 checks
    // fail and are listed. This also pins that, without --max, a list this long is not cut.
    want += "check " + std::to_string(i) + " (line " + std::to_string(check_line) +
            "): SearchByDate " + std::to_string(i) + " " + std::to_string(i + 1) + " (line " +
            std::to_string(search_line) + ") against entry " + std::to_string(i) + " (line " +
            std::to_string(entry_line) + "): expected 1 value, found 0: expected [" +
            std::to_string(i) + "], found []\n";
  }
  want += "peak resident memory = <n> KiB\nCorrectness = 0%\n";
  // Guards the point of the test: a case that fits in one block would cross no boundary. A round
  // adds at least 45 bytes of commands, so 3000 rounds give over 135000, more than even the
  // largest block below, 131072.
  ASSERT_GT(commands.size(), size_t{4} << 10);
  const TempDir dir;
  const std::string path = dir.writeCase("t", commands, answers);
  // Small blocks end in the middle of keywords, numbers and line ends at many different offsets.
  // The wanted text is the same for all four sizes, so a line count that depends on the block
  // shows up as a difference.
  for (const size_t block : {size_t{64}, size_t{1000}, size_t{4096}, size_t{128} << 10}) {
    const RunResult got = explain({path}, block);
    EXPECT_EQ(got.status, 1) << "block " << block;
    EXPECT_EQ(maskTime(got.out), want) << "block " << block;
  }
}

TEST(Explain, CommandLineAndFiles) {
  const TempDir dir;
  // The one check of this case passes, so a run that got as far as grading it would end with 0. A
  // status of 2 in a row that uses it must come from the arguments.
  const std::string path = dir.writeCase("t", "CheckCorrectness 0 0", "> ;");
  // Written without an answer file beside it. The message names the missing file, lonely.ans, and
  // not the test case.
  dir.write("lonely", "");
  // A usage error prints its own line and then this text, while a missing file gets its message
  // alone. The --help output starts with the same text.
  const std::string usage =
      "usage: ordtest-explain [--all] [--max N] [--json] [--strict] [--timeout S] "
      "[--wall-timeout S] [--memory-limit MIB] [--server PATH] [--env NAME[=VALUE]] TestCase\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // empty: only the status is checked
  };
  const Row rows[] = {
      {"no argument", {}, 2, "ordtest-explain: no test case given\n" + usage},
      {"two test cases",
       {path, path},
       2,
       "ordtest-explain: more than one test case given\n" + usage},
      {"unknown option",
       {"--bogus", path},
       2,
       "ordtest-explain: unknown option '--bogus'\n" + usage},
      {"unknown short option", {"-q", path}, 2, "ordtest-explain: unknown option '-q'\n" + usage},
      {"--max without a number",
       {"--max", "x", path},
       2,
       "ordtest-explain: option '--max' takes a whole number, not 'x'\n" + usage},
      {"--max at the end",
       {path, "--max"},
       2,
       "ordtest-explain: option '--max' needs a value\n" + usage},
      {"--timeout of 0",
       {"--timeout=0", path},
       2,
       "ordtest-explain: option '--timeout' takes a number of seconds above 0 and up to 1000000, "
       "not '0'\n" +
           usage},
      {"no answer file", {dir.path("lonely")}, 2, dir.path("lonely.ans") + ": no such file\n"},
      {"--help with a value",
       {"--help=1"},
       2,
       "ordtest-explain: option '--help' takes no value\n" + usage},
      {"--timeout out of range",
       {"--timeout", "1e300", path},
       2,
       "ordtest-explain: option '--timeout' takes a number of seconds above 0 and up to 1000000, "
       "not '1e300'\n" +
           usage},
      // The component named by its server's hello.
      {"--version",
       {"--version"},
       0,
       std::string("ordtest-explain ") + kVersion +
           " (component: the shipped one, which does nothing)\n"},
      {"--help", {"--help"}, 0, ""},
  };
  for (const Row& row : rows) {
    const RunResult got = explain(row.args);
    EXPECT_EQ(got.status, row.status) << row.name;
    // The --help row leaves its text empty and is checked for its status here; the start of its
    // output is checked after the loop.
    if (!row.out.empty()) {
      EXPECT_EQ(got.out, row.out) << row.name;
    }
  }
  // rfind with position 0 can match only at the very start, so a result of 0 means that the help
  // begins with the usage text. What follows is left open.
  EXPECT_EQ(explain({"--help"}).out.rfind(usage, 0), 0U);
}

TEST(Explain, JsonModeIsJsonThroughout) {
  const TempDir dir;
  const std::string path =
      dir.writeCase("t", "SearchByDate 1 2\nCheckCorrectness 0 0\nCheckCorrectness 0 0\n", "> ;\n");
  dir.write("lonely", "");
  dir.write("unreadable", "CheckCorrectness 0 0\n");
  // /proc/self/mem can be opened, but reading from its start fails, since nothing is mapped at
  // address 0. That gives a read error instead of a missing file, and unlike taking away
  // permissions it also works when the tests run as root.
  std::filesystem::create_symlink("/proc/self/mem", dir.path("unreadable.ans"));
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"checks and summary",
       {"--json", "--all", path},
       0,
       "{\"check\":1,\"line\":2,\"passed\":true,\"search\":{\"keyword\":\"SearchByDate\","
       "\"first\":1,\"second\":2,\"line\":1},\"entry\":{\"number\":1,\"line\":1},"
       "\"expected_count\":0,\"found_count\":0}\n"
       "{\"check\":2,\"line\":3,\"passed\":true,\"search\":{\"keyword\":\"SearchByDate\","
       "\"first\":1,\"second\":2,\"line\":1},\"entry\":null,\"expected_count\":0,"
       "\"found_count\":0}\n"
       "{\"summary\":true,\"checks\":2,\"passed\":2,\"failed\":0,\"percent\":100,"
       "\"unread_entries\":0,\"first_unread_line\":null,\"no_entry_checks\":1,"
       "\"first_no_entry_line\":3,\"not_listed\":0,\"peak_rss_kib\":<n>,"
       "\"correctness\":\"Correctness = 100%\"}\n"},
      {"a usage error",
       {"--json", "--max"},
       2,
       "{\"error\":\"ordtest-explain: option '--max' needs a value\",\"kind\":\"usage\","
       "\"usage\":\"usage: ordtest-explain [--all] [--max N] [--json] [--strict] [--timeout S] "
       "[--wall-timeout S] [--memory-limit MIB] [--server PATH] [--env NAME[=VALUE]] "
       "TestCase\"}\n"},
      {"a missing file",
       {"--json", dir.path("lonely")},
       2,
       "{\"error\":\"" + dir.path("lonely.ans") + ": no such file\",\"kind\":\"missing_file\"}\n"},
      {"a read error: the check whose entry was not read is not reported",
       {"--json", "--all", dir.path("unreadable")},
       2,
       "{\"error\":\"TestCase file or answer could not be read!\",\"kind\":\"read_error\"}\n"},
  };
  for (const Row& row : rows) {
    RunResult got = explain(row.args);
    // The memory figure differs from run to run, so it is replaced before comparing. The key with
    // its quotes and colon is 15 characters long, and the number runs to the next comma. Error
    // reports lack the key and are left as they are.
    const size_t rss = got.out.find("\"peak_rss_kib\":");
    if (rss != std::string::npos) {
      const size_t from = rss + 15;
      got.out.replace(from, got.out.find(',', from) - from, "<n>");
    }
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.out, row.out) << row.name;
  }
}

// Calls describeDifference directly, because the shipped component returns only empty lists and
// could never produce most of these texts.
TEST(Explain, DescribesHowListsDiffer) {
  std::vector<uint32_t> long_list;
  // The values 0 to 19: 20 of them, enough to pass the length of 16 up to which a list is printed
  // whole.
  for (uint32_t i = 0; i < 20; ++i) long_list.push_back(i);
  std::vector<uint32_t> long_changed = long_list;
  // Index 10 is reported as value 11, since the text counts from 1. The shortened lists show three
  // values on either side of it: 7 8 9, then the differing one, then 11 12 13.
  long_changed[10] = 99;
  // A list that matches for its whole length of 15, so the first difference is value 16, the first
  // that it lacks. The longer list is cut to 12 through 18 around that place; the shorter one
  // stays whole.
  std::vector<uint32_t> long_shorter(long_list.begin(), long_list.begin() + 15);
  struct Row {
    const char* name;
    std::vector<uint32_t> expected;
    std::vector<uint32_t> actual;
    const char* text;
  };
  // Lists of equal length are described by the value that differs, lists of unequal length by
  // their two counts first. With nothing found, no first difference is named. The note on a
  // different order appears only when both lists hold the same values.
  const Row rows[] = {
      {"equal", {1, 2}, {1, 2}, "passed"},
      {"both empty", {}, {}, "passed"},
      {"one value missing at the end",
       {9, 31337},
       {9},
       "expected 2 values, found 1, first difference at value 2: expected [9 31337], found [9]"},
      {"one value more",
       {5},
       {5, 6},
       "expected 1 value, found 2, first difference at value 2: expected [5], found [5 6]"},
      {"nothing found", {5}, {}, "expected 1 value, found 0: expected [5], found []"},
      {"lengths and a value differ",
       {1, 2, 3},
       {1, 7},
       "expected 3 values, found 2, first difference at value 2: expected [1 2 3], found [1 7]"},
      {"same values, another order",
       {3, 1, 2},
       {1, 2, 3},
       "value 1 differs: expected 3, found 1; expected [3 1 2], found [1 2 3]; same values, "
       "different order"},
      {"same length, other values",
       {1, 2},
       {1, 3},
       "value 2 differs: expected 2, found 3; expected [1 2], found [1 3]"},
      {"long lists shortened around the difference", long_list, long_changed,
       "value 11 differs: expected 10, found 99; expected [... 7 8 9 10 11 12 13 ...], "
       "found [... 7 8 9 99 11 12 13 ...]"},
      // A list of up to 16 values comes whole.
      {"long lists of other lengths", long_list, long_shorter,
       "expected 20 values, found 15, first difference at value 16: expected [... 12 13 14 15 16 "
       "17 18 ...], "
       "found [0 1 2 3 4 5 6 7 8 9 10 11 12 13 14]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describeDifference(row.expected, row.actual), row.text) << row.name;
  }
}

TEST(Ordtest, HelpAndVersion) {
  struct Row {
    const char* arg;
    std::string first_line;
  };
  const Row rows[] = {{"--help", "usage: ./ordtest TestCase#\n"},
                      {"--version", std::string("ordtest ") + kVersion + "\n"}};
  for (const Row& row : rows) {
    const RunResult got = runInProcess(runOrdtest, "ordtest", {row.arg});
    EXPECT_EQ(got.status, 0) << row.arg;
    EXPECT_EQ(got.out.rfind(row.first_line, 0), 0U) << row.arg;
  }
  // Any other single argument is a test case, a file named --help included.
  const TempDir dir;
  // The case is passed by its full path, so the argument merely ends in --help. It must be graded
  // like any other case, not answered with the help text.
  dir.writeCase("--help", "CheckCorrectness 0 0", "> ;");
  const RunResult got = runInProcess(runOrdtest, "ordtest", {dir.path("--help")});
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("Correctness = 100%"), std::string::npos);
}

}  // namespace
