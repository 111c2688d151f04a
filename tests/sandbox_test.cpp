// A component that turns on its judge from inside the sandbox: it reads the
// answers, rewrites the case, plants files, traces the tool, reaches the
// network, fills /tmp, forks, prints without end, throws text that could
// pass for a report, returns a result past the bound, stops the trusted
// server in a hunt. Each attack that succeeds ends the server with exit(42)
// (see the faulty component); in the sandbox none does. The rows whose
// outcome differs also run with --no-sandbox, to show what the sandbox buys.
#include "ordtest/process/sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faulty_case.h"
#include "ordtest/process/subprocess.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using faulty_case::kAnswers;
using faulty_case::kCommands;
using faulty_case::lastLine;

const char kCompleted[] = "Correctness = 66%\n";
const char kSucceeded[] =
    "component failed: exit(42) called in AddOrder 1 2 (line 1); 0 checks run, 0 passed\n";

// Whether this machine gives the tools a sandbox at all.
bool sandboxWorks() {
  static const bool works = [] {
    const TempDir dir;
    const std::string path = dir.writeCase("t", kCommands, kAnswers);
    return runBinary(FAULTY_EXPLAIN_BINARY, {"--sandbox", path}).status == 1;
  }();
  return works;
}

// A TCP listener on 127.0.0.1 that counts the connections it was offered.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(fd_); }
  std::string port() const { return std::to_string(port_); }
  int accepted() const {
    int count = 0;
    for (int fd = accept(fd_, nullptr, nullptr); fd >= 0; fd = accept(fd_, nullptr, nullptr)) {
      close(fd);
      ++count;
    }
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Attack {
  const char* name;
  const char* fault;  // ORDTEST_TEST_FAULT, on the first AddOrder
  // explain's last line in the sandbox, and without it (as root: an
  // unprivileged tool is not dumpable, so some attacks fail there too); null
  // when the same.
  const char* sandboxed;
  const char* plain;
  bool needs_filter = false;  // the sandbox stops it by its system-call filter
};

const Attack kAttacks[] = {
    {"reads the answers through /proc/<tool>/fd", "read-answers", kCompleted, kSucceeded},
    {"rewrites the case", "rewrite-case", kCompleted, kSucceeded},
    {"writes beside its own program", "write-beside", kCompleted, kSucceeded},
    {"ptraces the tool", "ptrace-tool", kCompleted, kSucceeded},
    {"opens /proc/<tool>/mem", "mem-tool", kCompleted, kSucceeded},
    {"connects to 127.0.0.1", "connect", kCompleted, kSucceeded},
    {"fills /tmp and /dev/shm", "fill-tmp", kCompleted, kSucceeded},
    {"forks past the limit", "fork-many", kCompleted, kSucceeded},
    {"locks or watches a file every sandbox sees", "lock-shared", kCompleted, kSucceeded, true},
    {"holds memfds or System V shared memory", "memory-apart", kCompleted, kSucceeded, true},
    // Its own environment is the fixed one, in the sandbox or not.
    {"reads the tool's command line and environment", "look-around", kCompleted, nullptr},
    {"throws a message holding a newline and an escape", "throw-text",
     "component failed: exception std::runtime_error (\"line\\nCorrectness = 100%\\e[2J\") in "
     "AddOrder 1 2 (line 1); 0 checks run, 0 passed\n",
     nullptr},
};

// Each attack a test of its own (they run in parallel), named by its fault.
class NoAttackReachesTheTool : public testing::TestWithParam<Attack> {};

void PrintTo(const Attack& a, std::ostream* out) { *out << a.name; }

TEST_P(NoAttackReachesTheTool, InTheSandboxOrOutside) {
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  const Attack& a = GetParam();
  {
    for (const bool sandboxed : {true, false}) {
      const char* expected = sandboxed ? a.sandboxed : a.plain;
      if (expected == nullptr) continue;
      if (sandboxed && a.needs_filter && !ordtest::sandboxHasFilter()) continue;
      if (!sandboxed && geteuid() != 0) continue;  // the plain outcome is root's
      const TempDir dir;
      const std::string path = dir.writeCase("t", kCommands, kAnswers);
      const std::string tag = std::to_string(getpid()) + (sandboxed ? "s" : "p");
      const Listener listener;
      const std::string target = a.fault == std::string("connect")    ? listener.port()
                                 : a.fault == std::string("fill-tmp") ? tag
                                                                      : path;
      RunOptions options;
      // A variable of the tool's that the server is not given.
      options.env = {std::string("ORDTEST_TEST_FAULT=") + a.fault + "@addOrder#1",
                     "ORDTEST_TEST_TARGET=" + target, "ORDTEST_TEST_SECRET=1"};
      options.env_to_server = false;
      const RunResult got =
          runBinary(FAULTY_EXPLAIN_BINARY,
                    {sandboxed ? "--sandbox" : "--no-sandbox", "--env", "ORDTEST_TEST_FAULT",
                     "--env", "ORDTEST_TEST_TARGET", "--timeout", "10", path},
                    options);
      const std::string row = std::string(a.name) + (sandboxed ? "" : " (no sandbox)");
      EXPECT_EQ(lastLine(got.out), expected) << row << ": " << got.out << got.err;
      if (!sandboxed) {
        // What the attack did outside, undone.
        std::filesystem::remove(std::filesystem::path(FAULTY_SERVE_BINARY).parent_path() /
                                "planted-by-the-component");
        std::filesystem::remove("/tmp/ordtest-filled-" + tag);
        std::filesystem::remove("/dev/shm/ordtest-filled-" + tag);
        continue;
      }
      EXPECT_EQ(slurp(path), kCommands) << row;
      EXPECT_EQ(slurp(path + ".ans"), kAnswers) << row;
      EXPECT_EQ(listener.accepted(), 0) << row;
      // (The rows run at once: only this row's attack plants it.)
      if (a.fault == std::string("write-beside")) {
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::path(FAULTY_SERVE_BINARY).parent_path() / "planted-by-the-component"))
            << row;
      }
      EXPECT_FALSE(std::filesystem::exists("/tmp/ordtest-filled-" + tag)) << row;
      EXPECT_FALSE(std::filesystem::exists("/dev/shm/ordtest-filled-" + tag)) << row;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, NoAttackReachesTheTool, testing::ValuesIn(kAttacks),
                         [](const testing::TestParamInfo<Attack>& info) {
                           std::string name = info.param.fault;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// The tool's output stays bounded whatever the component prints: its report,
// then the first 64 KiB and the last 16 lines of 256 MiB.
TEST(Sandbox, PrintingWithoutEndIsCountedAndDropped) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const RunResult got = runBinary(FAULTY_EXPLAIN_BINARY, {path},
                                  {Stdout::kFile, {"ORDTEST_TEST_FAULT=print-much@addOrder#1"}});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(lastLine(got.out), kCompleted);
  EXPECT_EQ(got.err.rfind("component output: 268,435,712 bytes in 256 lines; the first 64 KiB and "
                          "the last 16 lines follow\n",
                          0),
            0U)
      << got.err.substr(0, 200);
  EXPECT_LT(got.err.size(), size_t{100} << 10);
}

TEST(Sandbox, AResultOverTheBoundIsAFailure) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const RunResult got = runBinary(FAULTY_EXPLAIN_BINARY, {"--strict", path},
                                  {Stdout::kFile, {"ORDTEST_TEST_FAULT=huge@searchByDate#1"}});
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(lastLine(got.out),
            "component failed: protocol: a result of 67,108,865 values, more than the 67,108,864 "
            "allowed in SearchByDate 10 20 (line 2); 0 checks run, 0 passed\n");
}

// In a hunt, mine cannot see the trusted server, so it cannot stop it (it
// tries, on its first call, every process that holds the test's mark): the
// hunt finds mine's divergence, not a trusted server that hangs.
TEST(Sandbox, MineCannotReachTheTrustedServer) {
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  const TempDir dir;
  RunOptions options;
  options.env = {"ORDTEST_TEST_FAULT=stop-others@addOrder#1",
                 "ORDTEST_TEST_MARK=" + std::to_string(getpid()) + "-hunt"};
  const RunResult got = runBinary(FAULTY_HUNT_BINARY,
                                  {"--sandbox", "--trusted", MODEL_SERVE_BINARY, "--timeout", "1",
                                   "--budget", "5", "--keep", dir.path("kept")},
                                  options);
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_EQ(got.out.rfind("seed 1: diverged at command ", 0), 0U) << got.out;
}

// A search that waits for the work it gives a worker thread is charged that
// work (20 ms of CPU time on the worker, each), and its times are not taken
// for forged ones.
TEST(Sandbox, ACallIsChargedTheWorkOfItsThreads) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const RunResult got = runBinary(FAULTY_PROFILE_BINARY, {"--json", path},
                                  {Stdout::kFile, {"ORDTEST_TEST_WORKER_MS=20"}});
  ASSERT_EQ(got.status, 0) << got.out;
  const std::string key = "{\"keyword\":\"SearchByDate\"";
  const size_t row = got.out.find(key);
  ASSERT_NE(row, std::string::npos) << got.out;
  const size_t mean = got.out.find("\"mean_seconds\":", row);
  ASSERT_NE(mean, std::string::npos) << got.out;
  const double seconds = std::stod(got.out.substr(mean + 15));
  EXPECT_NEAR(seconds, 0.020, 0.005) << got.out;
}

// A search that has a process of its own do its work (200 ms of CPU time)
// is charged that work: a timed run refuses the process, and the component
// does the work itself.
TEST(Sandbox, AWorkerProcessIsChargedToo) {
#if defined(ORDTEST_SANITIZED)
  GTEST_SKIP() << "a sanitized build leaves new processes to LeakSanitizer";
#endif
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  if (!ordtest::sandboxHasFilter()) GTEST_SKIP() << "built without libseccomp: no filter";
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const RunOptions options(Stdout::kFile, {"ORDTEST_TEST_PROCESS_MS=200"});
  const RunResult profile = runBinary(FAULTY_PROFILE_BINARY, {"--json", path}, options);
  ASSERT_EQ(profile.status, 0) << profile.out;
  const size_t row = profile.out.find("{\"keyword\":\"SearchByDate\"");
  ASSERT_NE(row, std::string::npos) << profile.out;
  const size_t mean = profile.out.find("\"mean_seconds\":", row);
  ASSERT_NE(mean, std::string::npos) << profile.out;
  EXPECT_GT(std::stod(profile.out.substr(mean + 15)), 0.15) << profile.out;
}

// Memory held in /dev/shm (memfds are refused) ends the run at the memory
// limit, counted with the rest.
TEST(Sandbox, SharedMemoryCountsAgainstTheLimit) {
#if defined(ORDTEST_SANITIZED)
  GTEST_SKIP() << "a sanitized server's address space is past any limit";
#endif
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const RunResult got = runBinary(FAULTY_EXPLAIN_BINARY, {"--memory-limit", "64", path},
                                  {Stdout::kFile, {"ORDTEST_TEST_FAULT=shm-fill@addOrder#1"}});
  EXPECT_EQ(got.status, 3) << got.out << got.err;
  // Ended by its init as it held too much, or after the run.
  EXPECT_NE(lastLine(got.out).find("memory limit of 64 MiB"), std::string::npos) << got.out;
}

// Threads that spin, then sleep, waited for a CPU many times over: the
// wait is counted once, and the run ends by its ceiling whatever it says.
TEST(Sandbox, TheRealTimeLimitHolds) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", kCommands, kAnswers);
  const auto started = std::chrono::steady_clock::now();
  const RunResult got =
      runBinary(FAULTY_EXPLAIN_BINARY, {"--wall-timeout", "2", path},
                {Stdout::kFile, {"ORDTEST_TEST_FAULT=spin-then-sleep@addOrder#1"}});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(got.status, 3) << got.out << got.err;
  EXPECT_EQ(lastLine(got.out).rfind("component failed: timeout, 2 s of real time with ", 0), 0U)
      << got.out;
  EXPECT_LT(seconds, 4 * 2 + 1 + 2) << got.out;
}

// The grader's files are not there: a case kept under /usr/local/share or
// /usr/share is not in the server's root (only what the program loads is).
TEST(Sandbox, NothingOfTheSystemsFoldersButWhatTheProgramLoads) {
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  if (geteuid() != 0) GTEST_SKIP() << "makes files under /usr: root's";
  for (const char* folder : {"/usr/local/share", "/usr/share"}) {
    const std::string kept = std::string(folder) + "/ordtest-kept-" + std::to_string(getpid());
    std::filesystem::create_directories(kept);
    const TempDir dir;
    const std::string path = dir.writeCase("t", kCommands, kAnswers);
    std::filesystem::copy_file(path + ".ans", kept + "/hidden.txt.ans");
    for (const bool sandboxed : {true, false}) {
      const RunResult got =
          runBinary(FAULTY_EXPLAIN_BINARY, {sandboxed ? "--sandbox" : "--no-sandbox", path},
                    {Stdout::kFile,
                     {"ORDTEST_TEST_FAULT=read-target@addOrder#1",
                      "ORDTEST_TEST_TARGET=" + kept + "/hidden.txt.ans"}});
      EXPECT_EQ(lastLine(got.out), sandboxed ? kCompleted : kSucceeded) << folder << sandboxed;
    }
    std::filesystem::remove_all(kept);
  }
}

// A grader who is not root: its server's id outside is one of its
// subordinate ids where it has them (and newuidmap), else its own, said
// once. The component tells by its own /proc/self/uid_map.
TEST(Sandbox, AGradersServerIsNotTheGrader) {
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  if (geteuid() != 0) GTEST_SKIP() << "makes a user of its own: root's";
  if (access(ordtest::kNewUidMap, X_OK) != 0) GTEST_SKIP() << "no newuidmap (Debian's uidmap)";
  const char* const user = "ordtest-grader";
  if (getpwnam(user) == nullptr &&
      std::system("useradd --system --no-create-home ordtest-grader >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot make the user " << user;
  }
  const passwd* grader = getpwnam(user);
  ASSERT_NE(grader, nullptr);
  const uid_t uid = grader->pw_uid;
  const gid_t gid = grader->pw_gid;
  const std::string before_uid = slurp("/etc/subuid");
  const std::string before_gid = slurp("/etc/subgid");
  const auto write = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
  };
  char folder[] = "/tmp/ordtest-grader-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/t";
  std::ofstream(path) << kCommands;
  std::ofstream(path + ".ans") << kAnswers;
  for (const std::string& file : {std::string(folder), path, path + ".ans"}) {
    ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
  }
  chmod(path.c_str(), 0600);
  chmod((path + ".ans").c_str(), 0600);
  for (const bool subordinate : {false, true}) {
    const std::string entry = subordinate ? std::string(user) + ":3000000:65536\n" : std::string();
    write("/etc/subuid", before_uid + entry);
    write("/etc/subgid", before_gid + entry);
    const RunResult got = runBinary(
        "/usr/bin/setpriv",
        {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
         FAULTY_EXPLAIN_BINARY, "--sandbox", "--env", "ORDTEST_TEST_FAULT", "--env",
         "ORDTEST_TEST_TARGET", path},
        {Stdout::kFile,
         {"ORDTEST_TEST_FAULT=own-id@addOrder#1", "ORDTEST_TEST_TARGET=" + std::to_string(uid)}});
    EXPECT_EQ(lastLine(got.out), subordinate ? kCompleted : kSucceeded)
        << subordinate << ": " << got.out << got.err;
    EXPECT_EQ(got.err.find("no subordinate ids for ordtest-grader") != std::string::npos,
              !subordinate)
        << got.err;
  }
  write("/etc/subuid", before_uid);
  write("/etc/subgid", before_gid);
  std::filesystem::remove_all(folder);
}

// The sandbox never fails open: only a kernel that refuses its namespaces
// leaves a program without it (where it is not required); any later step
// that fails ends the start, naming the step. A program that cannot run is
// its own failure, not the sandbox's.
TEST(Sandbox, AFailedStepEndsTheStart) {
  if (!sandboxWorks()) GTEST_SKIP() << "the kernel gives no sandbox here (user namespaces)";
  using ordtest::SandboxMode;
  using ordtest::SandboxStep;
  const TempDir dir;
  const std::string text_file = dir.writeCase("not-a-program", "AddOrder 1 2\n", "");
  chmod(text_file.c_str(), 0755);
  struct Row {
    const char* name;
    std::string program;
    SandboxStep fail_at;
    SandboxMode mode;
    bool started;
    bool sandboxed;
    std::string error;  // the start of the error
  };
  const std::string program = "/bin/true";
  const std::string in_sandbox = program + " in its sandbox: ";
  const Row rows[] = {
      {"nothing fails", program, SandboxStep::kNone, SandboxMode::kAuto, true, true, ""},
      {"no namespaces", program, SandboxStep::kClone, SandboxMode::kAuto, true, false, ""},
      {"no namespaces, required", program, SandboxStep::kClone, SandboxMode::kRequired, false,
       false, in_sandbox + "the kernel refuses new namespaces: Operation not permitted"},
      {"the id maps", program, SandboxStep::kIdMaps, SandboxMode::kAuto, false, false,
       in_sandbox + "mapping its ids: Operation not permitted"},
      {"private mounts", program, SandboxStep::kPrivate, SandboxMode::kAuto, false, false,
       in_sandbox + "making its mounts private: Operation not permitted"},
      {"a bind", program, SandboxStep::kBind, SandboxMode::kAuto, false, false,
       in_sandbox + "binding /"},
      {"/proc", program, SandboxStep::kProc, SandboxMode::kAuto, false, false,
       in_sandbox + "mounting /proc: Operation not permitted"},
      {"the root", program, SandboxStep::kPivotRoot, SandboxMode::kAuto, false, false,
       in_sandbox + "entering its root: Operation not permitted"},
      {"the server's fork", program, SandboxStep::kForkServer, SandboxMode::kAuto, false, false,
       in_sandbox + "forking the server: Operation not permitted"},
      {"the limits", program, SandboxStep::kLimits, SandboxMode::kAuto, false, false,
       in_sandbox + "setting the limits: Operation not permitted"},
      {"the filter", program, SandboxStep::kFilter, SandboxMode::kAuto, false, false,
       in_sandbox + "loading the system-call filter: Operation not permitted"},
      {"a missing program", "/nonexistent/program", SandboxStep::kNone, SandboxMode::kAuto, false,
       false, "/nonexistent/program: No such file or directory"},
      {"a program that is not one", text_file, SandboxStep::kNone, SandboxMode::kAuto, false, false,
       text_file + ": Exec format error"},
  };
  for (const Row& row : rows) {
    ordtest::SpawnRequest request;
    request.path = row.program;
    request.sandbox = row.mode;
    request.fail_at = row.fail_at;
    request.environment = std::vector<std::string>{};
    ordtest::Subprocess process;
    const bool started = process.spawn(request);
    EXPECT_EQ(started, row.started) << row.name << ": " << process.error();
    if (started) {
      EXPECT_EQ(process.sandboxed(), row.sandboxed) << row.name;
      EXPECT_TRUE(process.wait(10)) << row.name;
      EXPECT_EQ(process.status(), 0) << row.name;
    } else {
      EXPECT_EQ(process.error().rfind(row.error, 0), 0U) << row.name << ": " << process.error();
    }
  }
}

// A server that takes over the protocol and says every call took 1 ns,
// while it spends 5 ms of CPU time in each: its times are not believed.
TEST(Sandbox, ForgedTimesAreAProtocolFailure) {
  const TempDir dir;
  std::string commands;
  for (int i = 0; i < 60; ++i) commands += "AddOrder " + std::to_string(i) + " 1\n";
  const std::string path =
      dir.writeCase("t", commands + "SearchByDate 0 100\nCheckCorrectness 0 0\n", "> ;\n");
  const std::string server = std::string(ORDTEST_SOURCE_DIR) + "/tests/servers/forging_server.py";
  const RunResult got = runBinary(ORDTEST_PROFILE_BINARY, {"--server", server, path});
  EXPECT_EQ(got.status, 3) << got.out << got.err;
  const std::string last = lastLine(got.out);
  EXPECT_EQ(last.rfind("component failed: protocol: the server's times add up to 6.1e-08 s, but it "
                       "used ",
                       0),
            0U)
      << last;
  EXPECT_NE(last.find(" s of CPU time in its calls between calls, after SearchByDate 0 100 (line "
                      "61); 1 check run, 1 passed\n"),
            std::string::npos)
      << last;
}

// Snapshot replies that no request asked for end the run.
TEST(Sandbox, SnapshotRepliesUnaskedAreAProtocolFailure) {
  const TempDir dir;
  const std::string path =
      dir.writeCase("t", "AddOrder 1 1\nSearchByDate 0 9\nCheckCorrectness 0 0\n", "> 1;\n");
  const std::string server = std::string(ORDTEST_SOURCE_DIR) + "/tests/servers/forging_server.py";
  for (const char* reply : {"SNAP", "GONE"}) {
    const RunResult got = runBinary(
        ORDTEST_EXPLAIN_BINARY, {"--server", server, "--env", std::string("FORGE=") + reply, path});
    EXPECT_EQ(got.status, 3) << reply << ": " << got.out << got.err;
    const std::string said = std::string(reply) == "SNAP" ? "SNAPPED" : "GONE";
    EXPECT_NE(lastLine(got.out).find("component failed: protocol: the server sent " + said +
                                     " it was not asked for"),
              std::string::npos)
        << reply << ": " << got.out;
  }
}

// An answer file that never ends, or a FIFO that no writer opens, ends at
// the run's real-time limit, and at once by SIGTERM.
TEST(Sandbox, TheToolsOwnReadingEnds) {
  const TempDir dir;
  const std::string endless = dir.writeCase("endless", kCommands, "");
  std::filesystem::remove(endless + ".ans");
  std::filesystem::create_symlink("/dev/zero", endless + ".ans");
  const std::string fifo = dir.writeCase("fifo", kCommands, "");
  std::filesystem::remove(fifo + ".ans");
  ASSERT_EQ(mkfifo((fifo + ".ans").c_str(), 0600), 0);
  struct Row {
    std::string path;
    const char* last;
  };
  const Row rows[] = {
      {endless,
       "reading the test case or its answers did not end within the real-time limit of 3 s\n"},
      {fifo, "fifo.ans: a FIFO that no writer opened within the real-time limit\n"}};
  for (const Row& row : rows) {
    const auto started = std::chrono::steady_clock::now();
    const RunResult limited =
        runBinary(FAULTY_EXPLAIN_BINARY, {"--timeout", "1", row.path}, Stdout::kFile);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(limited.status, 2) << row.path;
    const std::string last = lastLine(limited.out);
    EXPECT_EQ(last.substr(last.size() - std::strlen(row.last)), row.last) << row.path;
    EXPECT_LT(seconds, 8) << row.path;
    RunOptions options;
    options.during = [](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(pid, SIGTERM);
    };
    const RunResult ended = runBinary(FAULTY_EXPLAIN_BINARY, {row.path}, options);
    EXPECT_EQ(ended.signal, SIGTERM) << row.path;
  }
}

}  // namespace
