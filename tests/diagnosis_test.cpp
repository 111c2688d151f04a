// A component that fails in every way a real one can, through the programs
// built against tests/components/faulty: whatever it does, the parent
// process reports it on the last line with the command (or the stage) that
// did it, every report before it survives (standard output is a file here),
// the status is 3, and record leaves no file behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "faulty_case.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using faulty_case::kAnswers;
using faulty_case::kCommands;
using faulty_case::lastLine;
// What explain reports before the third search; what record writes.
const char kEarlierReport[] =
    "check 2 (line 5): SearchByDate 30 4294967256 (line 4) against entry 2 (line 2): expected 1 "
    "value, found 0: expected [5], found []\n";
const char kEarlierAnswers[] = "check 1 (line 3)\n> ;\ncheck 2 (line 5)\n> ;\n";

// Where a fault stands, and the checks run (and passed, for explain) then.
struct Where {
  const char* text;
  int checks;
  int passed;
};
const Where kThirdSearch = {" in SearchByDate 50 60 (line 6)", 2, 1};
const Where kConstructor = {" in the constructor (OrderMGMT())", 0, 0};
const Where kDestructor = {" in the destructor (~OrderMGMT())", 3, 2};

struct Fault {
  const char* name;
  const char* fault;  // ORDTEST_TEST_FAULT
  std::vector<std::string> options;
  const char* what;  // the failure, as the last line gives it
  Where where;
  bool sanitizers_interfere;  // their own handlers or their address space
  bool busy = false;          // runs beside busy loops on every core
};

const Fault kFaults[] = {
    {"a write through a null pointer",
     "segv@searchByDate#3",
     {},
     "SIGSEGV (invalid memory access)",
     kThirdSearch,
     true},
    {"abort()", "abort@searchByDate#3", {}, "SIGABRT (aborted)", kThirdSearch, true},
    {"a division by zero",
     "fpe@searchByDate#3",
     {},
     "SIGFPE (arithmetic error)",
     kThirdSearch,
     true},
    {"unbounded recursion",
     "recurse@searchByDate#3",
     {},
     "SIGSEGV (stack overflow)",
     kThirdSearch,
     true},
    {"a std::exception",
     "std@searchByDate#3",
     {},
     "exception std::out_of_range (\"no order 42\")",
     kThirdSearch,
     false},
    {"an exception of another type",
     "int@searchByDate#3",
     {},
     "exception int (not a std::exception)",
     kThirdSearch,
     false},
    {"an endless loop",
     "loop@searchByDate#3",
     {"--timeout", "0.5"},
     "timeout, 0.5 s of CPU time used",
     kThirdSearch,
     false},
    // Starved of CPU, it still reaches its CPU limit before its real-time
    // one, which counts what it could run.
    {"an endless loop on a busy machine",
     "loop@searchByDate#3",
     {"--timeout", "0.5"},
     "timeout, 0.5 s of CPU time used",
     kThirdSearch,
     false,
     true},
    {"exit(0)", "exit@searchByDate#3", {}, "exit(0) called", kThirdSearch, false},
    {"_exit(1)", "_exit@searchByDate#3", {}, "exit(1) called", kThirdSearch, false},
    {"SIGKILL",
     "kill@searchByDate#3",
     {},
     "SIGKILL (killed: out of memory, or by another process)",
     kThirdSearch,
     false},
    {"a sleep",
     "sleep@searchByDate#3",
     {"--timeout", "5", "--wall-timeout", "0.5"},
     "timeout, 0.5 s of real time with <cpu> s of CPU time (the component is blocked: sleeping, "
     "or waiting for input or a lock)",
     kThirdSearch,
     false},
    {"unbounded allocation",
     "alloc@searchByDate#3",
     {"--memory-limit", "64"},
     "exception std::bad_alloc (\"std::bad_alloc\"), memory limit of 64 MiB reached",
     kThirdSearch,
     true},
    {"a throwing constructor",
     "std@OrderMGMT#1",
     {},
     "exception std::out_of_range (\"no order 42\")",
     kConstructor,
     false},
    {"an aborting destructor", "abort@~OrderMGMT#1", {}, "SIGABRT (aborted)", kDestructor, true},
};

RunOptions withFault(const std::string& fault) {
  RunOptions options;
  options.env = {"ORDTEST_TEST_FAULT=" + fault};
  return options;
}

bool skipped(const Fault& f) {
#if defined(ORDTEST_SANITIZED)
  return f.sanitizers_interfere;
#else
  (void)f;
  return false;
#endif
}

// The CPU figure of a real-time timeout varies: masked; and whether the
// machine was busy is the machine's: left out.
std::string maskCpu(const std::string& text) {
  static const std::regex kCpu("with [0-9.e-]+ s of CPU");
  static const std::regex kBusy("; the machine was busy: [0-9.]+ s spent waiting for a CPU");
  return std::regex_replace(std::regex_replace(text, kCpu, "with <cpu> s of CPU"), kBusy, "");
}

bool saysBusy(const std::string& text) {
  return text.find("; the machine was busy: ") != std::string::npos;
}

// Busy loops, four for every core, for as long as it lives: a process beside
// them gets less than a quarter of a core, so that it would reach a
// real-time limit of 2 S + 1 before S of CPU time if the limit counted the
// time it waited for a CPU.
class BusyLoops {
 public:
  BusyLoops() {
    const unsigned n = 4 * std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile uint64_t spin = 0;
        while (spin == 0) {
        }
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

std::string failureLine(const Fault& f, bool recorded) {
  const Where& w = f.where;
  const int passed = recorded ? w.checks : w.passed;
  return std::string("component failed: ") + f.what + w.text + "; " + std::to_string(w.checks) +
         (w.checks == 1 ? " check" : " checks") + " run, " + std::to_string(passed) + " passed\n";
}

// Nothing named out.ans or out.ans.* is left in dir.
bool nothingLeft(const TempDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    if (entry.path().filename().string().rfind("out.ans", 0) == 0) return false;
  }
  return true;
}

// A row of kFaults a test of its own, so that the rows run in parallel;
// its name is the row's.
class EveryFaultIsReportedByEveryTool : public testing::TestWithParam<Fault> {};

void PrintTo(const Fault& f, std::ostream* out) { *out << f.name; }

std::string rowName(const char* name) {
  std::string out;
  for (const char* c = name; *c != '\0'; ++c) {
    out += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
  }
  return out;
}

TEST_P(EveryFaultIsReportedByEveryTool, ByExplainProfileAndRecord) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const std::string file = dir.path("out.ans");
  const Fault& f = GetParam();
  {
    if (skipped(f)) GTEST_SKIP() << "the sanitizers interfere";
    const RunOptions fault = withFault(f.fault);
    std::vector<std::string> args = f.options;
    args.push_back(path);
    const bool before = f.where.checks > 0 && f.where.checks < 3;  // check 2 was reported
    std::optional<BusyLoops> busy;
    if (f.busy) busy.emplace();

    const RunResult explain = runBinary(FAULTY_EXPLAIN_BINARY, args, fault);
    EXPECT_EQ(explain.status, 3) << f.name;
    if (f.busy) {
      EXPECT_TRUE(saysBusy(explain.out)) << f.name << ": " << explain.out;
    }
    EXPECT_EQ(maskCpu(explain.out),
              (before || f.where.checks == 3 ? kEarlierReport : "") + failureLine(f, false))
        << f.name;

    const RunResult profile = runBinary(FAULTY_PROFILE_BINARY, args, fault);
    EXPECT_EQ(profile.status, 3) << f.name;
    EXPECT_EQ(profile.out.rfind("keyword ", 0), 0U) << f.name << profile.out;
    EXPECT_EQ(maskCpu(lastLine(profile.out)), failureLine(f, false)) << f.name;

    const RunResult record = runBinary(FAULTY_RECORD_BINARY, args, fault);
    EXPECT_EQ(record.status, 3) << f.name;
    EXPECT_EQ(maskCpu(record.err), failureLine(f, true)) << f.name;
    if (before) {
      EXPECT_EQ(record.out, kEarlierAnswers) << f.name;
    }

    std::vector<std::string> to_file = {"-o", file};
    to_file.insert(to_file.end(), args.begin(), args.end());
    const RunResult recorded = runBinary(FAULTY_RECORD_BINARY, to_file, fault);
    EXPECT_EQ(recorded.status, 3) << f.name;
    EXPECT_EQ(maskCpu(recorded.err), failureLine(f, true)) << f.name;
    EXPECT_EQ(recorded.out, "") << f.name;
    EXPECT_TRUE(nothingLeft(dir)) << f.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Diagnosis, EveryFaultIsReportedByEveryTool, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) {
                           return rowName(info.param.name);
                         });

// The component's standard streams are not the tools': what it prints goes
// to standard error, and it reads nothing of the tool's standard input.
TEST(Diagnosis, TheComponentsStreamsAreItsOwn) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const RunResult printed =
      runBinary(FAULTY_EXPLAIN_BINARY, {"--json", path}, withFault("print@searchByDate#1"));
  EXPECT_EQ(printed.status, 1);
  EXPECT_EQ(printed.err, "");  // in JSON, a field of the summary
  EXPECT_EQ(lastLine(printed.out).rfind("{\"summary\":true,\"checks\":3,\"passed\":2,", 0), 0U)
      << printed.out;
  EXPECT_NE(lastLine(printed.out)
                .find("\"component_output\":{\"bytes\":36,\"lines\":2,\"head\":\"Correctness = "
                      "100%\\u000a{\\\"summary\\\":true}\\u000a\",\"tail\":\"\"}}"),
            std::string::npos)
      << printed.out;
  const RunResult shown =
      runBinary(FAULTY_EXPLAIN_BINARY, {path}, withFault("print@searchByDate#1"));
  EXPECT_EQ(shown.err,
            "component output: 36 bytes in 2 lines\n| Correctness = 100%\n| {\"summary\":true}\n");
  const RunResult answers =
      runBinary(FAULTY_RECORD_BINARY, {path}, withFault("print@searchByDate#2"));
  EXPECT_EQ(answers.status, 0);
  EXPECT_EQ(answers.out, std::string(kEarlierAnswers) + "check 3 (line 8)\n> ;\n");

  RunOptions reads = withFault("stdin@addOrder#1");
  reads.stdin_open_pipe = true;  // a read of the tool's own input would never end
  const RunResult read = runBinary(FAULTY_EXPLAIN_BINARY, {"--wall-timeout", "5", path}, reads);
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(lastLine(read.out), "Correctness = 66%\n");
}

TEST(Diagnosis, JsonFailureObject) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  struct Row {
    const char* fault;
    std::vector<std::string> options;
    const char* object;  // up to "where"
    const char* where;   // from "where" on
  };
  const std::string third_search =
      "\"where\":\"call\",\"command\":{\"keyword\":\"SearchByDate\",\"first\":50,\"second\":60,"
      "\"line\":6},\"checks\":2,\"passed\":1}\n";
  const Row rows[] = {
      {"std@searchByDate#3",
       {},
       "{\"failure\":\"exception\",\"type\":\"std::out_of_range\",\"message\":\"no order 42\",",
       nullptr},
      {"int@searchByDate#3",
       {},
       "{\"failure\":\"exception\",\"type\":\"int\",\"message\":null,",
       nullptr},
      {"exit@searchByDate#3", {}, "{\"failure\":\"exit\",\"exit_code\":0,", nullptr},
      {"kill@searchByDate#3",
       {},
       "{\"failure\":\"signal\",\"signal\":\"SIGKILL\",\"description\":\"killed: out of memory, or "
       "by another process\",\"stack_overflow\":false,",
       nullptr},
      {"loop@searchByDate#3",
       {"--timeout", "0.25"},
       "{\"failure\":\"timeout\",\"clock\":\"cpu\",\"limit_seconds\":0.25,\"cpu_seconds\":<cpu>,"
       "\"cpu_wait_seconds\":<cpu>,",
       nullptr},
      {"std@OrderMGMT#1",
       {},
       "{\"failure\":\"exception\",\"type\":\"std::out_of_range\",\"message\":\"no order 42\",",
       "\"where\":\"constructor\",\"command\":null,\"checks\":0,\"passed\":0}\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = row.options;
    args.push_back("--json");
    args.push_back(path);
    const RunResult got = runBinary(FAULTY_EXPLAIN_BINARY, args, withFault(row.fault));
    EXPECT_EQ(got.status, 3) << row.fault;
    const std::string last = std::regex_replace(
        lastLine(got.out), std::regex("(\"cpu_(wait_)?seconds\"):[0-9.e-]+"), "$1:<cpu>");
    EXPECT_EQ(last, row.object + (row.where != nullptr ? row.where : third_search)) << row.fault;
  }
}

// SIGTERM sent to the tool while the component sleeps: the reports so far,
// then the line that says so, and the tool ends by the signal; record -o
// leaves nothing behind.
TEST(Diagnosis, ASignalToTheToolEndsItCleanly) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  // Outside the sandbox, the component tells the test when it sleeps.
  const std::string fired = dir.path("fired");
  RunOptions options = withFault("sleep@searchByDate#3");
  options.env.push_back("ORDTEST_TEST_FIRED=" + fired);
  options.during = [&fired](pid_t pid) {
    waitForFile(fired);
    kill(pid, SIGTERM);
  };
  const RunResult explain = runBinary(FAULTY_EXPLAIN_BINARY, {"--no-sandbox", path}, options);
  EXPECT_EQ(explain.signal, SIGTERM);
  EXPECT_EQ(explain.out, std::string(kEarlierReport) + "interrupted by SIGTERM\n");

  std::filesystem::remove(fired);
  const RunResult record =
      runBinary(FAULTY_RECORD_BINARY, {"--no-sandbox", "-o", dir.path("out.ans"), path}, options);
  EXPECT_EQ(record.signal, SIGTERM);
  EXPECT_EQ(record.err, "interrupted by SIGTERM\n");
  EXPECT_TRUE(nothingLeft(dir));
}

}  // namespace
