// ordtest as a whole: in-process through runOrdtest, and a few runs of the
// real binary.
#include "ordtest/core/ordtest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "ordtest/core/ordtest.h"
#include "run_binary.h"
#include "temp_dir.h"

#ifndef ORDTEST_BINARY
#error "ORDTEST_BINARY must name the ordtest binary"
#endif

namespace {

using namespace ordtest;

RunResult runOrdtestInProcess(const std::vector<std::string>& args) {
  return runInProcess(runOrdtest, "ordtest", args);
}

// The measured time differs between runs, so expected text carries <seconds> where maskTime puts
// the same mark in the real output.
const char kSummary100[] = "total CPU time = <seconds>\nCorrectness = 100%\n";
const char kMissing[] = "TestCase file or answer doesn't exist!\n";
const char kReadError[] = "TestCase file or answer could not be read!\n";

// One command line with its expected result, shared by the in-process and the real-binary test.
struct Case {
  const char* name;
  // Builds the files in dir and returns the command-line arguments.
  std::vector<std::string> (*setup)(const TempDir& dir);
  int status;
  const char* out;  // with the time figure masked
};

// The setups capture nothing, which lets them convert to the plain function pointer in Case. Each
// one depends only on the directory it is given.
const Case kCases[] = {
    {"no argument", [](const TempDir&) { return std::vector<std::string>{}; }, kOrdtestUsage,
     "usage: ./ordtest TestCase#\n"},
    {"two arguments",
     [](const TempDir& dir) {
       // The first argument is a complete case, so only the extra argument can cause the usage
       // error.
       return std::vector<std::string>{dir.writeCase("t", "", ""), "x"};
     },
     kOrdtestUsage, "usage: ./ordtest TestCase#\n"},
    {"no test case",
     [](const TempDir& dir) {
       dir.write("t.ans", "> ;");
       return std::vector<std::string>{dir.path("t")};
     },
     kOrdtestFileError, kMissing},
    {"no answer file",
     [](const TempDir& dir) { return std::vector<std::string>{dir.write("t", "")}; },
     kOrdtestFileError, kMissing},
    {"test case is a directory",
     [](const TempDir& dir) {
       // A directory counts as missing, not as a read error, although the path exists.
       std::filesystem::create_directory(dir.path("d"));
       dir.write("d.ans", "> ;");
       return std::vector<std::string>{dir.path("d")};
     },
     kOrdtestFileError, kMissing},
    {"answer file is a directory",
     [](const TempDir& dir) {
       std::filesystem::create_directory(dir.path("t.ans"));
       return std::vector<std::string>{dir.write("t", "CheckCorrectness 0 0")};
     },
     kOrdtestFileError, kMissing},
    {"test case cannot be read",
     [](const TempDir& dir) {
       dir.write("t.ans", "> ;");
       // On Linux this file opens, but reading it from offset 0 fails, since nothing is mapped at
       // address 0. That reaches the read error instead of the missing-file message.
       std::filesystem::create_symlink("/proc/self/mem", dir.path("t"));
       return std::vector<std::string>{dir.path("t")};
     },
     kOrdtestFileError, kReadError},
    {"answer file cannot be read",
     [](const TempDir& dir) {
       std::filesystem::create_symlink("/proc/self/mem", dir.path("t.ans"));
       // The case itself is readable and contains a check, so the error can come only from the
       // answer file.
       return std::vector<std::string>{dir.write("t", "SearchByDate 1 2 CheckCorrectness 0 0")};
     },
     kOrdtestFileError, kReadError},
    {"a passing run",
     [](const TempDir& dir) {
       return std::vector<std::string>{
           dir.writeCase("t", "SearchByDate 10 20\nCheckCorrectness 0 0\n", "> ;\n")};
     },
     kOrdtestOk, kSummary100},
    {"two of three pass",
     [](const TempDir& dir) {
       // With no search the result is empty: the first entry matches, 5 does not, and the third
       // check has no entry left and passes. That is 2 of 3, or 66.
       return std::vector<std::string>{dir.writeCase(
           "t", "CheckCorrectness 0 0 CheckCorrectness 0 0 CheckCorrectness 0 0", "> ; > 5 ;")};
     },
     kOrdtestOk, "total CPU time = <seconds>\nCorrectness = 66%\n"},
    {"no check in the run",
     [](const TempDir& dir) {
       // The unused answer entry is no error, and a run without checks still ends with kOrdtestOk.
       return std::vector<std::string>{dir.writeCase("t", "junk 1 2 AddOrder 1 2", "> 1 ;")};
     },
     kOrdtestOk, "total CPU time = <seconds>\nCorrectness = n/a (no checks were run)\n"},
    {"the answer path appends .ans to the path as given",
     [](const TempDir& dir) {
       std::filesystem::create_directory(dir.path("cases"));
       // The suffix is added after .txt rather than replacing it, so the name is big.txt.ans and
       // not big.ans.
       dir.write("cases/big.txt.ans", "> ;");
       return std::vector<std::string>{dir.write("cases/big.txt", "CheckCorrectness 0 0")};
     },
     kOrdtestOk, kSummary100},
};

TEST(Ordtest, InProcess) {
  for (const Case& c : kCases) {
    // A new directory per case, because most setups reuse the names t and t.ans with different
    // content.
    const TempDir dir;
    const RunResult got = runOrdtestInProcess(c.setup(dir));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(maskTime(got.out), c.out) << c.name;
  }
}

TEST(Ordtest, RealBinary) {
  for (const Case& c : kCases) {
    const TempDir dir;
    const RunResult got = runBinary(ORDTEST_BINARY, c.setup(dir));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(maskTime(got.out), c.out) << c.name;
    // Checked only here: even the usage and file errors belong on standard output, and standard
    // error stays empty.
    EXPECT_EQ(got.err, "") << c.name;
  }
}

}  // namespace
