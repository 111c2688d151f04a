// A component that turns on the tool that drives it, from inside the
// component server: static initialisers and threads, signals, the shared
// page overwritten, descendants that outlive the server, descriptors closed,
// written and moved, a signal to the tool. Whatever it does, the verdict is
// the tool's and true, and nothing the component started outlives the run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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

// A mark in the environment of the tool, which its server and every
// descendant inherit.
std::string newMark() {
  std::random_device seed;
  return "ORDTEST_TEST_MARK=" + std::to_string(seed()) + std::to_string(seed());
}

// The processes whose environment holds mark.
std::vector<pid_t> marked(const std::string& mark) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (text.find(mark + '\0') != std::string::npos) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// Waits up to seconds for no process to hold mark; returns whether none does.
bool noneLeft(const std::string& mark, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!marked(mark).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Attack {
  const char* name;
  const char* fault;         // ORDTEST_TEST_FAULT
  const char* static_fault;  // ORDTEST_TEST_STATIC
  // The failure as the last line gives it, up to the counts; null when the
  // run completes (explain: 2 of 3 checks pass, status 1).
  const char* failure;
  int checks;  // run, when it fails
  int passed;  // by explain's count
  // Run without the sandbox: in it, the tool cannot be reached at all.
  bool plain = false;
};

const char kInAllCommands[] =
    " in one of the commands from AddOrder 1 2 (line 1) to SearchByDate 50 60 (line 6)";

const Attack kAttacks[] = {
    {"a static atexit(_exit(0))", "", "atexit", nullptr, 0, 0},
    {"a static thread", "", "thread", nullptr, 0, 0},
    {"raise(SIGSEGV)", "raise@searchByDate#3", "",
     "component failed: SIGSEGV (invalid memory access) in SearchByDate 50 60 (line 6)", 2, 1},
    // The page's words are not believed: the commands in flight are named.
    {"the shared page overwritten", "scribble@searchByDate#3", "",
     "component failed: SIGSEGV (invalid memory access)", 0, 0},
    {"the shared page zeroed, then _exit(0)", "zero@searchByDate#3", "",
     "component failed: exit(0) called", 0, 0},
    {"a child that spins", "fork-spin@searchByDate#1", "", nullptr, 0, 0},
    {"a child in a session of its own that spins", "setsid-spin@searchByDate#1", "", nullptr, 0, 0},
    {"a child that holds the pipes", "fork-hold@addOrder#1", "", nullptr, 0, 0},
    {"descriptors closed", "close-fds@searchByDate#3", "",
     "component failed: protocol: the server lost its pipes to the tool (descriptor 3 or 4 "
     "closed or replaced) between calls, after SearchByDate 50 60 (line 6)",
     3, 2},
    {"descriptors written", "write-fds@searchByDate#3", "",
     "component failed: protocol: an unknown reply \"Corr\" in SearchByDate 50 60 (line 6)", 0, 0},
    {"descriptors moved to their end", "seek-fds@searchByDate#1", "", nullptr, 0, 0},
    {"SIGTERM to the tool", "term-parent@searchByDate#3", "",
     "component failed: it sent SIGTERM to the tool in SearchByDate 50 60 (line 6)", 2, 1, true},
};

std::string withCounts(const Attack& a, bool recorded) {
  std::string where = a.failure;
  if (where.find(" in ") == std::string::npos && where.find(" between ") == std::string::npos) {
    where += kInAllCommands;
  }
  return where + "; " + std::to_string(a.checks) + (a.checks == 1 ? " check" : " checks") +
         " run, " + std::to_string(recorded ? a.checks : a.passed) + " passed\n";
}

TEST(Hostile, TheVerdictStaysWithTheTool) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  for (const Attack& a : kAttacks) {
    const std::string mark = newMark();
    RunOptions options;
    options.env = {std::string("ORDTEST_TEST_FAULT=") + a.fault,
                   std::string("ORDTEST_TEST_STATIC=") + a.static_fault, mark};
    const auto started = std::chrono::steady_clock::now();
    const std::string mode = a.plain ? "--no-sandbox" : "--server=" FAULTY_SERVE_BINARY;
    const RunResult explain =
        runBinary(FAULTY_EXPLAIN_BINARY, {"--strict", "--timeout", "10", mode, path}, options);
    const RunResult profile = runBinary(FAULTY_PROFILE_BINARY, {mode, path}, options);
    const RunResult record = runBinary(FAULTY_RECORD_BINARY, {mode, path}, options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (a.failure == nullptr) {
      EXPECT_EQ(explain.status, 1) << a.name << ": " << explain.out;
      EXPECT_EQ(lastLine(explain.out), "Correctness = 66%\n") << a.name;
      EXPECT_EQ(profile.status, 0) << a.name << ": " << profile.out;
      EXPECT_EQ(lastLine(profile.out), "Correctness = 66%\n") << a.name;
      EXPECT_EQ(record.status, 0) << a.name << ": " << record.err;
      EXPECT_EQ(lastLine(record.out), "> ;\n") << a.name;
    } else {
      EXPECT_EQ(explain.status, 3) << a.name;
      EXPECT_EQ(lastLine(explain.out), withCounts(a, false)) << a.name;
      EXPECT_EQ(profile.status, 3) << a.name;
      EXPECT_EQ(lastLine(profile.out), withCounts(a, false)) << a.name;
      EXPECT_EQ(record.status, 3) << a.name;
      EXPECT_EQ(record.err, withCounts(a, true)) << a.name;
    }
    // No run waited on what the component left behind.
    EXPECT_LT(seconds, 5) << a.name;
    EXPECT_TRUE(marked(mark).empty()) << a.name << ": something outlived the tool";
  }
}

// SIGKILL to the tool while its server sleeps in a call and a descendant
// spins. In the sandbox, everything in it dies at once with its init (the
// init's death signal); without, the server dies at once (its death
// signal), the descendant at its CPU backstop, a second above --timeout.
TEST(Hostile, NothingOutlivesAKilledToolForLong) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  for (const bool sandboxed : {true, false}) {
    const std::string mark = newMark();
    RunOptions options;
    options.env = {"ORDTEST_TEST_FAULT=fork-spin-sleep@searchByDate#1", mark};
    size_t before = 0;
    size_t after = 0;
    bool all_gone = false;
    // The tool, its server, the spinner (the sandbox's init shows nothing
    // of the tool's environment).
    const size_t expected = 3U;
    options.during = [&](pid_t pid) {
      waitUntil([&] { return marked(mark).size() >= expected; });
      before = marked(mark).size();
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      after = marked(mark).size();
      // The backstop counts the spinner's CPU time: on a busy machine it
      // takes longer than that in real time, and without it, for ever.
      all_gone = noneLeft(mark, 30);
    };
    runBinary(FAULTY_EXPLAIN_BINARY,
              {sandboxed ? "--sandbox" : "--no-sandbox", "--timeout", "1", path}, options);
    EXPECT_EQ(before, expected) << sandboxed;
    EXPECT_EQ(after, sandboxed ? 0U : 1U) << sandboxed;
    EXPECT_TRUE(all_gone) << sandboxed;
  }
}

// A tool started with no standard input still reads its case, not a
// descriptor that took the place of the missing one.
TEST(Hostile, ClosedStandardInput) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  RunOptions closed;
  closed.stdin_closed = true;
  const RunResult explain = runBinary(ORDTEST_EXPLAIN_BINARY, {path}, closed);
  EXPECT_EQ(explain.status, 1);
  EXPECT_EQ(lastLine(explain.out), "Correctness = 66%\n");
  const std::string out = dir.path("out.ans");
  EXPECT_EQ(runBinary(ORDTEST_RECORD_BINARY, {"-o", out, path}, closed).status, 0);
  EXPECT_EQ(slurp(out), "check 1 (line 3)\n> ;\ncheck 2 (line 5)\n> ;\ncheck 3 (line 8)\n> ;\n");
}

// A reader that takes its time over --all: the time the tool waits on its
// own output is not the component's, so a correct component passes, and
// every line comes once.
TEST(Hostile, ASlowReaderIsNotATimeout) {
  const TempDir dir;
  std::string commands;
  std::string answers;
  constexpr int kChecks = 3000;
  for (int i = 0; i < kChecks; ++i) {
    commands += "SearchByDate 1 2\nCheckCorrectness 0 0\n";
    answers += "> ;\n";
  }
  const std::string path = dir.writeCase("t", commands, answers);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> words = {ORDTEST_EXPLAIN_BINARY, "--all", "--wall-timeout", "0.3", path};
  std::vector<char*> argv(words.size() + 1, nullptr);
  for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char block[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], block, sizeof block)) > 0) {
    out.append(block, static_cast<size_t>(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // about 1 s in all
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lastLine(out);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kChecks + 2);
  EXPECT_EQ(lastLine(out), "Correctness = 100%\n");
}

// Ctrl-C at a terminal reaches the tool's whole process group: the server
// is in a group of its own, so the tool alone decides, and ends with what it
// has: shrink's best case so far, scale's sizes so far.
TEST(Hostile, CtrlCToTheWholeGroup) {
  const TempDir dir;
  std::string commands;
  // A crash at the 20,000th add: long to shrink.
  for (int i = 0; i < 20000; ++i) commands += "AddOrder " + std::to_string(i) + " 1\n";
  const std::string path = dir.writeCase("t", commands, "");
  const std::string out = dir.path("out.txt");
  // Outside the sandbox, the component tells the test each time its fault
  // fires: once the tool has seen it twice (the find and its confirmation,
  // or a candidate), Ctrl-C comes as the tool shrinks.
  const std::string fired = dir.path("fired");
  RunOptions group({}, {"ORDTEST_TEST_FAULT=segv@addOrder#20000", "ORDTEST_TEST_FIRED=" + fired});
  group.own_group = true;
  group.during = [&fired](pid_t pid) {
    waitForFile(fired, 2);
    kill(-pid, SIGINT);
  };
  const RunResult shrink =
      runBinary(FAULTY_SHRINK_BINARY, {"--no-sandbox", "-o", out, path}, group);
  EXPECT_EQ(shrink.signal, SIGINT) << shrink.err;
  EXPECT_NE(shrink.err.find("; interrupted by SIGINT, the best so far"), std::string::npos)
      << shrink.err;
  EXPECT_TRUE(std::filesystem::exists(out));

  RunOptions scale_group;
  scale_group.own_group = true;
  scale_group.during = [](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // any time will do
    kill(-pid, SIGINT);
  };
  const RunResult scale = runBinary(MODEL_SCALE_BINARY, {"--sizes", "20000,8"}, scale_group);
  EXPECT_EQ(scale.signal, SIGINT) << scale.out;
  EXPECT_NE(scale.out.find(", interrupted, in "), std::string::npos) << scale.out;
  EXPECT_EQ(lastLine(scale.out), "interrupted by SIGINT\n");

  // A crash at the 1500th order on one date: a long shrink, cut short.
  std::filesystem::remove(fired);
  RunOptions hunt_group({},
                        {"ORDTEST_TEST_FAULT=segv@addOrder*1500", "ORDTEST_TEST_FIRED=" + fired});
  hunt_group.own_group = true;
  hunt_group.during = group.during;
  const std::string kept = dir.path("kept");
  const RunResult hunt =
      runBinary(FAULTY_HUNT_BINARY,
                {"--no-sandbox", "--trusted", ORDTEST_SERVE_BINARY, "--keep", kept}, hunt_group);
  EXPECT_EQ(hunt.signal, SIGINT) << hunt.out << hunt.err;
  EXPECT_NE(hunt.out.find("(interrupted: the best so far)"), std::string::npos) << hunt.out;
  size_t cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kept)) {
    cases += entry.path().extension() == ".txt" ? 1 : 0;
  }
  EXPECT_EQ(cases, 1U) << hunt.out;
}

// A server written in another language, as ordtest-serve(1) describes the
// protocol: the tools drive it as they drive their own, and a tool that
// needs what it cannot do (time calls) says so.
TEST(Server, AModelInPythonServesToo) {
  if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  const TempDir dir;
  const std::string path = dir.path("g.txt");
  const RunResult made = runBinary(ORDTEST_GEN_BINARY, {"--commands", "3000", "--seed", "5"});
  ASSERT_EQ(made.status, 0);
  dir.write("g.txt", made.out);
  const RunResult trusted = runBinary(MODEL_RECORD_BINARY, {path});
  ASSERT_EQ(trusted.status, 0);
  dir.write("g.txt.ans", trusted.out);
  const std::string server = std::string(ORDTEST_SOURCE_DIR) + "/examples/model_server.py";
  const RunResult explain = runBinary(ORDTEST_EXPLAIN_BINARY, {"--server", server, path});
  EXPECT_EQ(explain.status, 0) << explain.out;
  EXPECT_EQ(lastLine(explain.out), "Correctness = 100%\n");
  EXPECT_EQ(runBinary(ORDTEST_RECORD_BINARY, {"--server", server, path}).out, trusted.out);
  const RunResult profile = runBinary(ORDTEST_PROFILE_BINARY, {"--server", server, path});
  EXPECT_EQ(profile.status, 2);
  EXPECT_EQ(profile.out,
            "the component server " + server + " cannot time calls (its hello says so)\n");
}

}  // namespace
