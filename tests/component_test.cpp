// ordtest built against tests/logging_component through ORDTEST_COMPONENT_DIR:
// every call, with its converted operands in file order, reaches the
// component, and search results are checked against the answer file.
#include <gtest/gtest.h>

#include "run_binary.h"
#include "temp_dir.h"

#if !defined(ORDTEST_LOGGING_BINARY) || !defined(ORDTEST_LOGGING_EXPLAIN)
#error "ORDTEST_LOGGING_BINARY and _EXPLAIN must name the programs built against it"
#endif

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
  const RunResult got = runBinary(ORDTEST_LOGGING_BINARY, {path});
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
                                         "SearchByDateOrdering 7 8 CheckCorrectness 0 0\n",
                                         "> 10 20 ;\n> 10 21 ;\n\n> 7 ;\n");
  const RunResult got = runBinary(ORDTEST_LOGGING_EXPLAIN, {path});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "searchByDate 10 20\n"
            "check 2 (line 3): SearchByDate 10 20 (line 1) against entry 2 (line 2): value 2 "
            "differs: expected 21, found 20; expected [10 21], found [10 20]\n"
            "searchByDateOrdering 7 8\n"
            "check 3 (line 4): SearchByDateOrdering 7 8 (line 4) against entry 3 (line 4): "
            "expected 1 values, found 2\n"
            "Correctness = 33%\n");
  EXPECT_EQ(got.err, "");
}

}  // namespace
