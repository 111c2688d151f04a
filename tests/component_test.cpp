// ordtest built against tests/logging_component through ORDTEST_COMPONENT_DIR:
// every call, with its converted operands in file order, reaches the
// component, and search results are checked against the answer file.
#include <gtest/gtest.h>

#include "run_binary.h"
#include "temp_dir.h"

#ifndef ORDTEST_LOGGING_BINARY
#error "ORDTEST_LOGGING_BINARY must name ordtest built against the logging component"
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

}  // namespace
