/*
 * Runs a test case against the component and writes the results its checks see as an answer file.
 * runCommands() hands the latest result to Recorder::check(), which writes it down instead of
 * comparing it. With -o the text goes to a temporary file beside the target, and keepAs() gives it
 * its final name once the run, the reading and the flush have succeeded. Otherwise the destructor
 * or reportFailure() deletes it.
 */
#include "ordtest/record.h"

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

#include "OrderMGMT.h"
#include "ordtest/cli.h"
#include "ordtest/guard.h"
#include "ordtest/input_file.h"
#include "ordtest/interpreter.h"
#include "ordtest/messages.h"
#include "ordtest/report.h"
#include "ordtest/token_reader.h"

namespace ordtest {

namespace {

constexpr ProgramInfo kRecord = {
    "ordtest-record", "usage: ordtest-record [-o FILE [--force]] [--timeout SECONDS] TestCase#",
    "Carries out a test case against the component and writes an answer file\n"
    "for it: for every check, in order, a label \"check N (line L)\" and the\n"
    "entry \"> values ;\" of the latest search's result, so that ordtest with\n"
    "the same component passes every check. Needs no answer file.\n"
    "\n"
    "  -o, --output FILE  write FILE (whole, when the run completes) instead of\n"
    "                     standard output\n"
    "  --force            replace FILE if it exists\n"
    "  --timeout S        end the run after S seconds of CPU time\n"
    "  --help, --version\n"
    "\n"
    "Messages go to standard error. Exit status: 0 when the answers were\n"
    "written, 2 for a usage error, a file that cannot be read or written, or\n"
    "FILE existing without --force, 3 when the component crashed, threw an\n"
    "exception or ran out of time (then no FILE is written)."};

// The value 'o' is also the short option's letter, so -o and --output reach the same case.
enum : int { kOutputOption = 'o', kForceOption = 0x100, kTimeoutOption };

struct Options {
  std::string output;  // empty: standard output
  bool force = false;
  double timeout = 0;
};

// Writes one entry per check.
class Recorder {
 public:
  static constexpr bool kTracksCommands = true;

  Recorder(Output& answers, Guard& guard) : answers_(answers), guard_(guard) {}

  void begin(const Command& command) { guard_.begin(command); }
  void end(const Command& /*command*/) { guard_.end(); }
  void searched(const Command& /*command*/) {}
  bool check(TokenReader& /*answers*/, std::vector<uint32_t>& /*expected*/,
             const std::vector<uint32_t>& actual, const Command& command) {
    answers_ << "check " << ++checks_ << " (line " << command.line << ')';
    answers_.endLine() << '>';
    for (const uint32_t v : actual) answers_ << ' ' << v;
    answers_ << " ;";
    answers_.endLine();
    // There is nothing to compare with, so a check cannot fail here.
    return true;
  }
  // Once the output has failed the answers cannot be complete, so there is no use in going on.
  bool stopped() const { return answers_.failed(); }

 private:
  Output& answers_;
  Guard& guard_;
  uint64_t checks_ = 0;
};

// The file being written, removed unless it is kept; remove() may run in a
// signal handler.
class TemporaryFile {
 public:
  // mkostemp() replaces the X's inside path_ itself, so path_ must be declared before fd_ to be
  // built first. Being beside the target keeps the file on the same file system, which rename()
  // needs.
  explicit TemporaryFile(const std::string& beside)
      : path_(beside + ".XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {}
  // A copy would close the same descriptor and delete the same file a second time.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  int fd() const { return fd_; }
  // Closes the file and renames it to path; when replace is false, fails
  // rather than replace an existing file. Returns false (errno set) on failure.
  bool keepAs(const std::string& path, bool replace) {
    // mkostemp() makes the file accessible to its owner alone, so the mode is widened. The result
    // of close() matters because some file systems report a failed write only then.
    if (::fchmod(fd_, 0644) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return false;
    }
    fd_ = -1;
    // RENAME_NOREPLACE tests and renames in one step, so a file that appeared at path during the
    // run is not overwritten.
    const int status =
        replace ? ::rename(path_.c_str(), path.c_str())
                : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // After link() both names lead to the same file, and deleting the temporary name leaves the
    // target. If link() fails, kept_ is still false and the destructor clears up.
    if (status != 0 && !replace && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: link() does not replace either.
      if (::link(path_.c_str(), path.c_str()) != 0) return false;
      ::unlink(path_.c_str());
    } else if (status != 0) {
      return false;
    }
    kept_ = true;
    return true;
  }
  // May be called by reportFailure() and again by the destructor; setting kept_ makes the second
  // call do nothing. It keeps to close() and unlink(), which a signal handler may call.
  void remove() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
    kept_ = true;  // once
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

struct FailureContext {
  Output* answers;
  Output* err;
  TemporaryFile* file;  // null when writing to standard output
};

void reportFailure(const Failure& failure, void* context) {
  auto& c = *static_cast<FailureContext*>(context);
  // Incomplete answers in a file are thrown away. On standard output, what was recorded so far is
  // flushed ahead of the report.
  if (c.file != nullptr) {
    c.file->remove();
  } else {
    c.answers->flush();
  }
  writeFailure(*c.err, failure, false);
  c.err->flush();
}

// Hands back the status it was given, so a caller can report and return in one statement.
int fail(Output& err, std::string_view message, int status) {
  err << "ordtest-record: " << message;
  err.endLine();
  err.flush();
  return status;
}

}  // namespace

int runRecord(int argc, const char* const* argv, Output& out, Output& err, size_t block_bytes) {
  Options options;
  CommandLine line =
      parseCommandLine(argc, argv, "o:",
                       {{"output", required_argument, nullptr, kOutputOption},
                        {"force", no_argument, nullptr, kForceOption},
                        {"timeout", required_argument, nullptr, kTimeoutOption}},
                       [&options](int code, const char* value) -> std::string {
                         switch (code) {
                           case kOutputOption:
                             options.output = value;
                             return options.output.empty() ? "needs a file name" : "";
                           case kForceOption:
                             options.force = true;
                             return "";
                           case kTimeoutOption:
                             return secondsOption(value, options.timeout);
                           default:
                             return "is not known";
                         }
                       });
  // An earlier parsing error is left as it is, so the user sees the first problem.
  if (line.error.empty() && options.force && options.output.empty()) {
    line.error = "--force goes with -o";
  }
  const int settled =
      settleCommandLine(line, kRecord, 1, out, err, false, kRecordOk, kRecordTrouble);
  if (settled >= 0) return settled;

  const InputFile case_file(line.operands[0]);
  if (!case_file.ok()) return fail(err, "the test case cannot be opened", kRecordTrouble);
  struct stat existing {};
  // Refuses before a run that may be long; keepAs() tests again when it renames, as the file may
  // appear in the meantime.
  if (!options.output.empty() && !options.force && ::stat(options.output.c_str(), &existing) == 0) {
    return fail(err, options.output + " exists (--force replaces it)", kRecordTrouble);
  }
  // Declared before file_out and so destroyed after it, because Output's destructor flushes to
  // this file's descriptor.
  std::unique_ptr<TemporaryFile> file;
  std::unique_ptr<Output> file_out;
  if (!options.output.empty()) {
    file = std::make_unique<TemporaryFile>(options.output);
    if (file->fd() < 0) {
      return fail(err, "cannot write beside " + options.output + ": " + std::strerror(errno),
                  kRecordTrouble);
    }
    file_out = std::make_unique<Output>(file->fd());
  }
  Output& answers_out = file_out ? *file_out : out;

  TokenReader cases(case_file.fd(), block_bytes);
  // An empty reader fills the place of the answer file that runCommands() takes; Recorder::check()
  // ignores it.
  TokenReader no_answers(std::string_view(), block_bytes);
  cases.trackLines();
  OrderMGMT order;
  CheckCounts counts;
  FailureContext failure_context{&answers_out, &err, file.get()};
  Guard guard(reportFailure, &failure_context, counts, options.timeout, kRecordComponentFailed);
  Recorder recorder(answers_out, guard);
  if (!guard.run([&] { runCommands(cases, no_answers, order, recorder, counts); })) {
    return kRecordComponentFailed;
  }
  if (cases.failed()) return fail(err, kReadErrorLine, kRecordTrouble);
  // Must come before keepAs(), which closes the descriptor: answers still in the buffer would be
  // missing from the file.
  if (!answers_out.flush()) {
    // Without -o a failed write is told by the exit status alone.
    return file ? fail(err, "cannot write " + options.output, kRecordTrouble) : kRecordTrouble;
  }
  if (file && !file->keepAs(options.output, options.force)) {
    return fail(err, "cannot write " + options.output + ": " + std::strerror(errno),
                kRecordTrouble);
  }
  return kRecordOk;
}

}  // namespace ordtest
