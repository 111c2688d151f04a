// ordtest-gen, ordtest-record and ordtest-profile, through the real binaries
// and the behaving test component (tests/components/model): generated cases
// recorded and run back, the profile's ordering and growth, and the
// generator's determinism and mix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/core/timing.h"
#include "ordtest/tools/profiler.h"
#include "reference_model.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

RunResult gen(const std::vector<std::string>& args) { return runBinary(ORDTEST_GEN_BINARY, args); }

// How often each keyword stands in command position, as ordtest reads it.
std::map<std::string, int> keywordCounts(const std::string& text) {
  std::map<std::string, int> counts;
  const std::vector<std::string> tokens = referenceTokens(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "AddOrder" || t == "DeleteOrders" || t == "SearchByDate" ||
        t == "SearchByDateOrdering" || t == "CheckCorrectness") {
      ++counts[t];
      i += 2;
    }
  }
  return counts;
}

TEST(Gen, IsDeterministicPerSeedAndFollowsTheMix) {
  const RunResult a = gen({"--seed", "5", "--commands", "4000"});
  const RunResult b = gen({"--seed=5", "--commands=4000"});
  const RunResult c = gen({"--seed", "6", "--commands", "4000"});
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);

  const RunResult mixed =
      gen({"--seed", "2", "--commands", "10000", "--mix", "add=50,check=25,ordered=25"});
  ASSERT_EQ(mixed.status, 0);
  std::map<std::string, int> counts = keywordCounts(mixed.out);
  EXPECT_EQ(counts.count("DeleteOrders") + counts.count("SearchByDate"), 0U);
  EXPECT_EQ(counts["AddOrder"] + counts["CheckCorrectness"] + counts["SearchByDateOrdering"],
            10000);
  EXPECT_NEAR(counts["AddOrder"], 5000, 300);
  EXPECT_NEAR(counts["CheckCorrectness"], 2500, 300);

  // Odd spacing and junk change the text, not the commands.
  const RunResult odd = gen({"--seed", "2", "--commands", "10000", "--mix",
                             "add=50,check=25,ordered=25", "--spacing", "odd", "--junk", "300"});
  EXPECT_NE(odd.out.find('\t'), std::string::npos);
  EXPECT_NE(odd.out.find("\r\n"), std::string::npos);
  EXPECT_EQ(keywordCounts(odd.out)["AddOrder"] + keywordCounts(odd.out)["CheckCorrectness"] +
                keywordCounts(odd.out)["SearchByDateOrdering"],
            10000);

  // Small keys collide: every operand within 1..K.
  const RunResult keys = gen({"--seed", "3", "--commands", "2000", "--keys", "7"});
  const std::vector<std::string> tokens = referenceTokens(keys.out);
  for (size_t i = 4; i < tokens.size(); ++i) {  // after the title line
    if (tokens[i] == "0" || !std::isdigit(static_cast<unsigned char>(tokens[i][0]))) continue;
    EXPECT_LE(std::stoul(tokens[i]), 7U) << i;
  }

  // The default shape: ranges from a date d to d + W at most.
  const RunResult ranged = gen({"--seed", "4", "--commands", "3000", "--range", "5"});
  std::istringstream commands(ranged.out);
  std::string keyword;
  std::getline(commands, keyword);  // the title
  int ranges = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  while (commands >> keyword >> first >> second) {
    if (keyword == "AddOrder" || keyword == "CheckCorrectness") continue;
    ++ranges;
    EXPECT_LE(first, second) << keyword;
    EXPECT_LE(second, first + 5) << keyword;
  }
  EXPECT_GT(ranges, 500);

  struct Bad {
    std::vector<std::string> args;
    const char* message;
  };
  const Bad bad[] = {
      {{"--mix", "add=x"}, "ordtest-gen: option '--mix' takes name=weight pairs"},
      {{"--mix", "check=0"}, "ordtest-gen: option '--mix' needs a weight above 0"},
      {{"--keys", "0"}, "ordtest-gen: option '--keys' takes a whole number from 1 to 4294967295"},
      {{"--keys", "4294967296"}, "ordtest-gen: option '--keys' takes a whole number from 1 to"},
      // The last weight of a name holds: no weight is left above 0.
      {{"--mix", "add=5,add=0"}, "ordtest-gen: option '--mix' needs a weight above 0"},
      {{"--mix", "add=18446744073709551615,delete=2"},
       "ordtest-gen: option '--mix' takes weights up to 4294967296"},
      {{"stray"}, "ordtest-gen: takes no test case operand"},
  };
  for (const Bad& row : bad) {
    const RunResult got = gen(row.args);
    EXPECT_EQ(got.status, 2) << row.message;
    EXPECT_EQ(got.err.rfind(row.message, 0), 0U) << got.err;
  }
}

TEST(Record, RecordedAnswersRunBackAtOneHundredPercent) {
  for (const char* seed : {"1", "2", "3"}) {
    const TempDir dir;
    const RunResult made =
        gen({"--seed", seed, "--commands", "3000", "--keys", "40", "--mix",
             "add=40,delete=5,search=20,ordered=15,check=20", "--spacing", "odd", "--junk", "50"});
    ASSERT_EQ(made.status, 0);
    const std::string path = dir.write("t", made.out);
    const RunResult recorded = runBinary(MODEL_RECORD_BINARY, {path});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_EQ(recorded.err, "");
    dir.write("t.ans", recorded.out);
    // Some entries hold values, or the round trip proves little.
    EXPECT_NE(recorded.out.find("> 1"), std::string::npos);
    const RunResult run = runBinary(MODEL_BINARY, {path});
    EXPECT_EQ(run.status, 0) << seed;
    EXPECT_NE(run.out.find("\nCorrectness = 100%\n"), std::string::npos) << seed << run.out;
    // Against the shipped component, which finds nothing, some checks fail.
    EXPECT_EQ(runBinary(ORDTEST_BINARY, {path}).out.find("Correctness = 100%"), std::string::npos);
  }
}

TEST(Record, WritesTheFileWholeAndReplacesOnlyWithForce) {
  const TempDir dir;
  const std::string path =
      dir.write("t",
                "AddOrder 5 50\nAddOrder 3 30\nSearchByDateOrdering 1 9\nCheckCorrectness 0 0\n"
                "CheckCorrectness 0 0\nDeleteOrders 1 4\nSearchByDate 0 9 CheckCorrectness 0 0\n");
  const std::string want =
      "check 1 (line 4)\n> 30 50 ;\ncheck 2 (line 5)\n> 30 50 ;\ncheck 3 (line 7)\n> 50 ;\n";
  const std::string out = dir.path("t.ans");
  RunResult got = runBinary(MODEL_RECORD_BINARY, {"-o", out, path});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(slurp(out), want);

  dir.write("t.ans", "keep me");
  got = runBinary(MODEL_RECORD_BINARY, {"--output", out, path});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "model-record: " + out + " exists (--force replaces it)\n");
  EXPECT_EQ(slurp(out), "keep me");
  got = runBinary(MODEL_RECORD_BINARY, {"-o", out, "--force", path});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(slurp(out), want);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("")),
                          std::filesystem::directory_iterator()),
            2);

  EXPECT_EQ(runBinary(MODEL_RECORD_BINARY, {"--force", path}).status, 2);
  EXPECT_EQ(runBinary(MODEL_RECORD_BINARY, {dir.path("none")}).status, 2);
}

// Where -o points: what record does with each kind of target, with --force
// and without, and the mode of what it writes.
TEST(Record, ReplacesOnlyARegularFileThatIsNotTheCase) {
  struct Row {
    const char* name;
    std::function<std::string(const TempDir&)> target;  // makes it, returns its path
    bool force;
    mode_t umask;
    int status;
    bool written;  // holds the answers afterwards
    mode_t mode;   // its permission bits, when written
  };
  const auto file = [](const char* content, mode_t mode) {
    return [content, mode](const TempDir& dir) {
      std::string path = dir.write("out", content);
      chmod(path.c_str(), mode);
      return path;
    };
  };
  const Row rows[] = {
      {"a new file", [](const TempDir& dir) { return dir.path("t.ans"); }, false, 022, 0, true,
       0644},
      {"a new file under umask 077", [](const TempDir& dir) { return dir.path("t.ans"); }, false,
       077, 0, true, 0600},
      {"an existing file", file("old", 0644), false, 022, 2, false, 0},
      {"an existing 0600 file, --force", file("old", 0600), true, 022, 0, true, 0600},
      {"the test case itself, --force", [](const TempDir& dir) { return dir.path("t"); }, true, 022,
       2, false, 0},
      {"a hard link to the test case, --force",
       [](const TempDir& dir) {
         link(dir.path("t").c_str(), dir.path("out").c_str());
         return dir.path("out");
       },
       true, 022, 2, false, 0},
      {"a FIFO, --force",
       [](const TempDir& dir) {
         mkfifo(dir.path("out").c_str(), 0644);
         return dir.path("out");
       },
       true, 022, 2, false, 0},
      {"a symbolic link to a device, --force",
       [](const TempDir& dir) {
         std::filesystem::create_symlink("/dev/null", dir.path("out"));
         return dir.path("out");
       },
       true, 022, 2, false, 0},
  };
  const std::string commands = "AddOrder 5 50\nSearchByDate 1 9\nCheckCorrectness 0 0\n";
  const std::string answers = "check 1 (line 3)\n> 50 ;\n";
  for (const Row& row : rows) {
    const TempDir dir;
    const std::string path = dir.write("t", commands);
    const std::string target = row.target(dir);
    struct stat before {};
    lstat(target.c_str(), &before);
    std::vector<std::string> args = {"-o", target};
    if (row.force) args.push_back("--force");
    args.push_back(path);
    const mode_t old_mask = umask(row.umask);
    const RunResult got = runBinary(MODEL_RECORD_BINARY, args);
    umask(old_mask);
    EXPECT_EQ(got.status, row.status) << row.name << ": " << got.err;
    EXPECT_EQ(slurp(path), commands) << row.name;
    struct stat after {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0) << row.name;
    if (row.written) {
      EXPECT_EQ(slurp(target), answers) << row.name;
      EXPECT_EQ(after.st_mode & 07777, row.mode) << row.name;
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino) << row.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << row.name;
      EXPECT_NE(got.err, "") << row.name;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
      EXPECT_EQ(entry.path().filename().string().find('.', 2), std::string::npos)
          << row.name << ": " << entry.path() << " left behind";
    }
  }
}

// A FIFO test case: record waits for its writer, as the other programs do.
TEST(Record, WaitsForTheWriterOfAFifo) {
  const TempDir dir;
  ASSERT_EQ(mkfifo(dir.path("ff").c_str(), 0600), 0);
  std::thread writer([&dir] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dir.write("ff", "AddOrder 5 50\nSearchByDate 1 9\nCheckCorrectness 0 0\n");
  });
  const RunResult got = runBinary(MODEL_RECORD_BINARY, {dir.path("ff")});
  writer.join();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "check 1 (line 3)\n> 50 ;\n");
}

// A case record cannot open is named as the other tools name it.
TEST(Record, NamesACaseItCannotOpen) {
  const TempDir dir;
  ASSERT_EQ(mkfifo(dir.path("ff").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path("folder"));
  const struct {
    const char* name;
    std::string path;
    const char* why;
  } rows[] = {
      {"missing", dir.path("none"), "no such file"},
      {"a directory", dir.path("folder"), "is a directory"},
      {"a FIFO without a writer", dir.path("ff"),
       "a FIFO that no writer opened within the real-time limit"},
  };
  for (const auto& row : rows) {
    const RunResult got = runBinary(MODEL_RECORD_BINARY, {"--wall-timeout", "0.3", row.path});
    EXPECT_EQ(got.status, 2) << row.name;
    EXPECT_EQ(got.err, "model-record: " + row.path + ": " + row.why + "\n") << row.name;
  }
}

// Numbers of a by_tenth array in a JSON line.
std::vector<double> byTenth(const std::string& line) {
  std::vector<double> values;
  const size_t from = line.find("\"by_tenth\":[");
  if (from == std::string::npos) return values;
  std::istringstream in(line.substr(from + 12));
  double v = 0;
  char sep = 0;
  while (in >> v) {
    values.push_back(v);
    if (!(in >> sep) || sep == ']') break;
  }
  return values;
}

// The profiler on times given to it, as the server would send them: a
// search whose cost grows with the run, an add whose cost does not, over
// more commands than the spans hold at first.
// The server's conversion of a call's ticks to nanoseconds, on counters of
// 3 GHz, 2.1 GHz and 800 MHz (a tick longer than a nanosecond), the clock in
// nanoseconds itself, and calls from one tick to several minutes.
TEST(Profile, TicksBecomeNanosecondsAtAnyRate) {
  struct Row {
    double seconds_per_tick;
    uint64_t ticks;
    uint64_t ns;
  };
  const Row rows[] = {
      {1e-9, 1, 1},
      {1e-9, 123456789, 123456789},
      {1 / 3e9, 3, 1},
      {1 / 3e9, 3000000000ULL, 1000000000ULL},
      {1 / 3e9, 900000000000ULL, 300000000000ULL},
      {1 / 2.1e9, 21000000000ULL, 10000000000ULL},
      {1.25e-9, 4000000000ULL, 5000000000ULL},  // the low half's product past 2^64
      {1.25e-9, 8, 10},
  };
  for (const Row& row : rows) {
    const uint64_t got = ordtest::ticksToNanoseconds(
        row.ticks, ordtest::nanosecondsPerTickQ32(row.seconds_per_tick));
    // Within one nanosecond and a part in 10^8 (the rate's fixed point).
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(row.ns),
                1 + static_cast<double>(row.ns) * 1e-8)
        << row.ticks << " ticks of " << row.seconds_per_tick << " s";
  }
}

TEST(Profile, SpreadsTimesOverTheTenthsOfTheRun) {
  using namespace ordtest;
  const auto data = std::make_unique<ProfileData>();
  Profiler profiler(3, *data, nullptr);
  constexpr uint64_t kCommands = 5000;
  for (uint64_t n = 1; n <= kCommands; ++n) {
    Command command;
    command.keyword = n % 2 == 0 ? Keyword::kSearchByDate : Keyword::kAddOrder;
    command.line = n;
    command.number = n;
    profiler.timed(command, command.keyword == Keyword::kSearchByDate ? n : 100);
  }
  EXPECT_EQ(data->commands, kCommands);
  const auto searches = tenthsOf(*data, data->stats[static_cast<size_t>(Keyword::kSearchByDate)]);
  const auto adds = tenthsOf(*data, data->stats[static_cast<size_t>(Keyword::kAddOrder)]);
  for (size_t t = 1; t < kTenths; ++t) {
    EXPECT_GT(searches[t], searches[t - 1]) << "tenth " << t;
    EXPECT_NEAR(adds[t], adds[0], adds[0] * 0.05) << "tenth " << t;
  }
  // A tenth holds about a tenth of the calls: the last tenth's searches
  // cost about 19 times the first's.
  EXPECT_NEAR(searches[9] / searches[0], 19, 1.5);
  ASSERT_EQ(data->slow_count, 3U);
  EXPECT_EQ(data->slow[0].ticks, kCommands);
  EXPECT_EQ(data->slow[2].command.number, kCommands - 4);
}

// A percentile that falls on calls the clock could not time (0 ns) is no
// figure; one above them is.
TEST(Profile, APercentileBelowTheResolutionIsNoFigure) {
  using namespace ordtest;
  KeywordStats k;
  const auto add = [&](uint64_t ns, int times) {
    for (int i = 0; i < times; ++i) {
      ++k.calls;
      k.histogram.add(ns);
      k.max = std::max(k.max, ns);
    }
  };
  add(0, 60);
  add(80000, 40);
  EXPECT_FALSE(percentileNs(k, 0.5).has_value());
  ASSERT_TRUE(percentileNs(k, 0.99).has_value());
  EXPECT_NEAR(*percentileNs(k, 0.99), 80000, 80000 * 0.1);
  add(5, 100);  // now the median falls on the 5 ns calls
  ASSERT_TRUE(percentileNs(k, 0.5).has_value());
  EXPECT_NEAR(*percentileNs(k, 0.5), 5, 1);
}

TEST(Profile, ShowsTheCostlyKeywordAndItsGrowth) {
  // Adds throughout; every search walks all the orders held, so its cost
  // grows over the run while an add's does not.
  std::string commands;
  for (int i = 0; i < 6000; ++i) {
    commands += "AddOrder " + std::to_string(i) + " " + std::to_string(i) + "\n";
    if (i % 4 == 0) commands += "SearchByDate 0 5\n";
  }
  commands += "CheckCorrectness 0 0\n";
  const TempDir dir;
  const std::string path = dir.writeCase("t", commands, "> 0 1 2 3 4 5 ;\n");

  const RunResult json = runBinary(MODEL_PROFILE_BINARY, {"--json", path});
  ASSERT_EQ(json.status, 0) << json.out;
  std::istringstream lines(json.out);
  std::string line;
  std::map<std::string, std::string> by_keyword;
  std::string summary;
  while (std::getline(lines, line)) {
    const size_t at = line.find("{\"keyword\":\"");
    if (at == 0) by_keyword[line.substr(12, line.find('"', 12) - 12)] = line;
    if (line.rfind("{\"summary\":true", 0) == 0) summary = line;
  }
  ASSERT_EQ(by_keyword.size(), 2U) << json.out;
  const auto total = [](const std::string& l) {
    return std::stod(l.substr(l.find("\"total_seconds\":") + 16));
  };
  EXPECT_GT(total(by_keyword["SearchByDate"]), total(by_keyword["AddOrder"]));
  EXPECT_NE(by_keyword["SearchByDate"].find("\"calls\":1500,"), std::string::npos);
  // How the figures spread over the run is the profiler's (below), on times
  // given to it: a shared machine's timing could not pin it down here.
  EXPECT_EQ(byTenth(by_keyword["SearchByDate"]).size(), 10U);
  EXPECT_NE(summary.find("\"correctness\":\"Correctness = 100%\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"commands\":7501,"), std::string::npos) << summary;

  // The text form: the table, the slowest commands, the tenths, ordtest's lines.
  const RunResult text = runBinary(MODEL_PROFILE_BINARY, {"--top", "3", path});
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.out.rfind("keyword ", 0), 0U);
  const size_t slowest = text.out.find("slowest commands:\n");
  ASSERT_NE(slowest, std::string::npos) << text.out;
  const size_t tenths_at = text.out.find("time by tenth of the run (7501 commands):\n");
  ASSERT_NE(tenths_at, std::string::npos) << text.out;
  // The three slowest, slowest first.
  std::istringstream listed(text.out.substr(slowest, tenths_at - slowest));
  std::getline(listed, line);
  std::vector<double> times;
  while (std::getline(listed, line)) times.push_back(std::stod(line.substr(line.find("): ") + 3)));
  ASSERT_EQ(times.size(), 3U) << text.out;
  EXPECT_GE(times[0], times[1]);
  EXPECT_GE(times[1], times[2]);
  EXPECT_NE(text.out.find("  SearchByDate         "), std::string::npos);
  EXPECT_NE(maskTime(text.out).find("total CPU time = <seconds>\nCorrectness = 100%\n"),
            std::string::npos);
}

}  // namespace

namespace {

// A call that sleeps takes real time but no CPU time: the profile does not
// charge it to the component.
TEST(Profile, TimeNotRunningIsNotCharged) {
  const TempDir dir;
  const std::string path = dir.writeCase(
      "t", "AddOrder 1 1\nAddOrder 2 2\nAddOrder 3 3\nCheckCorrectness 0 0\n", "> ;\n");
  RunOptions nap;
  nap.env = {"ORDTEST_TEST_FAULT=nap@addOrder#2"};
  const RunResult got = runBinary(FAULTY_PROFILE_BINARY, {"--json", path}, nap);
  ASSERT_EQ(got.status, 0) << got.out;
  const size_t at = got.out.find("{\"keyword\":\"AddOrder\"");
  ASSERT_NE(at, std::string::npos) << got.out;
  const double total = std::stod(got.out.substr(got.out.find("\"total_seconds\":", at) + 16));
  EXPECT_LT(total, 0.03) << got.out;
}

// A component that dies mid-run: every call it finished before is in the
// profile, whether its time had gone out in a block (at a SYNC, every 4,096
// commands) or was still in the server's open block, which the tool reads
// from the memory it shares with the server.
TEST(Profile, TheCallsBeforeACrashAreAllTimed) {
  struct Row {
    const char* name;
    int crash_at;  // the add that crashes
  };
  const Row rows[] = {
      {"before the first SYNC", 2500},
      {"after two SYNCs", 9000},
  };
  std::string commands;
  for (int i = 1; i <= 10000; ++i) commands += "AddOrder " + std::to_string(i) + " 1\n";
  const TempDir dir;
  const std::string path = dir.writeCase("t", commands, "");
  for (const Row& row : rows) {
    RunOptions crash;
    crash.env = {"ORDTEST_TEST_FAULT=segv@addOrder#" + std::to_string(row.crash_at)};
    const RunResult got = runBinary(FAULTY_PROFILE_BINARY, {"--json", path}, crash);
    EXPECT_EQ(got.status, 3) << row.name << ": " << got.out;
    EXPECT_NE(got.out.find(
                  "{\"keyword\":\"AddOrder\",\"calls\":" + std::to_string(row.crash_at - 1) + ","),
              std::string::npos)
        << row.name << ": " << got.out;
  }
}

}  // namespace
