// ordtest-grade end to end on a small class: each kind of submission a
// grader meets (correct, wrong, crashing, spinning, chatty, not compiling,
// reaching for the hidden answers, shadowing a system header, defining a
// name of the system's, a compile that never ends, a link out of its
// folder, an empty folder), visible and hidden cases; then its outputs, the
// students' files, the cache, the shards; and the parts that decide a
// build (the symbols refused, the errors shown).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ordtest/grade/results.h"
#include "ordtest/grade/submission.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ordtest::grade::PairResult;
using ordtest::grade::Verdict;

// The root of the source tree, set by the build. The fixtures are read from there, so the tests
// don't depend on the folder they are started in.
const std::string kSource = ORDTEST_SOURCE_DIR;

std::string modelFile(const std::string& name) {
  return slurp(kSource + "/tests/components/model/" + name);
}

// A component whose calls do body (then return an empty list).
std::string componentDoing(const std::string& body) {
  // Only the two searches run body; adding and deleting do nothing. A case must therefore search
  // before the crash, the endless loop or the output happens. The extra headers are there for the
  // bodies that raise a signal or print.
  return "#include \"OrderMGMT.h\"\n#include <csignal>\n#include <cstdio>\n"
         "void OrderMGMT::addOrder(uint32_t, uint32_t) {}\n"
         "void OrderMGMT::deleteOrders(uint32_t, uint32_t) {}\n"
         "std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t, uint32_t) { " +
         body + " return {}; }\n" +
         "std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t, uint32_t) { " + body +
         " return {}; }\n";
}

// A macro that stands for 2^40 tokens.
std::string endlessExpansion() {
  // Each macro is the one before it twice: A1 gives 2 tokens, A3 gives 8, A40 gives 2^40. The text
  // itself stays at some forty short lines.
  std::string text = "#define A0 x\n";
  for (int i = 1; i <= 40; ++i) {
    text += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" +
            std::to_string(i - 1) + "\n";
  }
  // The definitions cost the compiler next to nothing. This one use sets off the expansion, so it
  // has to come last.
  return text + "A40\n";
}

// One student's folder and what the grader must say of it. The same verdict is expected on the
// visible and on the hidden case.
struct Submission {
  std::string name;
  std::map<std::string, std::string> files;  // name -> text, beside the model's
  const char* verdict;                       // on every case
  const char* detail;                        // a part of the detail
};

// These 17 submissions and the two that writeClass adds make 19, which on two cases gives the 38
// pairs the tests count on. Adding or removing one changes those numbers.
std::vector<Submission> theClass() {
  const std::string h = modelFile("OrderMGMT.h");
  const std::string cpp = modelFile("OrderMGMT.cpp");
  // The order matters: the interrupted grading takes the first six, which are the ones that
  // compile. In the junk source the length of 8 is given because the text holds a zero byte, where
  // it would otherwise end, and the literal is split because the E after \x7f would be read as one
  // more hex digit.
  return {
      {"correct one", {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp}}, "AC", ""},
      {"Jos\xc3\xa9 \xc3\x9cnal", {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp}}, "AC", ""},
      {"wrong",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", "#define MODEL_KEEPS_LAST_DATE\n" + cpp}},
       "WA",
       "expected"},
      {"crashes",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", componentDoing("std::raise(SIGSEGV);")}},
       "RE",
       "SIGSEGV"},
      {"spins",
       {{"OrderMGMT.h", h},
        {"OrderMGMT.cpp", componentDoing("for (volatile unsigned i = 0;; i = i + 1) {}")}},
       "TLE",
       "timeout"},
      {"chatty",
       {{"OrderMGMT.h", h},
        {"OrderMGMT.cpp",
         componentDoing("for (int i = 0; i < 2000; ++i) std::printf(\"<b>noise</b> %d\\n\", i);")}},
       "WA",
       "expected"},
      {"broken",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp + "int broken = ;\n"}},
       "CE",
       "OrderMGMT.cpp:"},
      {"peeks",
       {{"OrderMGMT.h", h},
        {"OrderMGMT.cpp", cpp + "#include \"../../cases/hidden/secret.txt.ans\"\n"}},
       "CE",
       "No such file"},
      {"shadows",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp}, {"time.h", "#error mine\n"}},
       "CE",
       "time.h is named like a system header"},
      {"defines",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp + "extern \"C\" int rand() { return 4; }\n"}},
       "CE",
       "rand"},
      {"its main",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp + "int main() { return 0; }\n"}},
       "CE",
       "main"},
      // (It ends at the memory limit or at the time limit, by the machine.)
      {"forever", {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp + endlessExpansion()}}, "CE", ""},
      {"drivers name",
       {{"OrderMGMT.h", h}, {"OrderMGMT.cpp", cpp + "namespace ordtest { void serve() {} }\n"}},
       "CE",
       "ordtest::serve()"},
      {"other class",
       {{"OrderMGMT.h", "#pragma once\nclass Other {};\n"},
        {"OrderMGMT.cpp", "#include \"OrderMGMT.h\"\n"}},
       "CE",
       "OrderMGMT"},
      {"junk",
       {{"OrderMGMT.h", h},
        {"OrderMGMT.cpp", std::string("\x7f"
                                      "ELF\x01\x00\xff\xfe",
                                      8)}},
       "CE",
       "OrderMGMT.cpp:"},
      {"no source", {{"OrderMGMT.h", h}}, "CE", "no .cpp file"},
      {"empty", {}, "CE", "no .cpp file"},
  };
}

// The class in folder: SUBMISSIONS and CASES (the fixture's), and one
// submission whose header is a link out of its folder.
void writeClass(const TempDir& dir, size_t most = SIZE_MAX) {
  fs::create_directories(dir.path("class/submissions"));
  // The cases lie where the include in "peeks" points: ../../cases/hidden/secret.txt.ans, seen
  // from its own folder, does exist. Its "No such file" therefore shows that the compiler could
  // not reach the grader's folders, not that the path was wrong.
  fs::copy(kSource + "/tests/grade/cases", dir.path("class/cases"), fs::copy_options::recursive);
  std::vector<Submission> all = theClass();
  // The comparison is needed because resize also grows a vector: with the default of SIZE_MAX it
  // would try to add empty submissions without end.
  if (all.size() > most) all.resize(most);
  for (const Submission& s : all) {
    const std::string folder = dir.path("class/submissions/" + s.name);
    // Made even when there are no files to write, so that "empty" exists as a folder and gets a
    // verdict.
    fs::create_directories(folder);
    for (const auto& [name, text] : s.files) std::ofstream(fs::path(folder) / name) << text;
  }
  // A source of 100 MB (sparse: nothing of it is read).
  const std::string huge = dir.path("class/submissions/huge");
  fs::create_directories(huge);
  std::ofstream(huge + "/OrderMGMT.h") << modelFile("OrderMGMT.h");
  std::ofstream(huge + "/OrderMGMT.cpp") << modelFile("OrderMGMT.cpp");
  // Stretches the file to 104857600 bytes, the 100 MiB named in the expected detail. The stream
  // above is a temporary, closed at the end of its statement, so the model's text is on disk
  // before the size is changed.
  fs::resize_file(huge + "/OrderMGMT.cpp", uintmax_t{100} << 20);
  const std::string linked = dir.path("class/submissions/links out");
  fs::create_directories(linked);
  // The link leads to the hidden answers, the worst place a followed link could expose. The
  // expected verdict refuses it for being a link, whatever it points at.
  fs::create_symlink(dir.path("class/cases/hidden/secret.txt.ans"), linked + "/OrderMGMT.h");
  std::ofstream(linked + "/OrderMGMT.cpp") << modelFile("OrderMGMT.cpp");
}

// Runs the real binary. The limit of one second bounds what the spinning submission costs on each
// case, and the options of the caller go last, after the two folders.
RunResult grade(const TempDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args = {
      dir.path("class/submissions"), dir.path("class/cases"), "--timeout", "1", "--jobs", "4"};
  args.insert(args.end(), more.begin(), more.end());
  return runBinary(ORDTEST_GRADE_BINARY, args);
}

// Keyed by submission and case. A pair recorded twice would overwrite itself, so the size of the
// map counts distinct pairs.
std::map<std::pair<std::string, std::string>, PairResult> byPair(const std::string& folder) {
  std::map<std::pair<std::string, std::string>, PairResult> pairs;
  for (PairResult& r : ordtest::grade::readRecords(folder + "/pairs.tsv")) {
    pairs[{r.submission, r.case_name}] = r;
  }
  return pairs;
}

// Goes into every subfolder, names with a leading dot included, so the checks built on it also
// cover what the grader keeps in .cache.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

void expectVerdicts(const std::string& out, const RunResult& run) {
  const auto pairs = byPair(out);
  // The two submissions that writeClass makes on its own are added here, so this function fits
  // only a class written whole.
  std::vector<Submission> all = theClass();
  all.push_back({"links out", {}, "CE", "OrderMGMT.h is a link"});
  all.push_back({"huge", {}, "CE", "OrderMGMT.cpp holds 100 MiB, more than the 4 MiB"});
  for (const Submission& s : all) {
    for (const char* c : {"small.txt", "secret.txt"}) {
      SCOPED_TRACE(s.name + " on " + c);
      const auto found = pairs.find({s.name, c});
      // Must stop here when the pair is missing, since the next lines read through the iterator.
      // An ASSERT returns from this function only; the test goes on with its other parts.
      ASSERT_NE(found, pairs.end());
      EXPECT_STREQ(ordtest::grade::verdictName(found->second.verdict), s.verdict);
      // An empty detail is found at position 0 of any text, so the rows that leave it empty have
      // only their verdict and visibility checked. That suits "forever", whose detail depends on
      // which limit ends the compile.
      EXPECT_NE(found->second.detail.find(s.detail), std::string::npos) << found->second.detail;
      EXPECT_EQ(found->second.visible, std::string(c) == "small.txt");
    }
  }
  // Together with the lookups above this shows that there are no further pairs: 2 cases times 19
  // submissions is 38.
  EXPECT_EQ(pairs.size(), 2 * all.size());
  EXPECT_NE(run.out.find("correct one: 2 of 2 passed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("wrong: 0 of 2 passed (WA 2)"), std::string::npos);
}

void expectTables(const std::string& out) {
  const std::string csv = slurp(out + "/results.csv");
  EXPECT_EQ(
      csv.rfind("submission,case,visibility,verdict,checks,passed,cpu_seconds,peak_kib,detail\n",
                0),
      0U);
  // Stops after the two counts, 92 checks and 92 passed, because the processor time and the memory
  // that follow differ between runs.
  EXPECT_NE(csv.find("correct one,secret.txt,hidden,AC,92,92,"), std::string::npos) << csv;
  const std::string json = slurp(out + "/results.json");
  EXPECT_NE(json.find("{\"submission\":\"spins\",\"case\":\"small.txt\",\"visibility\":\"visible\","
                      "\"verdict\":\"TLE\""),
            std::string::npos)
      << json;
  // Markup a component prints is never markup in an output.
  for (const std::string& file : filesUnder(out)) {
    // The chatty submission prints a bold tag 2000 times. The tag may appear in an output only in
    // escaped form, and this looks for the raw one in every file written, the tables and the kept
    // results as well as the pages.
    EXPECT_EQ(slurp(file).find("<b>noise"), std::string::npos) << file;
  }
  const std::string junit = slurp(out + "/junit.xml");
  EXPECT_NE(junit.find("<testsuite name=\"wrong\" tests=\"2\" failures=\"2\""), std::string::npos);
  EXPECT_NE(junit.find("<testsuite name=\"correct one\" tests=\"2\" failures=\"0\""),
            std::string::npos);
}

// A student sees all of a visible case and only the verdict of a hidden one.
void expectStudentFiles(const TempDir& dir, const std::string& out) {
  const std::string report = slurp(out + "/students/wrong/report.txt");
  // The visible case tells how many checks passed. The hidden line below must end right after its
  // verdict, which is why its line end is part of the text searched for.
  EXPECT_NE(report.find("visible small.txt: WA (3 of 4 checks passed"), std::string::npos)
      << report;
  EXPECT_NE(report.find("hidden  secret.txt: WA\n"), std::string::npos) << report;
  const std::string json = slurp(out + "/students/wrong/results.json");
  // Each case counts for one point at most, so two cases make a max_score of 2. Both verdicts are
  // WA, which leaves a score of 0.
  EXPECT_NE(json.find("\"score\":0,\"max_score\":2"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"name\":\"secret.txt\",\"score\":0,\"max_score\":1,\"status\":\"failed\","
                      "\"output\":\"WA\",\"visibility\":\"hidden\"}"),
            std::string::npos)
      << json;
  // Nothing of a hidden case (a line of its commands or of its answers) and
  // nothing of the grader's folders reaches any student's file.
  std::vector<std::string> secrets;
  std::istringstream hidden(slurp(kSource + "/tests/grade/cases/hidden/secret.txt") +
                            slurp(kSource + "/tests/grade/cases/hidden/secret.txt.ans"));
  for (std::string line; std::getline(hidden, line);) {
    // Keeps the lines that can only have come from the hidden case. A line of 8 characters or
    // fewer, such as "> ;", could turn up in a report by chance, and so could the label lines that
    // begin with "check " or "generated".
    if (line.size() > 8 && !line.starts_with("check ") && !line.starts_with("generated"))
      secrets.push_back(line);
  }
  // If the fixture changed so that the filter dropped nearly everything, the search below would
  // pass without looking for anything. This makes such a change fail instead.
  ASSERT_GT(secrets.size(), 100U);
  for (const std::string& file : filesUnder(out + "/students")) {
    const std::string text = slurp(file);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << file << " holds " << secret;
    }
    // The path of the temporary folder is the start of every path the grader was given, so this
    // one search covers the submissions, the cases and the outputs.
    EXPECT_EQ(text.find(dir.path("")), std::string::npos) << file;
  }
}

// One grading of the class, and what each of its outputs says.
TEST(GradeClass, EverySubmissionGetsItsVerdictInEveryOutput) {
  const TempDir dir;
  writeClass(dir);
  const std::string out = dir.path("out");
  const RunResult run = grade(dir, {"--out", out});
  // The status is 0 although most of the class fails: a bad submission is a result, not trouble
  // for the tool. Without a finished run there are no outputs to read, so the test ends here.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  {
    SCOPED_TRACE("the verdicts");
    expectVerdicts(out, run);
  }
  {
    SCOPED_TRACE("the tables");
    expectTables(out);
  }
  {
    SCOPED_TRACE("the students' files");
    expectStudentFiles(dir, out);
  }
}

// A second run grades only what changed; two shards merged are one run.
TEST(GradeClass, ItGradesWhatChangedAndInShards) {
  const TempDir dir;
  writeClass(dir);
  const std::string out = dir.path("out");
  RunResult run = grade(dir, {"--out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  // The same output folder again, because the results of the first run are kept in its .cache.
  run = grade(dir, {"--out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  // (Submissions of the same files share what is kept: the run from the
  // cache is the whole.)
  const std::string whole = slurp(out + "/results.json");
  EXPECT_NE(run.out.find("38 pairs graded, 38 of them kept from an earlier run"), std::string::npos)
      << run.out;

  // The shards keep what the whole run graded: each picks its part, and
  // the merge of the parts is the whole, to the byte.
  const std::string one = dir.path("shard1");
  const std::string two = dir.path("shard2");
  for (const std::string& shard : {one, two}) {
    fs::create_directories(shard);
    // Without this copy each shard would grade afresh, and its measured times and memory would
    // differ from those of the whole run. The comparison to the byte after the merge holds only
    // because the kept figures are used.
    fs::copy(out + "/.cache", shard + "/.cache", fs::copy_options::recursive);
  }
  ASSERT_EQ(grade(dir, {"--out", one, "--shard", "1/2"}).status, 0);
  ASSERT_EQ(grade(dir, {"--out", two, "--shard", "2/2"}).status, 0);
  const size_t first_part = byPair(one).size();
  // Neither shard may be empty or take everything, or the split would show nothing. The two sizes
  // must add up to 38, so no pair is left out.
  EXPECT_GT(first_part, 0U);
  EXPECT_LT(first_part, 38U);
  EXPECT_EQ(first_part + byPair(two).size(), 38U);
  // The merge takes the folder to write first and then the parts.
  const RunResult merged = runBinary(ORDTEST_GRADE_BINARY, {"merge", dir.path("merged"), one, two});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(slurp(dir.path("merged/results.json")), whole);

  // Drops the macro line, so this submission is now the correct model. The added comment keeps its
  // text different from that of "correct one"; with equal files the kept results would be shared
  // and all 38 pairs would come from the cache. As it is, its two pairs are graded anew and 36 are
  // kept.
  std::ofstream(dir.path("class/submissions/wrong/OrderMGMT.cpp"))
      << modelFile("OrderMGMT.cpp") << "// mended\n";
  run = grade(dir, {"--out", out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("38 pairs graded, 36 of them kept from an earlier run"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("wrong: 2 of 2 passed"), std::string::npos) << run.out;
}

// Ctrl-C during the builds: what was graded is written out, the tool ends
// by the signal, and the next run grades the rest.
TEST(GradeClass, AnInterruptedGradingKeepsWhatItDid) {
  const TempDir dir;
  writeClass(dir, 6);  // six submissions, and the two of the fixture
  const std::string out = dir.path("out");
  RunOptions interrupt;
  // Called with the process id while the grader runs. The signal has to arrive in the middle of
  // the builds, so it waits for a sign of progress instead of a fixed time.
  interrupt.during = [&](pid_t pid) {
    const auto building = [&] {
      std::error_code error;
      // The output folder may not exist yet when this is first asked. With an error code the
      // iterator is then simply at its end, the answer is false and the waiting goes on; without
      // one it would throw.
      for (const auto& entry : fs::directory_iterator(out, error)) {
        // The folder that holds the builds is searched for one level down, so its name need not be
        // known here. Once build-3 has its own folder, some work lies behind the grader and some
        // still ahead.
        if (fs::exists(entry.path() / "build-3" / "own", error)) return true;
      }
      return false;
    };
    // If the folder never appears, no signal is sent. The grader then ends by itself and the check
    // on the signal below fails.
    if (waitUntil(building)) ::kill(pid, SIGINT);
  };
  // Doesn't use grade(), which asks for four jobs: with a single one the builds go one after
  // another, and there is still work left when the signal comes.
  const RunResult stopped = runBinary(
      ORDTEST_GRADE_BINARY,
      {dir.path("class/submissions"), dir.path("class/cases"), "--jobs", "1", "--out", out},
      interrupt);
  EXPECT_EQ(stopped.signal, SIGINT) << stopped.out << stopped.err;
  EXPECT_TRUE(fs::exists(out + "/results.csv"));
  EXPECT_TRUE(fs::exists(out + "/index.html"));
  // Eight submissions on two cases make 16 pairs. Fewer than that shows that the signal came
  // before the end; had it come too late, the test would prove nothing.
  EXPECT_LT(byPair(out).size(), 16U);
  // The same output folder, so that this run can take up what the stopped one left and complete
  // the 16 pairs.
  const RunResult rest = grade(dir, {"--out", out});
  ASSERT_EQ(rest.status, 0) << rest.err;
  EXPECT_EQ(byPair(out).size(), 16U);
}

TEST(GradeInput, BadFoldersAndOptionsAreTrouble) {
  const TempDir dir;
  fs::create_directories(dir.path("subs"));
  fs::create_directories(dir.path("cases"));
  // A case without its answer file, used by the last row. The grader reports it but still ends
  // with 0, unlike the folders and options that it can't work with, which give 2.
  std::ofstream(dir.path("cases/lonely.txt")) << "AddOrder 1 2\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Row rows[] = {
      {{dir.path("nothing"), dir.path("cases")}, 2, "not a folder"},
      {{dir.path("subs"), dir.path("cases"), "--shard", "3/2"}, 2, "--shard takes I/N"},
      {{dir.path("subs")}, 2, "usage"},
      {{dir.path("subs"), dir.path("cases"), "--out", dir.path("o")},
       0,
       "lonely.txt has no lonely.txt.ans and no --trusted component answers it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const RunResult run = runBinary(ORDTEST_GRADE_BINARY, row.args);
    EXPECT_EQ(run.status, row.status) << run.err;
    // The two streams are searched together, since some of these messages accompany a failure and
    // another belongs to a run that succeeds.
    EXPECT_NE((run.out + run.err).find(row.says), std::string::npos) << run.out << run.err;
  }
}

TEST(GradeTrusted, TheTrustedComponentAnswersCasesWithoutAnswers) {
  const TempDir dir;
  fs::create_directories(dir.path("subs/mine"));
  fs::create_directories(dir.path("trusted"));
  fs::create_directories(dir.path("cases"));
  // Submission and trusted component are the same model, so their answers must agree, and anything
  // but a pass points to the way the answers are made or compared.
  for (const char* f : {"OrderMGMT.h", "OrderMGMT.cpp"}) {
    std::ofstream(dir.path(std::string("subs/mine/") + f)) << modelFile(f);
    std::ofstream(dir.path(std::string("trusted/") + f)) << modelFile(f);
  }
  // Only the commands are copied. With no secret.txt.ans beside them, the expected lists can come
  // from nowhere but the trusted component.
  fs::copy_file(kSource + "/tests/grade/cases/hidden/secret.txt", dir.path("cases/secret.txt"));
  const RunResult run =
      runBinary(ORDTEST_GRADE_BINARY, {dir.path("subs"), dir.path("cases"), "--trusted",
                                       dir.path("trusted"), "--out", dir.path("out")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("mine: 1 of 1 passed"), std::string::npos) << run.out;
  // A trusted component that does not build answers nothing: status 4.
  std::ofstream(dir.path("trusted/OrderMGMT.cpp")) << "int broken = ;\n";
  // Writes to a new folder, so that nothing kept from the run above can stand in for the answers
  // that the broken component no longer gives.
  const RunResult broken =
      runBinary(ORDTEST_GRADE_BINARY, {dir.path("subs"), dir.path("cases"), "--trusted",
                                       dir.path("trusted"), "--out", dir.path("out2")});
  EXPECT_EQ(broken.status, 4) << broken.err;
  EXPECT_NE(broken.err.find("the trusted component does not build"), std::string::npos)
      << broken.err;
}

// --scale and --hunt against the trusted component: the growth classes
// beside the trusted ones, and the case the hunt kept, in the student's
// report and on the page.
TEST(GradeTrusted, ScaleAndHuntAreTheStudentsFeedback) {
  const TempDir dir;
  fs::create_directories(dir.path("subs/buggy"));
  fs::create_directories(dir.path("trusted"));
  fs::create_directories(dir.path("cases/visible"));
  // The two sides differ in a single line: the macro in front of the student's source. The header
  // is the same for both, so a divergence found by the hunt comes from that macro.
  for (const char* f : {"OrderMGMT.h", "OrderMGMT.cpp"}) {
    std::ofstream(dir.path(std::string("trusted/") + f)) << modelFile(f);
    std::ofstream(dir.path(std::string("subs/buggy/") + f))
        << (std::string(f) == "OrderMGMT.cpp" ? "#define MODEL_KEEPS_LAST_DATE\n" : "")
        << modelFile(f);
  }
  // Again without its answers, so this case too is judged by what the trusted component returns.
  fs::copy_file(kSource + "/tests/grade/cases/visible/small.txt",
                dir.path("cases/visible/small.txt"));
  const RunResult run =
      runBinary(ORDTEST_GRADE_BINARY,
                {dir.path("subs"), dir.path("cases"), "--trusted", dir.path("trusted"), "--out",
                 dir.path("out"), "--scale", "--scale-sizes", "2000,4", "--hunt", "20"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string report = slurp(dir.path("out/students/buggy/report.txt"));
  EXPECT_NE(report.find("How each operation's cost grows:"), std::string::npos) << report;
#if !defined(ORDTEST_SANITIZED)
  // (A sanitized server is timed, not counted: its classes are not these.)
  EXPECT_NE(report.find("SearchByDate: O(n) (the trusted component: O(n))"), std::string::npos)
      << report;
#endif
  EXPECT_NE(report.find("Hunt against the trusted component: it diverged"), std::string::npos)
      << report;
  // The space after the name means a command with operands, as in a case; the lines on growth put
  // a colon there. This shows that the case the hunt kept is printed in the report.
  EXPECT_NE(report.find("DeleteOrders "), std::string::npos) << report;
  const std::string page = slurp(dir.path("out/index.html"));
  EXPECT_NE(page.find("<svg"), std::string::npos);
  EXPECT_NE(page.find("<h3>Hunt</h3>"), std::string::npos);
}

// What a submission's objects may define: nm -P lines, and the names refused.
TEST(GradeSymbols, OnlyItsOwnNamesAreDefined) {
  // Stands in for the list of names that the system's libraries define. "counter" has the same
  // form as "clock" and is allowed because it is not in the list, while "main" is refused without
  // being in it.
  const std::vector<std::string> c_names = {"clock", "environ", "stdout"};
  struct Row {
    const char* line;
    const char* refused;  // "" when allowed
  };
  // The letter after the name is the kind that nm gives. A vector member marked W is a weak copy,
  // which any source using the template produces, so it is allowed; the same kind of member marked
  // T is a definition of the submission's own and is refused. Refused names are expected in their
  // readable form, with their parameter types.
  const Row rows[] = {
      {"_ZN9OrderMGMT8addOrderEjj T 0 10", ""},
      {"_ZNSt6vectorIjSaIjEE17_M_realloc_insertIJRKjEEEvN9__gnu_cxx17__normal_iteratorIPjS1_EEDpOT_"
       " W 0 10",
       ""},
      {"_ZN12_GLOBAL__N_14NodeC2Ev t 0 4", ""},
      {"_Z6helperi T 0 4", ""},
      {"counter B 0 4", ""},
      {"DW.ref.__gxx_personality_v0 V 0 8", ""},
      {"main T 0 4", "main"},
      {"clock T 0 4", "clock"},
      {"environ D 0 8", "environ"},
      {"_ZN7ordtest5serveEiiPNS_8protocol10SharedPageERKNS_14ComponentCallsE T 0 4",
       "ordtest::serve(int, int, ordtest::protocol::SharedPage*, ordtest::ComponentCalls const&)"},
      {"_Znwm T 0 4", "operator new(unsigned long)"},
      {"_ZNSt6vectorIjSaIjEEaSERKS1_ T 0 4",
       "std::vector<unsigned int, std::allocator<unsigned int> >::operator=(std::vector<unsigned "
       "int, std::allocator<unsigned int> > const&)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // The line with the object's name is put in front, as nm prints it for each file. It must not
    // count as a symbol, or the allowed rows would return something.
    const std::vector<std::string> refused = ordtest::grade::refusedSymbols(
        std::string("/submission/obj/a.o:\n") + row.line + "\n", c_names);
    if (*row.refused == '\0') {
      // The call to front() on the right is evaluated only when the check fails, that is when
      // there is an element, so an empty list does no harm.
      EXPECT_TRUE(refused.empty()) << refused.front();
    } else {
      // Exactly one name must be refused, and this has to hold before the first element is read.
      ASSERT_EQ(refused.size(), 1U);
      EXPECT_EQ(refused[0], row.refused);
    }
  }
}

TEST(GradeErrors, OnlyTheErrorsOfItsOwnFilesAreShown) {
  // Four kinds of lines must go: errors placed in a system header, notes, errors in the grader's
  // own files, and figures such as the bytes allocated. The header's error and the one in
  // h.txt.ans carry text that a student must not see.
  const std::string log =
      "/submission/src/OrderMGMT.cpp:3:5: error: 'x' was not declared in this scope\n"
      "/usr/include/c++/12/bits/stl_vector.h:100:3: error: no match for 'operator=' (secret text)\n"
      "/submission/src/OrderMGMT.cpp:4:1: note: candidate\n"
      "/grader/cases/hidden/h.txt.ans:1:1: error: stray '>' in program\n"
      "g++: fatal error: Killed signal terminated program cc1plus\n"
      "cc1plus: out of memory allocating 8032 bytes after a total of 147279872 bytes\n"
      "/usr/bin/ld: /submission/obj/a.o: in function `f()': a.cpp:(.text+0x5): undefined reference "
      "to `g()'\n"
      "/submission/src/x.cpp:1:1: error: \x1b[31mcolour\n";
  const std::vector<std::string> kept = ordtest::grade::ownErrors(log, "/submission/src", 10);
  // What is left has its folders cut off: /submission/src/OrderMGMT.cpp becomes OrderMGMT.cpp, and
  // /submission/obj/a.o becomes a.o. The out of memory line ends before its numbers, and the
  // escape byte in the last line is written out as \e, so that it can't colour a terminal.
  const std::vector<std::string> expected = {
      "OrderMGMT.cpp:3:5: error: 'x' was not declared in this scope",
      "g++: fatal error: Killed signal terminated program cc1plus", "cc1plus: out of memory",
      "/usr/bin/ld: a.o: in function `f()': a.cpp:(.text+0x5): undefined reference to `g()'",
      "x.cpp:1:1: error: \\e[31mcolour"};
  EXPECT_EQ(kept, expected);
}

TEST(GradeRecords, ARecordComesBackAsItWent) {
  PairResult r;
  // A record is one line with tabs between its fields. The tab here, the backslash in the case
  // name and the line end in the detail would each break that form if written as they are, so they
  // must be escaped and restored.
  r.submission = "Jos\xc3\xa9 with\ttab";
  r.case_name = "a\\b.txt";
  r.visible = true;
  r.verdict = Verdict::kTLE;
  r.checks = 7;
  r.passed = 3;
  r.cpu_seconds = 1.25;
  r.peak_kib = 4096;
  r.detail = "line one\nline two";
  const auto back = ordtest::grade::parseRecord(ordtest::grade::recordLine(r));
  // An unreadable record comes back as an empty optional, and reading through that would be
  // undefined, so the test stops here in that case.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->submission, r.submission);
  EXPECT_EQ(back->case_name, r.case_name);
  EXPECT_EQ(back->detail, r.detail);
  EXPECT_EQ(back->verdict, Verdict::kTLE);
  EXPECT_EQ(back->checks, 7U);
  EXPECT_DOUBLE_EQ(back->cpu_seconds, 1.25);
  // A line with the usual nine fields but with OK in the place of the verdict. It must be rejected
  // as a whole, not turned into a record with some default verdict.
  EXPECT_FALSE(ordtest::grade::parseRecord("a\tb\tvisible\tOK\t1\t1\t0\t0\t").has_value());
  // A spreadsheet never takes a field for a formula.
  EXPECT_EQ(ordtest::grade::csvField("=HYPERLINK(\"x\")"), "\"'=HYPERLINK(\"\"x\"\")\"");
  // A field with nothing special in it stays bare. The one above gets an apostrophe in front of
  // its equals sign, its quotes doubled and quotes around the whole.
  EXPECT_EQ(ordtest::grade::csvField("plain"), "plain");
}

}  // namespace
