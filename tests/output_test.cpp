// The real binaries when their output cannot be written, and when a test case
// is a FIFO: no failure is reported as success, and no open blocks.
#include "ordtest/core/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "run_binary.h"
#include "temp_dir.h"

namespace {

struct Program {
  const char* name;
  const char* path;
  int ok_status;  // on the passing case below
};
const Program kPrograms[] = {{"ordtest", ORDTEST_BINARY, 0},
                             {"ordtest-explain", ORDTEST_EXPLAIN_BINARY, 0},
                             {"ordtest-profile", ORDTEST_PROFILE_BINARY, 0}};

// Numbers are formatted in place in the buffer, or through a copy when the
// buffer is nearly full: both, on each side of 2^32.
TEST(Output, NumbersInDecimalWhereverTheBufferStands) {
  const uint64_t numbers[] = {0, 7, 10, 99, 4294967295, 4294967296, 1000000007, UINT64_MAX};
  std::string want;
  for (const uint64_t v : numbers) want += std::to_string(v) + ' ';
  for (const size_t fill :
       {size_t{0}, ordtest::Output::kBufferBytes - 25, ordtest::Output::kBufferBytes - 3}) {
    std::ostringstream stream;
    {
      ordtest::Output out(stream);
      out << std::string(fill, '.');
      for (const uint64_t v : numbers) out << v << ' ';
    }
    EXPECT_EQ(stream.str().substr(fill), want) << "after " << fill << " bytes";
  }
}

TEST(Output, AFailedWriteIsStatusTwoAndNothingOnStandardError) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", "SearchByDate 1 2\nCheckCorrectness 0 0\n", "> ;\n");
  for (const Program& p : kPrograms) {
    EXPECT_EQ(runBinary(p.path, {path}).status, p.ok_status) << p.name;
    for (const Stdout where : {Stdout::kDevFull, Stdout::kClosed}) {
      const RunResult got = runBinary(p.path, {path}, {where, {}});
      const char* how = where == Stdout::kDevFull ? "/dev/full" : "closed";
      EXPECT_EQ(got.status, 2) << p.name << ", " << how;
      EXPECT_EQ(got.err, "") << p.name << ", " << how;
    }
    // The usage and missing-file lines are output too.
    EXPECT_EQ(runBinary(p.path, {}, {Stdout::kDevFull, {}}).status, 2) << p.name;
    EXPECT_EQ(runBinary(p.path, {dir.path("none")}, {Stdout::kDevFull, {}}).status, 2) << p.name;
  }
}

// With SIGPIPE ignored, a reader that goes away after the first line ends the
// run at the next write (status 2) instead of letting it carry out every
// remaining check.
TEST(Output, AReaderThatGoesAwayStopsTheRun) {
  const TempDir dir;
  std::string commands;
  std::string answers;
  for (int i = 0; i < 200000; ++i) {
    commands += "CheckCorrectness 0 0\n";
    answers += "> 1 ;\n";
  }
  const std::string path = dir.writeCase("t", commands, answers);
  const RunResult got = runWithEarlyClosingReader(ORDTEST_EXPLAIN_BINARY, {path});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out.rfind("check 1 (line 1): ", 0), 0U) << got.out;
}

TEST(Output, AFifoWithoutAnswerFileIsMissingNotAHang) {
  const TempDir dir;
  ASSERT_EQ(mkfifo(dir.path("ff").c_str(), 0600), 0);
  for (const Program& p : kPrograms) {
    const RunResult got = runBinary(p.path, {dir.path("ff")});
    EXPECT_EQ(got.status, 2) << p.name;
    // ordtest's line is its own; the tools say which file is missing.
    EXPECT_EQ(got.out, p.path == std::string(ORDTEST_BINARY)
                           ? "TestCase file or answer doesn't exist!\n"
                           : dir.path("ff.ans") + ": no such file\n")
        << p.name;
  }
}

// Writers that open the FIFOs before the program does (they wait for it), or
// a little after: every byte is read, and nothing waits for a writer that
// has come and gone.
TEST(Output, FifosWithWritersBeforeAndAfterTheOpen) {
  for (int round = 0; round < 24; ++round) {
    const TempDir dir;
    ASSERT_EQ(mkfifo(dir.path("ff").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.path("ff.ans").c_str(), 0600), 0);
    const auto delay = std::chrono::milliseconds(round % 3 == 0 ? 30 : 0);
    std::thread cases([&] {
      std::this_thread::sleep_for(delay);
      dir.write("ff", "SearchByDate 1 2\nCheckCorrectness 0 0\n");
    });
    std::thread answers([&] { dir.write("ff.ans", "> ;\n"); });
    const Program& p = kPrograms[round % std::size(kPrograms)];
    const RunResult got = runBinary(p.path, {dir.path("ff")});
    cases.join();
    answers.join();
    EXPECT_EQ(got.status, 0) << p.name << " round " << round;
    EXPECT_NE(got.out.find("Correctness = 100%\n"), std::string::npos) << p.name << got.out;
  }
}

TEST(Output, AFifoWithAWriterStillReads) {
  const TempDir dir;
  ASSERT_EQ(mkfifo(dir.path("ff").c_str(), 0600), 0);
  dir.write("ff.ans", "> ;\n");
  // The writer opens the FIFO after ordtest has started, as a shell pipeline
  // into a named pipe does.
  std::thread writer([&dir] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dir.write("ff", "SearchByDate 1 2\nCheckCorrectness 0 0\n");
  });
  const RunResult got = runBinary(ORDTEST_BINARY, {dir.path("ff")});
  writer.join();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(maskTime(got.out), "total CPU time = <seconds>\nCorrectness = 100%\n");
}

}  // namespace
