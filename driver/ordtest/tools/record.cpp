/*
 * Runs a test case on the component server with an AnswerRecorder, which writes the answers to out
 * or, with -o, to a temporary file. runRecord first settles the options, the case file, the output
 * path and the run's settings, so that a refusal comes before the component is run. After the run
 * it checks the outcome, then the reading of the case, then the writing of the answers. keepAs
 * comes last, so that any earlier return leaves the named file as it was.
 */
#include "ordtest/tools/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/messages.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/report.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/lockstep.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"

namespace ordtest {

namespace {

constexpr ProgramInfo kRecord = {
    "ordtest-record", "[-o FILE [--force]] " ORDTEST_RUN_OPTIONS_SYNOPSIS " TestCase",
    "Carries out a test case against the component and writes an answer file\n"
    "for it: for every check, in order, a label \"check N (line L)\" and the\n"
    "entry \"> values ;\" of the latest search's result, so that ordtest with\n"
    "the same component passes every check. Needs no answer file. The component\n"
    "runs in the component server; what it prints goes to standard error.\n"
    "\n"
    "  -o, --output FILE  write FILE (whole, when the run completes) instead of\n"
    "                     standard output\n"
    "  --force            replace FILE if it is a regular file that "
    "exists\n" ORDTEST_RUN_OPTIONS_HELP
    "  --help, --version\n"
    "\n"
    "Messages go to standard error. Exit status: 0 when the answers were\n"
    "written, 2 for a usage error, a file that cannot be read or written, or\n"
    "FILE existing (without --force, or not a regular file, or the test case\n"
    "itself), 3 when the component crashed, threw, exited or ran out of time or\n"
    "memory (then no FILE is written), 128+N when ended by signal N."};

struct Options {
  std::string output;  // empty: standard output
  bool force = false;
  RunOptions run;
};

int fail(Output& err, const std::string& program, std::string_view message, int status) {
  return writeFailure(err, program, message, status);
}

// Where the answers go with -o: a temporary file beside it, which takes its
// place once every answer is written. "" or why it cannot be written.
struct AnswerFile {
  // Sets out only on success. runRecord relies on that: an empty out means the answers go to its
  // caller's output.
  std::string open(const std::string& path) {
    file = std::make_unique<TemporaryFile>(path);
    if (file->fd() < 0) return "cannot write beside " + path + ": " + std::strerror(errno);
    out = std::make_unique<Output>(file->fd());
    return "";
  }
  std::unique_ptr<TemporaryFile> file;
  std::unique_ptr<Output> out;  // goes before file does
};

}  // namespace

int runRecord(int argc, const char* const* argv, Output& out, Output& err, size_t block_bytes) {
  Options options;
  std::vector<OptionRule> table = {textOption("output", 'o', options.output),
                                   flagOption("force", options.force)};
  options.run.addTo(table);
  CommandLine line = parseCommandLine(argc, argv, table);
  // Put into line.error so that beginTool reports it like any other usage error. An error the
  // parse already found is kept.
  if (line.error.empty() && options.force && options.output.empty()) {
    line.error = "--force goes with -o";
  }
  const int begun = beginTool(line, kRecord, options.run, "-record", 1, out, err, false);
  if (begun >= 0) return begun;
  const std::string& program = line.program;

  InputFile case_file(line.operands[0]);
  // The wait for a writer is given the wake descriptor so that a signal can cut it short.
  if (!case_file.ok() ||
      !case_file.waitForWriter(options.run.fileWaitSeconds(), Interrupts::wakeFd())) {
    // Asked first, so that an interrupted wait ends with the signal's status and not as a file
    // error: signal 2 gives 128 + 2 = 130.
    if (Interrupts::signal() != 0) return kStatusSignalled + Interrupts::signal();
    return fail(err, program, openErrorLine(case_file), kRecordTrouble);
  }
  mode_t mode = 0;
  AnswerFile file;
  if (!options.output.empty()) {
    // The case file must be open by now: its descriptor lets the check refuse an output that is
    // the test case itself. The mode set here is passed to keepAs at the end.
    std::string why = checkOutputPath(options.output, options.force, case_file.fd(), mode);
    if (why.empty()) why = file.open(options.output);
    if (!why.empty()) return fail(err, program, why, kRecordTrouble);
  }
  Output& answers_out = file.out ? *file.out : out;

  std::string why;
  RunSettings settings;
  if (!options.run.settingsFor("-record", &answers_out, settings, why)) {
    return fail(err, program, why, kRecordTrouble);
  }
  TokenReader cases(case_file.fd(), block_bytes);
  // settings keeps a pointer to this, so it has to outlive the run.
  ReadingLimit reading;
  limitReading(cases, reading);
  settings.reading = &reading;
  CaseSource source(cases);
  AnswerRecorder recorder(answers_out);
  const Outcome outcome = runOnServer(settings, source, recorder);
  const ShownAfter shown(err, outcome, false);
  // Returning here skips keepAs, so no named file is written. Without -o, answers from before the
  // failure may already have gone out.
  if (!outcome.completed()) {
    writeOutcome(err, outcome, false);
    err.flush();
    return outcomeStatus(outcome, kRecordComponentFailed);
  }
  // A read error can end the case early while the component's run still counts as completed. The
  // answers would then cover only part of the checks, so this has to come before keepAs.
  if (cases.failed()) {
    return fail(err, program, case_file.path() + ": could not be read", kRecordTrouble);
  }
  // The flush pushes out what is still buffered, and has to succeed before the temporary file may
  // take the real one's place.
  if (answers_out.failed() || !answers_out.flush()) {
    return file.file ? fail(err, program, "cannot write " + options.output, kRecordTrouble)
                     : kRecordTrouble;
  }
  if (file.file && !file.file->keepAs(options.output, options.force, mode)) {
    return fail(err, program, "cannot write " + options.output + ": " + std::strerror(errno),
                kRecordTrouble);
  }
  return kRecordOk;
}

}  // namespace ordtest
