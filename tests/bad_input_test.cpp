// ordtest on input no one should write, through the real binary: every case
// ends with a true summary (or the right message), without a crash, a hang or
// memory that grows with the input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "ordtest/core/summary.h"
#include "reference_model.h"
#include "run_binary.h"
#include "temp_dir.h"

#if !defined(ORDTEST_BINARY) || !defined(MEASURE_BINARY)
#error "ORDTEST_BINARY and MEASURE_BINARY must name the two binaries"
#endif

namespace {

using namespace ordtest;

// Sanitizers add tens of MiB of their own; the point is that a 256 MiB token
// does not cost 256 MiB.
#ifdef ORDTEST_SANITIZED
constexpr long kMaxRssKib = 96L * 1024;
#else
constexpr long kMaxRssKib = 16L * 1024;
#endif

// The whole literal, NUL bytes included.
template <size_t N>
std::string withNuls(const char (&text)[N]) {
  return {text, N - 1};
}

// The summary the reference model gives for these two files.
std::string expectedSummary(const std::string& commands, const std::string& answers) {
  const ReferenceRun want = referenceRun(commands, answers, false);
  return "total CPU time = <seconds>\n" + correctnessLine({want.run, want.passed}) + "\n";
}

RunResult runCase(const TempDir& dir, const std::string& commands, const std::string& answers) {
  return runBinary(ORDTEST_BINARY, {dir.writeCase("t", commands, answers)});
}

// Writes count bytes of c to the stream in large pieces.
void writeRepeated(std::ofstream& out, char c, size_t count) {
  const std::string piece(1 << 20, c);
  for (; count >= piece.size(); count -= piece.size()) out << piece;
  out << piece.substr(0, count);
}

TEST(BadInput, SmallFilesGiveTheReferenceSummary) {
  std::mt19937 rng(4242);
  std::string random_commands(1 << 20, '\0');
  std::string random_answers(1 << 16, '\0');
  for (char& c : random_commands) c = static_cast<char>(rng());
  for (char& c : random_answers) c = static_cast<char>(rng());
  struct Row {
    const char* name;
    std::string commands;
    std::string answers;
  };
  const Row rows[] = {
      {"both files empty", "", ""},
      {"random bytes", random_commands, random_answers},
      {"random bytes with checks in them",
       random_commands + " SearchByDate 1 2 CheckCorrectness 0 0 " + random_commands,
       "> ; " + random_answers},
      {"NUL and high bytes next to keywords and numbers",
       withNuls("AddOrder\0 1 2 \xff"
                "CheckCorrectness 0 0 CheckCorrectness\x80 0 0 "
                "CheckCorrectness 1\0 2 CheckCorrectness \xfe"
                "0 0"),
       withNuls("> ; >\0 ; > \x85 ; > ;")},
      {"only white space", " \t\r\n\v\f", " \n"},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    const RunResult got = runCase(dir, row.commands, row.answers);
    EXPECT_EQ(got.status, 0) << row.name;
    EXPECT_EQ(maskTime(got.out), expectedSummary(row.commands, row.answers)) << row.name;
    EXPECT_EQ(got.err, "") << row.name;
  }
}

TEST(BadInput, DevNullAsTheTestCase) {
  const TempDir dir;
  std::filesystem::create_symlink("/dev/null", dir.path("null"));
  dir.write("null.ans", "> ;");
  const RunResult got = runBinary(ORDTEST_BINARY, {dir.path("null")});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(maskTime(got.out),
            "total CPU time = <seconds>\nCorrectness = n/a (no checks were run)\n");
}

TEST(BadInput, AnswerFileThatIsASymlinkToItself) {
  const TempDir dir;
  dir.write("t", "CheckCorrectness 0 0");
  std::filesystem::create_symlink(dir.path("t.ans"), dir.path("t.ans"));
  const RunResult got = runBinary(ORDTEST_BINARY, {dir.path("t")});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "TestCase file or answer doesn't exist!\n");
}

TEST(BadInput, AnAnswerEntryOfAMillionValues) {
  const TempDir dir;
  std::string answers = ">";
  for (int i = 0; i < 1000000; ++i) answers += " " + std::to_string(i);
  answers += " ; > ;";
  const RunResult got =
      runCase(dir, "SearchByDate 0 1 CheckCorrectness 0 0 CheckCorrectness 0 0", answers);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(maskTime(got.out), "total CPU time = <seconds>\nCorrectness = 50%\n");
}

TEST(BadInput, HugeTokenAndHugeWhiteSpaceInSmallMemory) {
  struct Row {
    const char* name;
    char fill;
    size_t bytes;
  };
  const Row rows[] = {
      {"one 256 MiB token", '7', size_t{256} << 20},
      {"100 MB of white space", ' ', size_t{100} * 1000 * 1000},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    {
      std::ofstream out(dir.path("t"), std::ios::binary);
      out << "SearchByDate 1 2 ";
      writeRepeated(out, row.fill, row.bytes);
      out << " CheckCorrectness 0 0\nCheckCorrectness 0 0";
    }
    dir.write("t.ans", "> ; > 1 ;");
    // Through measure, a small parent: a child of this test process would
    // count the test's own memory until it execs.
    const RunResult got = runBinary(MEASURE_BINARY, {ORDTEST_BINARY, dir.path("t")});
    double user = 0;
    double sys = 0;
    long max_rss_kib = 0;
    int status = -1;
    std::istringstream(got.err) >> user >> sys >> max_rss_kib >> status;
    EXPECT_EQ(status, 0) << row.name;
    EXPECT_EQ(maskTime(got.out), "total CPU time = <seconds>\nCorrectness = 50%\n") << row.name;
    EXPECT_GT(max_rss_kib, 0) << row.name;
    EXPECT_LT(max_rss_kib, kMaxRssKib) << row.name;
  }
}

}  // namespace
