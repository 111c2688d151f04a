// The programs built against test components with ordtest_add_driver: every
// call, with its converted operands in file order, reaches the component;
// search results are checked against the answer file; and a component whose
// sources define names the driver uses too still links and runs.
#include <gtest/gtest.h>

#include "run_binary.h"
#include "temp_dir.h"

namespace {

TEST(LoggingComponent, SeesEveryCallInOrder) {
  const TempDir dir;
  const std::string path =
      dir.writeCase("t",
                    "title 3 AddOrder -1 12ab\r\n"
                    "DeleteOrders x 4294967296\n"
                    "SearchByDate 10 20 CheckCorrectness 0 0\n"
                    "AddOrder SearchByDate 7\n"
                    "SearchByDateOrdering 99999999999 +5 CheckCorrectness 1 2\n"
                    "CheckCorrectness 0 0 DeleteOrders 8",
                    "case 1 > 10 20 ;\n> 1215752191 6 ;\n> 1215752191 5 ;\n");
  const RunResult got = runBinary(LOGGING_BINARY, {path});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(maskTime(got.out),
            "addOrder 4294967295 12\n"
            "deleteOrders 0 0\n"
            "searchByDate 10 20\n"
            "addOrder 0 7\n"
            "searchByDateOrdering 1215752191 5\n"
            "deleteOrders 8 8\n"
            "total CPU time = <seconds>\n"
            "Correctness = 66%\n");
  EXPECT_EQ(got.err, "");
}

TEST(LoggingComponent, ExplainShowsHowResultsDiffer) {
  const TempDir dir;
  const std::string path = dir.writeCase("t",
                                         "SearchByDate 10 20\n"
                                         "CheckCorrectness 0 0\n"
                                         "CheckCorrectness 0 0\n"
                                         "SearchByDateOrdering 7 8 CheckCorrectness 0 0\n"
                                         "SearchByDate 2 1 CheckCorrectness 0 0\n",
                                         "> 10 20 ;\n> 10 21 ;\n\n> 7 ;\n> 1 2 ;\n");
  const RunResult got = runBinary(LOGGING_EXPLAIN_BINARY, {path});
  EXPECT_EQ(got.status, 1);
  // What the component writes comes after the reports, on standard error,
  // each line marked as the component's.
  EXPECT_EQ(got.err,
            "component output: 61 bytes in 3 lines\n| searchByDate 10 20\n"
            "| searchByDateOrdering 7 8\n| searchByDate 2 1\n");
  EXPECT_EQ(maskTime(got.out),
            "check 2 (line 3): SearchByDate 10 20 (line 1) against entry 2 (line 2): value 2 "
            "differs: expected 21, found 20; expected [10 21], found [10 20]\n"
            "check 3 (line 4): SearchByDateOrdering 7 8 (line 4) against entry 3 (line 4): "
            "expected 1 value, found 2, first difference at value 2: expected [7], found [7 8]\n"
            "check 4 (line 5): SearchByDate 2 1 (line 5) against entry 4 (line 5): value 1 "
            "differs: expected 1, found 2; expected [1 2], found [2 1]; same values, different "
            "order\n"
            "peak resident memory = <n> KiB\n"
            "Correctness = 25%\n");
}

TEST(ModelComponent, NamesOfItsOwnDoNotClashWithTheDriver) {
  const TempDir dir;
  const std::string path = dir.writeCase(
      "t", "AddOrder 3 30 AddOrder 1 10 SearchByDateOrdering 0 9 CheckCorrectness 0 0\n",
      "> 10 30 ;\n");
  const RunResult got = runBinary(MODEL_BINARY, {path});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(maskTime(got.out), "total CPU time = <seconds>\nCorrectness = 100%\n");
}

}  // namespace
