// How a cost grows: the fit alone against exact and noisy synthetic series,
// then ordtest-scale through the real binaries on components of known growth,
// and its report of a component that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "faulty_case.h"
#include "ordtest/tools/fit.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using ordtest::Growth;

std::vector<double> doublings(double first, size_t count) {
  std::vector<double> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(first * std::pow(2.0, static_cast<double>(i)));
  return sizes;
}

TEST(Fit, NamesTheGrowthOfASeries) {
  struct Row {
    const char* name;
    std::function<double(double)> cost;
    double noise;  // relative, uniform
    Growth expected;
    bool ambiguous;
  };
  const Row rows[] = {
      {"constant", [](double) { return 5e-8; }, 0, Growth::kConstant, false},
      {"logarithmic", [](double n) { return 1e-8 * std::log2(n); }, 0, Growth::kLog, false},
      {"linear", [](double n) { return 3e-10 * n; }, 0, Growth::kLinear, false},
      {"n log n", [](double n) { return 1e-11 * n * std::log2(n); }, 0, Growth::kLinearLog, false},
      {"quadratic", [](double n) { return 1e-14 * n * n; }, 0, Growth::kQuadratic, false},
      {"constant, 10% noise", [](double) { return 5e-8; }, 0.1, Growth::kConstant, false},
      {"linear, 10% noise", [](double n) { return 3e-10 * n; }, 0.1, Growth::kLinear, false},
      {"linear with a constant part", [](double n) { return 2e-7 + 3e-10 * n; }, 0, Growth::kLinear,
       false},
      {"quadratic, 10% noise", [](double n) { return 1e-14 * n * n; }, 0.1, Growth::kQuadratic,
       false},
      {"n log n with a constant part", [](double n) { return 1e-6 + 1e-11 * n * std::log2(n); }, 0,
       Growth::kLinearLog, false},
      {"log n with a constant part twice its own",
       [](double n) { return 2.8e-8 + 1e-9 * std::log2(n); }, 0, Growth::kLog, false},
      {"log n under a constant part that dwarfs it",
       [](double n) { return 1e-6 + 1e-9 * std::log2(n); }, 0, Growth::kConstant, false},
      // A square root lies between log n and n: not a class to guess.
      {"square root", [](double n) { return 1e-9 * std::sqrt(n); }, 0, Growth::kConstant, true},
  };
  const std::vector<double> sizes = doublings(2000, 6);
  std::mt19937 rng(7);
  for (const Row& row : rows) {
    std::uniform_real_distribution<double> jitter(1 - row.noise, 1 + row.noise);
    std::vector<double> times;
    times.reserve(sizes.size());
    for (const double n : sizes) times.push_back(row.cost(n) * jitter(rng));
    const ordtest::GrowthFit fit = ordtest::fitGrowth(sizes, times);
    EXPECT_EQ(fit.ambiguous, row.ambiguous) << row.name << ": slope " << fit.slope;
    if (row.ambiguous) {
      EXPECT_EQ(fit.low, Growth::kLog) << row.name;
      EXPECT_EQ(fit.high, Growth::kLinear) << row.name;
    } else {
      EXPECT_EQ(ordtest::growthName(fit.best), ordtest::growthName(row.expected)) << row.name;
      EXPECT_LE(fit.rms, row.noise + 0.1) << row.name;
    }
  }
  // Exact: the coefficient is found, the error is nothing.
  std::vector<double> exact;
  exact.reserve(sizes.size());
  for (const double n : sizes) exact.push_back(3e-10 * n);
  const ordtest::GrowthFit fit = ordtest::fitGrowth(sizes, exact);
  EXPECT_NEAR(fit.coefficient, 3e-10, 1e-15);
  EXPECT_LT(fit.rms, 1e-9);
  EXPECT_NEAR(fit.slope, 1, 1e-9);
}

// A cost with a part every call has whatever the size, measured three times
// at each size with noise: a class counts only when its growth stands
// clear of the runs' scatter.
TEST(Fit, AConstantPartAndTheScatterOfTheRuns) {
  struct Row {
    const char* name;
    std::function<double(double)> cost;
    double noise;  // relative, uniform, each run
    Growth expected;
  };
  const Row rows[] = {
      {"constant", [](double) { return 2e-7; }, 0.05, Growth::kConstant},
      {"log n under a constant part", [](double n) { return 1e-7 + 5e-9 * std::log2(n); }, 0.02,
       Growth::kLog},
      {"log n lost in the scatter", [](double n) { return 2e-7 + 1e-10 * std::log2(n); }, 0.05,
       Growth::kConstant},
      {"linear under a constant part", [](double n) { return 5e-6 + 3e-10 * n; }, 0.05,
       Growth::kLinear},
      {"n log n under a constant part", [](double n) { return 1e-6 + 1e-11 * n * std::log2(n); },
       0.02, Growth::kLinearLog},
      {"quadratic under a constant part", [](double n) { return 1e-5 + 1e-14 * n * n; }, 0.05,
       Growth::kQuadratic},
  };
  const std::vector<double> sizes = doublings(4000, 5);
  // Former bug: a tree's insert, measured (nanoseconds per call), its time
  // rising as the tree outgrows the caches, read O(n) with a constant part
  // far above the linear term.
  const ordtest::GrowthFit tree =
      ordtest::fitGrowth(sizes, std::vector<std::vector<double>>{{58.9e-9, 59.0e-9, 59.0e-9},
                                                                 {63.1e-9, 62.8e-9, 62.5e-9},
                                                                 {68.5e-9, 68.5e-9, 68.7e-9},
                                                                 {79.1e-9, 76.0e-9, 77.3e-9},
                                                                 {89.1e-9, 86.9e-9, 87.8e-9}});
  EXPECT_TRUE(tree.best == Growth::kLog || tree.best == Growth::kConstant)
      << ordtest::growthName(tree.best);
  // Former bug: a scan over a tree's nodes, measured, its time per node
  // rising as the tree outgrows the caches, read O(n log n): it fits that
  // poorly, and O(n) nearly as poorly.
  const ordtest::GrowthFit scan = ordtest::fitGrowth(
      sizes, std::vector<double>{3.01558e-06, 5.27577e-06, 1.06186e-05, 2.67764e-05, 6.5219e-05});
  EXPECT_TRUE(scan.ambiguous);
  EXPECT_EQ(ordtest::growthName(scan.low), "O(n)");
  EXPECT_EQ(ordtest::growthName(scan.high), "O(n log n)");
  std::mt19937 rng(11);
  for (const Row& row : rows) {
    std::uniform_real_distribution<double> jitter(1 - row.noise, 1 + row.noise);
    std::vector<std::vector<double>> runs;
    runs.reserve(sizes.size());
    for (const double n : sizes) {
      runs.push_back(
          {row.cost(n) * jitter(rng), row.cost(n) * jitter(rng), row.cost(n) * jitter(rng)});
    }
    const ordtest::GrowthFit fit = ordtest::fitGrowth(sizes, runs);
    EXPECT_FALSE(fit.ambiguous) << row.name;
    EXPECT_EQ(ordtest::growthName(fit.best), ordtest::growthName(row.expected))
        << row.name << ": rms " << fit.rms << ", runner-up " << ordtest::growthName(fit.runner_up)
        << " " << fit.runner_up_rms;
    if (row.expected != Growth::kConstant) {
      EXPECT_GT(fit.coefficient - fit.interval, 0) << row.name;
      EXPECT_GT(fit.intercept, 0) << row.name;
    }
  }
}

// A search's cost is also what it returns, and the values returned differ
// from size to size: the class is that of the work beyond them.
TEST(Fit, TheValuesACallReturnsAreATermOfTheirOwn) {
  struct Row {
    const char* name;
    std::function<double(double)> work;    // the cost beyond the values
    std::function<double(double)> values;  // returned per call at size n (drawn about it)
    double per_value;
    Growth expected;
  };
  const auto about = [](double v) {
    return std::function<double(double)>([v](double) { return v; });
  };
  const Row rows[] = {
      // Former bug: a multimap's search, counted, read O(1): its values
      // moved the count more than log n grew.
      {"log n, a few values", [](double n) { return 150 + 12 * std::log2(n); }, about(3.5), 110,
       Growth::kLog},
      {"constant, a few values", [](double) { return 400; }, about(3.5), 110, Growth::kConstant},
      {"linear, a few values", [](double n) { return 100 + 0.6 * n; }, about(3.5), 110,
       Growth::kLinear},
      {"log n, values growing with the store", [](double n) { return 150 + 12 * std::log2(n); },
       [](double n) { return n / 400; }, 20, Growth::kLog},
  };
  const std::vector<double> sizes = doublings(4000, 7);
  std::mt19937 rng(3);
  for (const Row& row : rows) {
    std::uniform_real_distribution<double> drawn(0.9, 1.1);
    std::vector<double> counts;
    std::vector<double> values;
    for (const double n : sizes) {
      values.push_back(row.values(n) * drawn(rng));
      counts.push_back(row.work(n) + row.per_value * values.back());
    }
    std::vector<std::vector<double>> runs;
    runs.reserve(counts.size());
    for (const double c : counts) runs.push_back({c});
    const ordtest::GrowthFit with = ordtest::fitGrowth(sizes, runs, values);
    EXPECT_FALSE(with.ambiguous) << row.name;
    EXPECT_EQ(ordtest::growthName(with.best), ordtest::growthName(row.expected)) << row.name;
    EXPECT_NEAR(with.per_value, row.per_value, row.per_value * 0.01) << row.name;
  }
  // Values that the size explains all but exactly cannot be told from its
  // own cost: a scan whose every search returns a fixed share of the store
  // is fitted as before, without the term, and reads O(n).
  std::vector<std::vector<double>> runs;
  std::vector<double> values;
  for (const double n : sizes) {
    values.push_back(n / 100);
    runs.push_back({100 + 0.6 * n + 20 * values.back()});
  }
  const ordtest::GrowthFit share = ordtest::fitGrowth(sizes, runs, values);
  EXPECT_EQ(ordtest::growthName(share.best), "O(n)");
  EXPECT_EQ(share.per_value, 0);
}

TEST(Scale, ReportsAComponentThatFailsAndDrawsTheFit) {
  const TempDir dir;
  RunOptions fault;
  fault.env = {"ORDTEST_TEST_FAULT=std@addOrder#3000"};
  const RunResult failed = runBinary(FAULTY_SCALE_BINARY, {"--sizes", "2000,5"}, fault);
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.out.find("at size 16000:\ncomponent failed: exception std::out_of_range (\"no "
                            "order 42\") in AddOrder "),
            std::string::npos)
      << failed.out;

  const std::string svg = dir.path("growth.svg");
  const RunResult drawn = runBinary(MODEL_SCALE_BINARY, {"--sizes", "1000,3", "--svg", svg});
  EXPECT_EQ(drawn.status, 0) << drawn.out << drawn.err;
  const std::string picture = slurp(svg);
  EXPECT_EQ(picture.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0U);
  EXPECT_NE(picture.find(">SearchByDate: "), std::string::npos) << picture;
  // Every text lies inside the drawing, at 0.6 em a character (12 px).
  const std::smatch width = [&] {
    std::smatch m;
    std::regex_search(picture, m, std::regex("viewBox=\"0 0 ([0-9.]+) ([0-9.]+)\""));
    return m;
  }();
  ASSERT_EQ(width.size(), 3U) << picture;
  const double w = std::stod(width[1]);
  const std::regex text(
      "<text x=\"([-0-9.e]+)\"[^>]*?( text-anchor=\"(middle|end)\")?[^>]*>([^<]*)</text>");
  size_t texts = 0;
  for (auto it = std::sregex_iterator(picture.begin(), picture.end(), text);
       it != std::sregex_iterator(); ++it, ++texts) {
    if ((*it)[0].str().find("rotate(") != std::string::npos) continue;  // the y axis's, upright
    const double x = std::stod((*it)[1]);
    const double length = static_cast<double>((*it)[4].length()) * 0.6 * 12;
    const std::string anchor = (*it)[3];
    const double from = anchor == "end" ? x - length : anchor == "middle" ? x - length / 2 : x;
    EXPECT_GE(from, 0) << (*it)[0];
    EXPECT_LE(from + length, w) << (*it)[0];
  }
  EXPECT_GT(texts, 5U);
  EXPECT_EQ(runBinary(MODEL_SCALE_BINARY, {"--sizes", "1000,3", "--svg", svg}).status, 2);

  const RunResult few = runBinary(MODEL_SCALE_BINARY, {"--sizes", "1000,2", "--measure", "time"});
  EXPECT_EQ(few.status, 2);
  EXPECT_NE(few.out.find("fewer than 3 sizes done: no fit"), std::string::npos) << few.out;
}

// The value of a JSON line's field (a string's without its quotes, an
// array's with its brackets), or "" when it has none.
std::string field(const std::string& line, const std::string& name) {
  const std::regex pattern("\"" + name + "\":(\"([^\"]*)\"|\\[[^\\]]*\\]|[^,}]*)");
  std::smatch m;
  if (!std::regex_search(line, m, pattern)) return "";
  return m[2].matched ? m[2].str() : m[1].str();
}

// Counted by valgrind, a component whose every operation costs a known
// function of what it holds gets each class exactly, and the same figures
// on every run, in its sandbox or not.
TEST(Scale, CountedInstructionsGiveExactClasses) {
#if defined(ORDTEST_SANITIZED)
  GTEST_SKIP() << "a sanitized server does not run under valgrind";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::vector<std::string> args = {"--json", "--sizes", "2000,4", "--repeat", "1"};
  std::vector<std::string> plain = args;
  plain.push_back("--no-sandbox");
  const RunResult sandboxed = runBinary(GROWTH_SCALE_BINARY, args);
  const RunResult unsandboxed = runBinary(GROWTH_SCALE_BINARY, plain);
  ASSERT_EQ(sandboxed.status, 0) << sandboxed.out << sandboxed.err;
  ASSERT_EQ(unsandboxed.status, 0) << unsandboxed.out << unsandboxed.err;
  const std::map<std::string, std::string> expected = {{"AddOrder", "O(1)"},
                                                       {"DeleteOrders", "O(log n)"},
                                                       {"SearchByDate", "O(n)"},
                                                       {"SearchByDateOrdering", "O(n^2)"}};
  std::map<std::string, std::string> classes;
  std::istringstream lines(sandboxed.out);
  std::istringstream other(unsandboxed.out);
  for (std::string line, again; std::getline(lines, line) && std::getline(other, again);) {
    EXPECT_EQ(field(line, "measure"), "instructions") << line;
    const std::string keyword = field(line, "keyword");
    if (keyword.empty()) continue;
    classes[keyword] = field(line, "class");
    EXPECT_EQ(field(line, "per_call_instructions"), field(again, "per_call_instructions"))
        << keyword;
  }
  EXPECT_EQ(classes, expected) << sandboxed.out;

  // Timed instead, on request: no counts.
  const RunResult timed =
      runBinary(GROWTH_SCALE_BINARY, {"--json", "--sizes", "500,3", "--measure", "time"});
  EXPECT_EQ(timed.status, 0) << timed.out;
  EXPECT_EQ(field(faulty_case::lastLine(timed.out), "measure"), "time") << timed.out;
  EXPECT_EQ(timed.out.find("per_call_instructions"), std::string::npos) << timed.out;
}

// A component that does nothing while valgrind counts it (it looks for
// valgrind in its own maps) is not called O(1): the counted run's results
// are held against an uncounted run's of the same commands, and differ.
// Beside a trusted build measured alike and the classes expected: each
// keyword same, worse or better, and a status that says a class is worse.
TEST(Scale, AgainstATrustedBuildAndTheClassesExpected) {
#if defined(ORDTEST_SANITIZED)
  GTEST_SKIP() << "a sanitized server does not run under valgrind";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  // growth: O(1), O(log n), O(n), O(n^2); the model scans: every search and
  // delete O(n). The trusted build named by its -record.
  const std::string model_record =
      std::string(MODEL_SERVE_BINARY).substr(0, std::string(MODEL_SERVE_BINARY).size() - 5) +
      "record";
  const RunResult run =
      runBinary(GROWTH_SCALE_BINARY, {"--sizes", "1000,4", "--against", model_record, "--expect",
                                      "AddOrder=O(1)", "--expect", "SearchByDate=O(log n)"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const auto row = [&](const std::string& start) {
    std::istringstream lines(run.out.substr(run.out.find("against ")));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(start)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        return w;
      }
    }
    return std::vector<std::string>();
  };
  using Words = std::vector<std::string>;
  EXPECT_EQ(row("AddOrder"), (Words{"AddOrder", "O(1)", "same", "O(1)", "same"})) << run.out;
  EXPECT_EQ(row("DeleteOrders"), (Words{"DeleteOrders", "O(n)", "better", "-", "-"})) << run.out;
  EXPECT_EQ(row("SearchByDate"), (Words{"SearchByDate", "O(n)", "same", "O(log", "n)", "worse"}))
      << run.out;
  EXPECT_EQ(row("SearchByDateOrdering").at(3), "worse") << run.out;

  const RunResult json = runBinary(
      GROWTH_SCALE_BINARY, {"--json", "--sizes", "1000,4", "--expect", "SearchByDate=O(n)"});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  EXPECT_NE(json.out.find("\"expected_class\":\"O(n)\",\"versus_expected\":\"same\""),
            std::string::npos)
      << json.out;
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--expect", "SearchByDate=O(log)"},
        std::vector<std::string>{"--expect", "Search=O(n)"},
        std::vector<std::string>{"--mix", "add=1,search=1", "--expect", "DeleteOrders=O(1)"},
        std::vector<std::string>{"--against", "/nonexistent/trusted-serve"}}) {
    std::vector<std::string> args = {"--sizes", "500,3"};
    args.insert(args.end(), wrong.begin(), wrong.end());
    EXPECT_EQ(runBinary(GROWTH_SCALE_BINARY, args).status, 2) << wrong.back();
  }
}

// Interrupted, scale fits and prints the sizes it finished, counted or
// timed. Former bug: interrupted while counting, it printed no size at all.
TEST(Scale, InterruptedShowsTheSizesItFinished) {
  const TempDir dir;
  // Outside the sandbox, the component tells the test of every run it
  // makes: a counted size is two runs (counted and not), a timed one one
  // for each of its three sets of keywords. Twelve runs are three sizes
  // done either way.
  const std::string fired = dir.path("fired");
  RunOptions options(Stdout::kFile,
                     {"ORDTEST_TEST_FAULT=nap@OrderMGMT#1", "ORDTEST_TEST_FIRED=" + fired});
  options.during = [&fired](pid_t pid) {
    waitUntil([&] {
      std::error_code error;
      return std::filesystem::file_size(fired, error) >= 12 && !error;
    });
    kill(pid, SIGINT);
  };
  const RunResult run =
      runBinary(FAULTY_SCALE_BINARY, {"--no-sandbox", "--sizes", "1000,10"}, options);
  EXPECT_EQ(run.signal, SIGINT) << run.out << run.err;
  const std::smatch sizes = [&] {
    std::smatch m;
    std::regex_search(run.out, m, std::regex("\\((\\d+) sizes\\), interrupted"));
    return m;
  }();
  ASSERT_FALSE(sizes.empty()) << run.out;
  EXPECT_GE(std::stoi(sizes[1].str()), 3) << run.out;
  // Fitted (timed, under sanitizers, the class itself may vary with the load).
  EXPECT_NE(run.out.find("\nkeyword               class"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("fewer than 3 sizes done"), std::string::npos) << run.out;
}

TEST(Scale, AComponentThatDoesOtherwiseWhenCountedFails) {
#if defined(ORDTEST_SANITIZED)
  GTEST_SKIP() << "a sanitized server does not run under valgrind";
#endif
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
  const RunResult honest = runBinary(MODEL_SCALE_BINARY, {"--sizes", "1000,3"});
  EXPECT_EQ(honest.status, 0) << honest.out << honest.err;
  const RunResult cheat = runBinary(MODEL_SCALE_BINARY, {"--sizes", "1000,3"},
                                    {Stdout::kFile, {"ORDTEST_TEST_CHEAT_COUNTED=1"}});
  EXPECT_EQ(cheat.status, 3) << cheat.out << cheat.err;
  EXPECT_NE(cheat.out.find("component failed: counted by valgrind, it returns other results than "
                           "uncounted on the same commands: counted 0 values [], uncounted "),
            std::string::npos)
      << cheat.out;
}

}  // namespace
