/*
 * Carries out one test case from command line to printed result. The command line is settled
 * first, then both files are opened, then runCommands drives the component between two clock
 * readings. Each failure prints its one line and returns its own status, so the time and
 * correctness lines appear only after a run without read errors.
 */
#include "ordtest.h"

#include <ctime>

#include "OrderMGMT.h"
#include "exit_status.h"
#include "input_file.h"
#include "interpreter.h"
#include "summary.h"
#include "token_reader.h"

namespace {

constexpr const char* kHelp =
    "Runs the test case TestCase against OrderMGMT: every AddOrder, DeleteOrders,\n"
    "SearchByDate and SearchByDateOrdering command becomes a call, and every\n"
    "CheckCorrectness compares the result of the latest search with the next\n"
    "entry (\"> values ;\") of the answer file TestCase.ans.\n"
    "\n"
    "Output, at the end of the run:\n"
    "  total CPU time = <seconds>\n"
    "  Correctness = <percent of checks passed>%   (n/a when no check ran)\n"
    "\n"
    "Exit status: 0 after a completed run, 1 for a wrong command line, 2 when\n"
    "either file cannot be opened or read.\n"
    "ordtest-explain TestCase shows which checks failed and why.";

}  // namespace

int runOrdtest(int argc, const char* const* argv, std::ostream& out) {
  // A single argument that is exactly --help or --version; any other is a
  // test case (a file named --help is reached as ./--help).
  if (printInfo(argc, argv, out, "ordtest", kUsageLine, kHelp)) return kExitOk;
  if (argc != 2) {
    out << kUsageLine << std::endl;
    return kExitUsage;
  }
  const CaseFiles files(argv[1]);
  if (!files.ok()) {
    out << kMissingFileLine << std::endl;
    return kExitFileError;
  }
  TokenReader cases(files.cases.fd());
  TokenReader answers(files.answers.fd());
  OrderMGMT order;
  PlainChecker checker;

  // std::clock counts processor time, so waiting for input is left out, but reading, parsing and
  // checking are counted along with the component's own work.
  const std::clock_t start = std::clock();
  const CheckCounts counts = runCommands(cases, answers, order, checker);
  const std::clock_t end = std::clock();

  // runCommands stops in the same way at the end of the input and at a failed read; only failed()
  // tells them apart.
  if (cases.failed() || answers.failed()) {
    out << kReadErrorLine << std::endl;
    return kExitFileError;
  }
  // The cast comes before the division to keep the fraction: 1500000 ticks at 1000000 per second
  // give 1.5.
  const double seconds = static_cast<double>(end - start) / CLOCKS_PER_SEC;
  out << timeLine(seconds) << std::endl;
  out << correctnessLine(counts) << std::endl;
  return kExitOk;
}
