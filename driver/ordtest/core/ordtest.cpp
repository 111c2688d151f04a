/*
 * Runs one test case from start to finish: it answers --help and --version, opens the two input
 * files, has runCommands() drive the component, and prints the two summary lines. Output goes
 * through the caller's Output, and each path flushes before its status is returned, so a failed
 * write turns even a completed run into kOrdtestFileError.
 */
#include "ordtest/core/ordtest.h"

#include <ctime>
#include <string_view>

#include "ordtest/core/cli.h"
#include "ordtest/core/component.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/messages.h"
#include "ordtest/core/summary.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

namespace {

constexpr ProgramInfo kOrdtest = {
    "ordtest", "TestCase",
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
    "either file cannot be opened or read, or the output cannot be written.\n"
    "ordtest-explain TestCase shows which checks failed and why."};

// Writes one line and flushes it; returns the status, or kOrdtestFileError
// when the line could not be written.
int line(Output& out, std::string_view text, int status) {
  out << text;
  out.endLine();
  // The flush comes before the status is chosen, because a buffered line can still fail when it is
  // written out. A usage error on a broken output therefore returns 2, not 1.
  return out.flush() ? status : kOrdtestFileError;
}

}  // namespace

int runOrdtest(int argc, const char* const* argv, Output& out) {
  // A single argument that is exactly --help or --version; any other is a
  // test case (a file named --help is reached as ./--help).
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    printHelp(out, kOrdtestUsageLine, kOrdtest.help);
    return out.flush() ? kOrdtestOk : kOrdtestFileError;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    printVersion(out, kOrdtest.name);
    return out.flush() ? kOrdtestOk : kOrdtestFileError;
  }
  if (argc != 2) return line(out, kOrdtestUsageLine, kOrdtestUsage);
  const CaseFiles files(argv[1]);
  if (!files.ok()) return line(out, kMissingFileLine, kOrdtestFileError);
  TokenReader cases(files.cases.fd());
  TokenReader answers(files.answers.fd());
  CalledComponent order(componentCalls());
  PlainObserver observer;

  // std::clock() counts the CPU time of the process, and only the command loop lies between the
  // two readings. Opening the files and printing are left out, but whatever runCommands() does
  // with the readers is included.
  const std::clock_t start = std::clock();
  const CheckCounts counts = runCommands(cases, answers, order, observer);
  const std::clock_t end = std::clock();

  // Asked before the summary, since the counts of a run whose input failed part-way do not
  // describe the whole test case.
  if (cases.failed() || answers.failed()) return line(out, kReadErrorLine, kOrdtestFileError);
  const double seconds = static_cast<double>(end - start) / CLOCKS_PER_SEC;
  if (line(out, timeLine(seconds), kOrdtestOk) != kOrdtestOk) return kOrdtestFileError;
  return line(out, correctnessLine(counts), kOrdtestOk);
}

}  // namespace ordtest
