// ordtest-hunt: the streams it makes, and the real program on planted
// faults (a wrong result that needs three commands, a crash, a trusted
// server that crashes), its determinism and the replay of kept cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/cases/hunt_stream.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace ordtest {
namespace {

// The relations a stream must make, seen by running it on a simple store.
struct Relations {
  bool equal_dates = false;      // an add on a date held already
  bool equal_ids = false;        // an add of an id held already
  bool added_again = false;      // an order added again after a delete removed it
  bool reversed = false;         // a range whose first operand is above its second
  bool refilled = false;         // a store of 2 or more emptied by a delete, then added to
  bool repeated = false;         // a search made again with a change between
  bool thousand_on_one = false;  // 1000 orders held on one date
  bool top_date = false;         // an order on date 2^32-1
  bool deleted_and_searched = false;
};

void observe(const CaseCommands& stream, Relations& seen) {
  std::multimap<uint32_t, uint32_t> held;  // date -> id
  std::multiset<uint32_t> ids;
  std::set<std::pair<uint32_t, uint32_t>> removed;
  std::map<std::pair<Keyword, std::pair<uint32_t, uint32_t>>, uint64_t>
      searches;  // -> change count
  uint64_t changes = 0;
  bool emptied = false;
  for (const CaseCommand& c : stream) {
    switch (c.keyword) {
      case Keyword::kAddOrder:
        seen.equal_dates |= held.count(c.first) > 0;
        seen.equal_ids |= ids.count(c.second) > 0;
        seen.added_again |= removed.count({c.first, c.second}) > 0;
        seen.top_date |= c.first == UINT32_MAX;
        seen.refilled |= emptied;
        held.emplace(c.first, c.second);
        ids.insert(c.second);
        seen.thousand_on_one |= held.count(c.first) >= 1000;
        ++changes;
        break;
      case Keyword::kDeleteOrders: {
        seen.reversed |= c.first > c.second;
        if (c.first > c.second) break;
        const size_t before = held.size();
        auto from = held.lower_bound(c.first);
        auto to = held.upper_bound(c.second);
        for (auto it = from; it != to; ++it) {
          removed.insert({it->first, it->second});
          ids.erase(ids.find(it->second));
        }
        held.erase(from, to);
        emptied = before >= 2 && held.empty();
        ++changes;
        break;
      }
      default: {
        seen.reversed |= c.first > c.second;
        const auto key = std::make_pair(c.keyword, std::make_pair(c.first, c.second));
        const auto it = searches.find(key);
        seen.repeated |= it != searches.end() && it->second != changes;
        seen.deleted_and_searched |= !removed.empty();
        searches[key] = changes;
        break;
      }
    }
  }
}

TEST(HuntStream, SeedsOneToTenMakeEveryRelationInTheirFirstTenThousandCommands) {
  Relations seen;
  uint64_t total = 0;
  for (uint64_t seed = 1; seed <= 10 && total < 10000; ++seed) {
    CaseCommands stream = huntStream(seed, 1000000);
    if (total + stream.size() > 10000) stream.resize(10000 - total);
    total += stream.size();
    observe(stream, seen);
  }
  EXPECT_TRUE(seen.equal_dates);
  EXPECT_TRUE(seen.equal_ids);
  EXPECT_TRUE(seen.added_again);
  EXPECT_TRUE(seen.reversed);
  EXPECT_TRUE(seen.refilled);
  EXPECT_TRUE(seen.repeated);
  EXPECT_TRUE(seen.thousand_on_one);
  EXPECT_TRUE(seen.top_date);
  EXPECT_TRUE(seen.deleted_and_searched);
}

// The extremes as the two ends of one range, searched as well as deleted;
// and a deep store, most of it deleted by one command, near the stream's end
// (the stream before it is the one the seed makes without it).
TEST(HuntStream, SomeSeedsReachTheExtremesAndADeepStore) {
  bool full_search = false;
  bool full_delete = false;
  for (uint64_t seed = 1; seed <= 16 && !(full_search && full_delete); ++seed) {
    for (const CaseCommand& c : huntStream(seed, 1000000)) {
      const bool full =
          (c.first == 0 && c.second == UINT32_MAX) || (c.first == UINT32_MAX && c.second == 0);
      full_search |= full && isSearch(c.keyword);
      full_delete |= full && c.keyword == Keyword::kDeleteOrders;
    }
  }
  EXPECT_TRUE(full_search);
  EXPECT_TRUE(full_delete);
  size_t deep = 0;
  for (uint64_t seed = 20; seed <= 40 && deep == 0; ++seed) {
    const CaseCommands stream = huntStream(seed, 1000000);
    size_t adds = 0;  // in a row
    for (size_t i = 0; i < stream.size() && deep == 0; ++i) {
      if (stream[i].keyword == Keyword::kAddOrder) {
        ++adds;
      } else {
        if (adds >= 100000 && stream[i].keyword == Keyword::kDeleteOrders && i > adds) deep = adds;
        adds = 0;
      }
    }
  }
  EXPECT_GE(deep, 100000U);
}

TEST(HuntStream, DependsOnlyOnTheSeedAndGrowsWithIt) {
  EXPECT_EQ(huntStream(7, 1000000), huntStream(7, 1000000));
  EXPECT_NE(huntStream(7, 1000000), huntStream(8, 1000000));
  EXPECT_LT(huntLength(1, 1000000), 100U);
  EXPECT_LT(huntLength(5, 1000000), huntLength(6, 1000000));
  EXPECT_EQ(huntLength(60, 1000000), 1000000U);
  EXPECT_EQ(huntLength(60, 5000), 5000U);
  EXPECT_EQ(huntStream(60, 5000).size(), 5000U);
  // Some seeds leave an operation out.
  bool swarm = false;
  for (uint64_t seed = 1; seed <= 20 && !swarm; ++seed) {
    std::set<Keyword> keywords;
    for (const CaseCommand& c : huntStream(seed, 1000000)) keywords.insert(c.keyword);
    swarm = keywords.size() < 4 && huntLength(seed, 1000000) > 300;
  }
  EXPECT_TRUE(swarm);
}

// The one case kept in dir.
std::string keptCase(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".txt") return entry.path().string();
  }
  return "";
}

std::vector<std::string> keptIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The lines of a hunt's output, the seconds in them dropped.
std::string withoutTimes(std::string text) {
  for (size_t at = text.find(" in "); at != std::string::npos; at = text.find(" in ", at + 1)) {
    const size_t end = text.find(" s", at);
    if (end != std::string::npos && end - at < 16) text.erase(at, end - at);
  }
  return text;
}

struct PlantedFault {
  const char* name;
  const char* mine;     // the hunt program, beside mine's server
  const char* trusted;  // the trusted server (or the -record beside it)
  const char* fault;    // ORDTEST_TEST_FAULT
  int status;
  const char* first_line_has;
  size_t kept_commands;   // in the kept case, checks aside (0: nothing kept)
  const char* kept_case;  // when not null, the kept case as it must be
};

TEST(Hunt, FindsAndShrinksPlantedFaults) {
  const PlantedFault rows[] = {
      {"a delete that keeps its last date", BUGGY_HUNT_BINARY, MODEL_SERVE_BINARY, "", 1,
       ": diverged at command ", 3, nullptr},
      {"the same, the trusted build named by its -record", BUGGY_HUNT_BINARY, MODEL_RECORD_BINARY,
       "", 1, ": diverged at command ", 3, nullptr},
      {"a crash on the third order of a date", FAULTY_HUNT_BINARY, ORDTEST_SERVE_BINARY,
       "segv@addOrder*3", 3, ": mine failed: ", 3, "AddOrder 0 0\nAddOrder 0 0\nAddOrder 0 0\n"},
      {"a trusted server that crashes", ORDTEST_HUNT_BINARY, FAULTY_SERVE_BINARY, "segv@addOrder*3",
       4, ": the trusted component failed: ", 0, nullptr},
      {"a search of every date", FAULTY_HUNT_BINARY, ORDTEST_SERVE_BINARY, "full-range", 1,
       ": diverged at command ", 1, "SearchByDate 0 4294967295\nCheckCorrectness 0 0\n"},
  };
  for (const PlantedFault& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    const std::string keep = dir.path("kept");
    const RunResult got =
        runBinary(row.mine, {"--trusted", row.trusted, "--keep", keep, "--budget", "20"},
                  RunOptions(Stdout::kFile, {std::string("ORDTEST_TEST_FAULT=") + row.fault}));
    EXPECT_EQ(got.status, row.status) << got.out << got.err;
    EXPECT_NE(got.out.find(row.first_line_has), std::string::npos) << got.out;
    const std::vector<std::string> kept = keptIn(keep);
    if (row.kept_commands == 0) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[1], kept[0] + ".ans");
    EXPECT_NE(got.out.find("shrunk "), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(" to " + std::to_string(row.kept_commands) + " in "), std::string::npos)
        << got.out;
    const std::string text = slurp(keptCase(keep));
    if (row.kept_case != nullptr) {
      EXPECT_EQ(text, row.kept_case);
    }
  }
}

// The kept case of a wrong result, as the tools see it: it fails against
// mine and passes against the trusted build, with its .ans as it stands.
TEST(Hunt, KeptCaseIsATestCaseAsItStands) {
  const TempDir dir;
  const RunResult got =
      runBinary(BUGGY_HUNT_BINARY, {"--trusted", MODEL_SERVE_BINARY, "--keep", dir.path("k")});
  ASSERT_EQ(got.status, 1) << got.out << got.err;
  const std::string kept = keptCase(dir.path("k"));
  const std::string text = slurp(kept);
  // A check after each search, and only there.
  EXPECT_NE(text.find("Search"), std::string::npos);
  EXPECT_NE(text.find("CheckCorrectness 0 0\n"), std::string::npos);
  EXPECT_EQ(runBinary(BUGGY_EXPLAIN_BINARY, {"--strict", kept}).status, 1);
  EXPECT_EQ(runBinary(MODEL_EXPLAIN_BINARY, {"--strict", kept}).status, 0);
}

TEST(Hunt, SameSeedSameDivergenceSameKeptCase) {
  const TempDir dir;
  std::string outs[2];
  std::string cases[2];
  for (int i = 0; i < 2; ++i) {
    const std::string keep = dir.path("k" + std::to_string(i));
    const RunResult got = runBinary(
        BUGGY_HUNT_BINARY, {"--trusted", MODEL_SERVE_BINARY, "--keep", keep, "--seed", "5"});
    ASSERT_EQ(got.status, 1) << got.out << got.err;
    outs[i] = withoutTimes(got.out);
    cases[i] = slurp(keptCase(keep)) + slurp(keptCase(keep) + ".ans");
    outs[i].replace(outs[i].find(keep), keep.size(), "DIR");
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(cases[0], cases[1]);
  EXPECT_NE(outs[0].find(": diverged at command "), std::string::npos) << outs[0];
}

TEST(Hunt, KeptCasesAreReplayedFirstAndNeverReplaced) {
  const TempDir dir;
  const std::string keep = dir.path("k");
  ASSERT_EQ(runBinary(BUGGY_HUNT_BINARY, {"--trusted", MODEL_SERVE_BINARY, "--keep", keep}).status,
            1);
  const std::string kept = keptCase(keep);
  const std::string name = std::filesystem::path(kept).stem().string();  // hunt-<seed>
  const std::string first = slurp(kept);

  // The regression comes back: found in the kept case, before any seed.
  RunResult got = runBinary(BUGGY_HUNT_BINARY,
                            {"--trusted", MODEL_SERVE_BINARY, "--keep", keep, "--seed", "40"});
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_EQ(got.out.rfind(kept + ": diverged at command ", 0), 0U) << got.out;
  EXPECT_EQ(keptIn(keep).size(), 2U);

  // Fixed: the kept case passes, and the hunt goes on to its seeds.
  got = runBinary(MODEL_HUNT_BINARY,
                  {"--trusted", MODEL_SERVE_BINARY, "--keep", keep, "--budget", "0.3"});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out.rfind("no divergence: ", 0), 0U) << got.out;

  // A name half taken is not used.
  const TempDir other;
  std::filesystem::create_directory(other.path("k"));
  std::ofstream(other.path("k/" + name + ".txt.ans")) << "> ;\n";  // a name half taken
  got = runBinary(BUGGY_HUNT_BINARY, {"--trusted", MODEL_SERVE_BINARY, "--keep", other.path("k")});
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_EQ(keptIn(other.path("k")),
            (std::vector<std::string>{name + "-2.txt", name + "-2.txt.ans", name + ".txt.ans"}));
  EXPECT_EQ(slurp(other.path("k/" + name + "-2.txt")), first);
}

// A trusted server in Python (a script with a shebang, which cannot fork)
// is started anew for each run, and agrees with the model it mirrors.
TEST(Hunt, AServerThatCannotForkServesToo) {
  const TempDir dir;
  const std::string server = std::string(ORDTEST_SOURCE_DIR) + "/examples/model_server.py";
  const RunResult got =
      runBinary(MODEL_HUNT_BINARY, {"--trusted", server, "--keep", dir.path("k"), "--budget", "1"});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_EQ(got.out.rfind("no divergence: ", 0), 0U) << got.out;
  EXPECT_EQ(got.out.find("no divergence: 1 seed "), std::string::npos) << got.out;
}

// The faulty component's server copied into dir under name: a trusted
// server whose path its faults can tell from mine's.
std::string faultyServerAs(const TempDir& dir, const std::string& name) {
  std::string path = dir.path(name);
  std::filesystem::copy_file(FAULTY_SERVE_BINARY, path);
  chmod(path.c_str(), 0755);  // the sandbox's id runs it
  return path;
}

// A trusted component that runs out of time on some streams (a search of
// one date spins in it; mine is the same component without the fault): the
// streams are passed over and said, the hunt goes on. Former bug: once the
// streams were capped, a timeout on a stream of the capped length was the
// verdict (status 4). On every stream, it is the verdict after all.
TEST(Hunt, ATrustedTimeoutIsPassedOver) {
  const TempDir dir;
  const std::string trusted = faultyServerAs(dir, "slow-trusted-serve");
  struct Row {
    const char* name;
    const char* fault;
    int status;
    const char* said;
  } rows[] = {
      {"some streams", "loop@searchByDate=17", 0,
       "passed over: the trusted component ran out of time on"},
      {"every stream", "loop@addOrder#1", 4,
       "the trusted component failed: timeout, 0.2 s of CPU time used in AddOrder"},
  };
  for (const Row& row : rows) {
    const RunResult got = runBinary(
        FAULTY_HUNT_BINARY,
        {"--trusted", trusted, "--timeout", "0.2", "--budget", "3", "--keep", dir.path("k")},
        {Stdout::kFile,
         {std::string("ORDTEST_TEST_FAULT=") + row.fault, "ORDTEST_TEST_FAULT_IN=slow-trusted"}});
    EXPECT_EQ(got.status, row.status) << row.name << ": " << got.out << got.err;
    EXPECT_NE((got.out + got.err).find(row.said), std::string::npos)
        << row.name << ": " << got.out << got.err;
  }
}

// Mine out of CPU time is a find only when it was more than ten times as
// slow as the trusted component on the same commands: a stream costly for
// both is passed over, and said.
TEST(Hunt, MineOutOfTimeIsAFindOnlyWhenFarSlower) {
  const TempDir dir;
  const std::string trusted = faultyServerAs(dir, "trusted-serve");
  struct Row {
    const char* name;
    const char* search_us;  // mine's, the trusted one's
    int status;
    const char* said;
  } rows[] = {
      {"twice as slow", "400,200", 0,
       "passed over: mine ran out of time where the trusted component took at least a tenth"},
      {"far slower", "400,0", 3, "; the trusted component took "},
  };
  for (const Row& row : rows) {
    const RunResult got =
        runBinary(FAULTY_HUNT_BINARY,
                  {"--trusted", trusted, "--timeout", "0.3", "--budget", "4", "--shrink-time", "5",
                   "--keep", dir.path(row.name)},
                  {Stdout::kFile, {std::string("ORDTEST_TEST_SEARCH_US=") + row.search_us}});
    EXPECT_EQ(got.status, row.status) << row.name << ": " << got.out << got.err;
    EXPECT_NE(got.out.find(row.said), std::string::npos) << row.name << ": " << got.out << got.err;
  }
}

// A hang kept as a case says the limit it fails under as a test: under
// ordtest_add_cases' own default of 600 s a slow case would pass.
TEST(Hunt, AKeptHangSaysTheLimitItFailsUnder) {
  const TempDir dir;
  const RunResult got = runBinary(FAULTY_HUNT_BINARY,
                                  {"--trusted", ORDTEST_SERVE_BINARY, "--timeout", "0.3",
                                   "--budget", "10", "--keep", dir.path("k"), "--json"},
                                  {Stdout::kFile, {"ORDTEST_TEST_FAULT=loop@addOrder#50"}});
  EXPECT_EQ(got.status, 3) << got.out << got.err;
  EXPECT_NE(got.out.find("\"fails_within_seconds\":0.3"), std::string::npos) << got.out;
  const RunResult text = runBinary(FAULTY_HUNT_BINARY,
                                   {"--trusted", ORDTEST_SERVE_BINARY, "--timeout", "0.3",
                                    "--budget", "10", "--keep", dir.path("k2")},
                                   {Stdout::kFile, {"ORDTEST_TEST_FAULT=loop@addOrder#50"}});
  EXPECT_NE(text.out.find("; it runs out of time at 0.30 s: as a test it fails only with "
                          "ordtest_add_cases' TIMEOUT at most that (600 s unless given)"),
            std::string::npos)
      << text.out;
}

// A failure that does not come again (a crash the first time only) is not
// kept: a kept case must fail as ctest will run it.
TEST(Hunt, ACaseIsKeptOnlyWhenItFailsAgain) {
  const TempDir dir;
  const RunResult got = runBinary(
      FAULTY_HUNT_BINARY,
      {"--no-sandbox", "--trusted", ORDTEST_SERVE_BINARY, "--budget", "5", "--keep", dir.path("k")},
      {Stdout::kFile,
       {"ORDTEST_TEST_FAULT=segv-once@addOrder#20", "ORDTEST_TEST_ONCE=" + dir.path("once")}});
  EXPECT_EQ(got.status, 3) << got.out << got.err;
  EXPECT_NE(got.out.find(": not kept, it does not fail again on a run of its own"),
            std::string::npos)
      << got.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path("k/hunt-1.txt"))) << got.out;
}

// A shrunk case at the edge of what fails (as a stack that overflows by a
// few frames) does not fail again; the commands up to the failure, which
// do, are kept instead, and the line says so.
TEST(Hunt, ACaseAtTheEdgeKeepsTheCommandsUpToTheFailure) {
  const TempDir dir;
  const auto hunt = [&](const std::string& keep, const std::string& counter, bool json) {
    std::vector<std::string> args = {"--no-sandbox", "--trusted", ORDTEST_SERVE_BINARY,
                                     "--budget",     "5",         "--keep",
                                     dir.path(keep)};
    if (json) args.push_back("--json");
    return runBinary(
        FAULTY_HUNT_BINARY, args,
        {Stdout::kFile,
         {"ORDTEST_TEST_FAULT=segv-edge@addOrder#20", "ORDTEST_TEST_ONCE=" + dir.path(counter)}});
  };
  const RunResult got = hunt("k", "count", false);
  EXPECT_EQ(got.status, 3) << got.out << got.err;
  EXPECT_NE(got.out.find("shrunk 38 commands to 20, which does not fail again on a run of its "
                         "own; kept the commands up to the failure, which do, in "),
            std::string::npos)
      << got.out;
  std::ifstream kept(dir.path("k/hunt-2.txt"));
  std::string line;
  int calls = 0;
  while (std::getline(kept, line)) calls += line.rfind("CheckCorrectness", 0) == 0 ? 0 : 1;
  EXPECT_EQ(calls, 38);
  const RunResult json = hunt("k2", "count2", true);
  EXPECT_NE(json.out.find("\"to\":38,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"one_minimal\":false,\"shrunk_failed_once\":20"), std::string::npos)
      << json.out;
}

TEST(Hunt, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{}, "--trusted SERVER is needed"},
      {{"--trusted", "no-such-server-anywhere"}, "cannot find the trusted server"},
      {{"--trusted", "/no/such/server"}, "cannot run the trusted server /no/such/server"},
      {{"--trusted", "/bin/true"},
       "/bin/true is not a component server (the server did not say hello): --trusted names "
       "the trusted build's server"},
      {{"--trusted", MODEL_SERVE_BINARY, "--trusted-server", MODEL_SERVE_BINARY},
       "give --trusted or --trusted-server, not both"},
      {{"--trusted", MODEL_SERVE_BINARY, "a", "b"}, "give one test case at most"},
      {{"--trusted", MODEL_SERVE_BINARY, "/no/such/case"}, "/no/such/case: no such file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const TempDir dir;
    const TempDir::Cwd cwd(dir);
    const RunResult got = runBinary(MODEL_HUNT_BINARY, row.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_NE(got.err.find(row.message), std::string::npos) << got.err;
  }
}

}  // namespace
}  // namespace ordtest
