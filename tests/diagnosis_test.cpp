// A component that crashes, throws or hangs, through the programs built
// against tests/components/faulty: the last line names what happened and the
// command that did it, what was reported before it survives (standard output
// is a file here), and the status is 3.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.h"
#include "temp_dir.h"

namespace {

const char kCommands[] =
    "AddOrder 1 2\n"
    "SearchByDate 10 20\n"
    "CheckCorrectness 0 0\n"
    "SearchByDate 30 -40\n"
    "CheckCorrectness 0 0\n"
    "junk SearchByDate\n"
    "50 60\n"
    "CheckCorrectness 0 0\n";
const char kAnswers[] = "> ;\n> 5 ;\n> ;\n";
const char kEarlierReport[] =
    "check 2 (line 5): SearchByDate 30 4294967256 (line 4) against entry 2 (line 2): expected 1 "
    "value, found 0: expected [5], found []\n";

struct Fault {
  const char* name;
  const char* fault;  // ORDTEST_TEST_FAULT
  std::vector<std::string> options;
  const char* what;  // the failure, as the last line gives it
  bool needs_signal_handler;
};

const Fault kFaults[] = {
    {"a write through a null pointer",
     "segv@searchByDate#3",
     {},
     "SIGSEGV (invalid memory access)",
     true},
    {"abort()", "abort@searchByDate#3", {}, "SIGABRT (aborted)", true},
    {"a division by zero", "fpe@searchByDate#3", {}, "SIGFPE (arithmetic error)", true},
    {"a std::exception",
     "std@searchByDate#3",
     {},
     "exception std::out_of_range (\"no order 42\")",
     false},
    {"an exception of another type",
     "int@searchByDate#3",
     {},
     "exception int (not a std::exception)",
     false},
    {"unbounded recursion", "recurse@searchByDate#3", {}, "SIGSEGV (invalid memory access)", true},
    {"an endless loop",
     "loop@searchByDate#3",
     {"--timeout", "0.5"},
     "timeout, 0.5 s of CPU time used",
     false},
};

const char kWhere[] = " in SearchByDate 50 60 (line 6); 2 checks run, 1 passed\n";

// The sanitizers' own handlers take some signals, and a stack overflow
// under AddressSanitizer is its report, not ours.
bool skipped(const Fault& f) {
#if defined(ORDTEST_SANITIZED)
  return f.needs_signal_handler;
#else
  (void)f;
  return false;
#endif
}

TEST(Diagnosis, ExplainNamesTheFailureAndItsCommand) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  for (const Fault& f : kFaults) {
    if (skipped(f)) continue;
    std::vector<std::string> args = f.options;
    args.push_back(path);
    const RunResult got =
        runBinary(FAULTY_EXPLAIN_BINARY, args,
                  {Stdout::kFile, {std::string("ORDTEST_TEST_FAULT=") + f.fault}});
    EXPECT_EQ(got.status, 3) << f.name;
    EXPECT_EQ(got.out, std::string(kEarlierReport) + "component failed: " + f.what + kWhere)
        << f.name;
    EXPECT_EQ(got.err, "") << f.name;
  }
}

TEST(Diagnosis, JsonFailureObject) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  struct Row {
    const char* fault;
    std::vector<std::string> options;
    const char* object;
  };
  const Row rows[] = {
      {"segv@searchByDate#3",
       {},
       "{\"failure\":\"signal\",\"signal\":\"SIGSEGV\",\"description\":\"invalid memory access\","},
      {"std@searchByDate#3",
       {},
       "{\"failure\":\"exception\",\"type\":\"std::out_of_range\",\"message\":\"no order 42\","},
      {"int@searchByDate#3", {}, "{\"failure\":\"exception\",\"type\":\"int\",\"message\":null,"},
      {"loop@searchByDate#3",
       {"--timeout", "0.25"},
       "{\"failure\":\"timeout\",\"limit_seconds\":0.25,"},
  };
  const std::string where =
      "\"command\":{\"keyword\":\"SearchByDate\",\"first\":50,\"second\":60,\"line\":6},"
      "\"checks\":2,\"passed\":1}\n";
  for (const Row& row : rows) {
#if defined(ORDTEST_SANITIZED)
    if (std::string(row.fault).rfind("segv", 0) == 0) continue;
#endif
    std::vector<std::string> args = row.options;
    args.push_back("--json");
    args.push_back(path);
    const RunResult got =
        runBinary(FAULTY_EXPLAIN_BINARY, args,
                  {Stdout::kFile, {std::string("ORDTEST_TEST_FAULT=") + row.fault}});
    EXPECT_EQ(got.status, 3) << row.fault;
    const size_t last = got.out.rfind('\n', got.out.size() - 2);
    ASSERT_NE(last, std::string::npos) << got.out;
    EXPECT_EQ(got.out.substr(last + 1), row.object + where) << row.fault;
    EXPECT_EQ(got.out.rfind("{\"check\":2,\"line\":5,\"passed\":false,", 0), 0U) << got.out;
  }
}

TEST(Diagnosis, ProfileAndRecordReportTheSameWay) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const std::string failure =
      std::string("component failed: exception std::out_of_range (\"no order 42\")") + kWhere;
  const RunOptions fault = {Stdout::kFile, {"ORDTEST_TEST_FAULT=std@searchByDate#3"}};

  // The profile so far, then the failure.
  const RunResult profile = runBinary(FAULTY_PROFILE_BINARY, {path}, fault);
  EXPECT_EQ(profile.status, 3);
  EXPECT_EQ(profile.out.rfind("keyword ", 0), 0U) << profile.out;
  EXPECT_NE(profile.out.find("\nAddOrder "), std::string::npos) << profile.out;
  EXPECT_EQ(profile.out.substr(profile.out.size() - failure.size()), failure);

  // No file at all, and the report on standard error.
  const std::string recorded = dir.path("recorded.ans");
  const RunResult record = runBinary(FAULTY_RECORD_BINARY, {"-o", recorded, path}, fault);
  EXPECT_EQ(record.status, 3);
  // Every check so far was recorded, so every one passed.
  EXPECT_EQ(record.err, failure.substr(0, failure.size() - 9) + "2 passed\n");
  EXPECT_EQ(record.out, "");
  EXPECT_FALSE(std::filesystem::exists(recorded));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    EXPECT_EQ(entry.path().filename().string().find("recorded"), std::string::npos)
        << entry.path() << " left behind";
  }
  // A crash removes the file being written too.
  if (!skipped(kFaults[0])) {
    const RunResult crash = runBinary(FAULTY_RECORD_BINARY, {"-o", recorded, path},
                                      {Stdout::kFile, {"ORDTEST_TEST_FAULT=segv@searchByDate#3"}});
    EXPECT_EQ(crash.status, 3);
    EXPECT_FALSE(std::filesystem::exists(recorded));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")),
                            std::filesystem::directory_iterator()),
              2);  // t and t.ans
  }
}

}  // namespace
