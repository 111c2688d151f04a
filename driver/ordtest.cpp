#include "ordtest.h"

#include <ctime>
#include <string>

#include "OrderMGMT.h"
#include "exit_status.h"
#include "input_file.h"
#include "interpreter.h"
#include "summary.h"
#include "token_reader.h"

int runOrdtest(int argc, const char* const* argv, std::ostream& out) {
  if (argc != 2) {
    out << kUsageLine << std::endl;
    return kExitUsage;
  }
  const std::string case_path = argv[1];
  const InputFile case_file(case_path);
  const InputFile answer_file(case_path + ".ans");
  if (!case_file.ok() || !answer_file.ok()) {
    out << kMissingFileLine << std::endl;
    return kExitFileError;
  }
  TokenReader cases(case_file.fd());
  TokenReader answers(answer_file.fd());
  OrderMGMT order;
  PlainChecker checker;

  const std::clock_t start = std::clock();
  const CheckCounts counts = runCommands(cases, answers, order, checker);
  const std::clock_t end = std::clock();

  if (cases.failed() || answers.failed()) {
    out << kReadErrorLine << std::endl;
    return kExitFileError;
  }
  const double seconds = static_cast<double>(end - start) / CLOCKS_PER_SEC;
  out << timeLine(seconds) << std::endl;
  out << correctnessLine(counts) << std::endl;
  return kExitOk;
}
