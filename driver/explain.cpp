/*
 * Runs a test case against the component and explains its checks as they happen, in text or in
 * JSON Lines. runExplain parses the options, opens the files and lets the guard run the
 * interpreter, which calls ExplainObserver at commands, searches and checks. The observer
 * remembers the latest search, reads the answer entry for a check and writes the report at once.
 * The answers reader is shared: after the run, what is left in it is counted as unread entries, so
 * that count must come last.
 */
#include "ordtest/explain.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "OrderMGMT.h"
#include "ordtest/cli.h"
#include "ordtest/guard.h"
#include "ordtest/input_file.h"
#include "ordtest/interpreter.h"
#include "ordtest/messages.h"
#include "ordtest/report.h"
#include "ordtest/summary.h"
#include "ordtest/token_reader.h"

namespace ordtest {

namespace {

constexpr ProgramInfo kExplain = {
    "ordtest-explain",
    "usage: ordtest-explain [--all] [--max N] [--json] [--timeout SECONDS] TestCase#",
    "Carries out a test case exactly as ordtest does and explains every check\n"
    "that failed: where the check stands, the search whose result it compared,\n"
    "the answer entry it read, and how the two lists differ. A component that\n"
    "crashes, throws or runs out of time is reported with the command that did it.\n"
    "\n"
    "  --all          report the checks that passed too\n"
    "  --max N        list at most N failed checks (all are still counted)\n"
    "  --json         JSON Lines: one object per line\n"
    "  --timeout S    end the run after S seconds of CPU time\n"
    "  --help         show this help\n"
    "  --version      show the version\n"
    "\n"
    "At the end: a note on answer entries no check read, the peak memory, and\n"
    "the Correctness line ordtest prints for the case.\n"
    "Exit status: 0 when every check passed (or none ran), 1 when a check\n"
    "failed, 2 for a usage error or a file or output that failed, 3 when the\n"
    "component crashed, threw an exception or ran out of time."};

// Codes start above the range of a char, so parseCommandLine does not take them for short option
// letters.
enum : int { kAllOption = 0x100, kMaxOption, kJsonOption, kTimeoutOption };

struct Options {
  bool all = false;
  bool json = false;
  // Limits the failures listed, not those counted; the default lists them all.
  uint64_t max = UINT64_MAX;
  double timeout = 0;  // 0: no limit
};

// Returns the first position where the lists differ, or the shorter length.
size_t firstDifference(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
  return static_cast<size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first -
      expected.begin());
}

// The positions of a list shown around position at: [from, to).
struct Excerpt {
  static constexpr size_t kAround = 3;
  size_t from;
  size_t to;
  // For 10 values and at = 5 this gives [2, 9), seven values with the differing one in the middle;
  // for at = 0 it gives [0, 4). Callers pass at no larger than size, which keeps from <= to, and
  // an empty list gives [0, 0).
  Excerpt(size_t size, size_t at)
      : from(at > kAround ? at - kAround : 0), to(std::min(size, at + kAround + 1)) {}
};

// Writes the values of a list around position at (0-based), as
// "[... 4 5 6 ...]", or as a JSON array without the dots.
void writeExcerpt(Output& out, const std::vector<uint32_t>& values, size_t at, bool json) {
  const Excerpt e(values.size(), at);
  out << '[';
  if (e.from > 0 && !json) out << "... ";
  for (size_t i = e.from; i < e.to; ++i) {
    if (i > e.from) out << (json ? "," : " ");
    out << values[i];
  }
  if (e.to < values.size() && !json) out << " ...";
  out << ']';
}

// Takes copies because it sorts them, leaving the caller's lists in their order. Callers compare
// the sizes first, which spares the sorting when the answer is already no.
bool sameValues(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

void writeCount(Output& out, size_t n) { out << uint64_t{n} << (n == 1 ? " value" : " values"); }

// Records where searches stand, explains each check as it runs, and tells the
// guard where the run is. Keeps nothing per check, so memory does not grow
// with the number of checks.
class ExplainObserver {
 public:
  static constexpr bool kTracksCommands = true;

  ExplainObserver(const Options& options, Output& out, Guard& guard)
      : options_(options), out_(out), guard_(guard) {}

  // begin and end bracket a command for the guard, which is how a failure can be tied to the
  // command that was running.
  void begin(const Command& command) { guard_.begin(command); }
  void end(const Command& /*command*/) { guard_.end(); }
  void searched(const Command& command) { search_ = command; }

  // Counts the check, takes the next answer entry and reports if the options ask for it. A missing
  // entry is compared as an empty list and leaves entries_ as it was, so entries_ is the number of
  // the entry just read whenever found is true.
  bool check(TokenReader& answers, std::vector<uint32_t>& expected,
             const std::vector<uint32_t>& actual, const Command& command) {
    ++checks_;
    uint64_t entry_line = 0;
    const bool found = readEntry(answers, expected, &entry_line);
    if (answers.failed()) return false;  // the read error is reported instead
    if (found) ++entries_;
    const bool passed = expected == actual;
    if (!passed) ++failed_;
    // failed_ is already raised here, so with --max 2 the failures numbered 1 and 2 are listed and
    // the third is only counted.
    const bool listed = passed ? options_.all : failed_ <= options_.max;
    if (listed) report(passed, command.line, found, entry_line, expected, actual);
    return passed;
  }

  // Reports that output has failed, after which further explanations could not be written.
  bool stopped() const { return out_.failed(); }

  uint64_t failed() const { return failed_; }

 private:
  void report(bool passed, uint64_t line, bool found, uint64_t entry_line,
              const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
    if (options_.json) {
      out_ << "{\"check\":" << checks_ << ",\"line\":" << line
           << ",\"passed\":" << (passed ? "true" : "false") << ",\"search\":";
      // kNone means that no search has run yet, so the check compared the initial result and there
      // is no search to name.
      if (search_.keyword == Keyword::kNone) {
        out_ << "null";
      } else {
        out_ << "{\"keyword\":";
        out_.json(keywordName(search_.keyword))
            << ",\"first\":" << search_.first << ",\"second\":" << search_.second
            << ",\"line\":" << search_.line << '}';
      }
      out_ << ",\"entry\":";
      if (found) {
        out_ << "{\"number\":" << entries_ << ",\"line\":" << entry_line << '}';
      } else {
        out_ << "null";
      }
      out_ << ",\"expected_count\":" << uint64_t{expected.size()}
           << ",\"found_count\":" << uint64_t{actual.size()};
      if (!passed) {
        const size_t at = firstDifference(expected, actual);
        // Positions are printed from 1. One excerpt_from serves both lists, since an excerpt's
        // start depends only on the differing position and not on the list's size.
        out_ << ",\"position\":" << uint64_t{at + 1}
             << ",\"excerpt_from\":" << uint64_t{Excerpt(expected.size(), at).from + 1}
             << ",\"expected\":";
        writeExcerpt(out_, expected, at, true);
        out_ << ",\"found\":";
        writeExcerpt(out_, actual, at, true);
        out_ << ",\"same_values\":"
             << (expected.size() == actual.size() && sameValues(expected, actual) ? "true"
                                                                                  : "false");
      }
      out_ << '}';
      out_.endLine();
      return;
    }
    out_ << "check " << checks_ << " (line " << line << "): ";
    if (search_.keyword == Keyword::kNone) {
      out_ << "no search yet";
    } else {
      out_ << keywordName(search_.keyword) << ' ' << search_.first << ' ' << search_.second
           << " (line " << search_.line << ')';
    }
    out_ << " against ";
    if (found) {
      out_ << "entry " << entries_ << " (line " << entry_line << ')';
    } else {
      out_ << "no entry left";
    }
    out_ << ": ";
    describeDifference(out_, expected, actual);
    out_.endLine();
  }

  // These refer to objects owned by runExplain, which must outlive the observer.
  const Options& options_;
  Output& out_;
  Guard& guard_;
  // Overwritten by the next search, so several checks in a row name the same one.
  Command search_;  // the latest search; kNone before the first
  uint64_t checks_ = 0;
  uint64_t entries_ = 0;
  uint64_t failed_ = 0;
};

// Carries what reportFailure needs through the guard's untyped pointer; the type passed there must
// stay this one, because the callback casts it back unchecked.
struct FailureContext {
  Output* out;
  bool json;
};

// Reports a failure of the component: what was found before it, then the
// failure line. May run in a signal handler.
void reportFailure(const Failure& failure, void* context) {
  auto& c = *static_cast<FailureContext*>(context);
  writeFailure(*c.out, failure, c.json);
  c.out->flush();
}

// Counts the entries of answers that no check read, and the line of the
// first of them.
struct UnreadEntries {
  uint64_t count = 0;
  uint64_t first_line = 0;
};
// Reads the answers to their end, so nothing can be checked against them afterwards. A read error
// also ends the loop, and the caller has to test for it.
UnreadEntries countUnread(TokenReader& answers) {
  UnreadEntries unread;
  std::vector<uint32_t> values;
  uint64_t line = 0;
  while (readEntry(answers, values, &line)) {
    // The count is compared before it is raised, so only the first entry found sets first_line.
    if (unread.count++ == 0) unread.first_line = line;
  }
  return unread;
}

}  // namespace

// Sizes that differ are described by their counts, equal lists as "passed", and otherwise the
// first differing value is named. For expected 1 2 3 and actual 1 3 2, at is 1, and the text is
// "value 2 differs: expected 2, found 3; expected [1 2 3], found [1 3 2]; same values, different
// order".
void describeDifference(Output& out, const std::vector<uint32_t>& expected,
                        const std::vector<uint32_t>& actual) {
  const size_t at = firstDifference(expected, actual);
  if (expected.size() != actual.size()) {
    out << "expected ";
    writeCount(out, expected.size());
    out << ", found " << uint64_t{actual.size()} << ": expected ";
  } else if (at == expected.size()) {
    out << "passed";
    return;
  } else {
    // Both indexes are in range: the sizes are equal here and at is below them.
    out << "value " << uint64_t{at + 1} << " differs: expected " << expected[at] << ", found "
        << actual[at] << "; expected ";
  }
  writeExcerpt(out, expected, at, false);
  out << ", found ";
  writeExcerpt(out, actual, at, false);
  if (expected.size() == actual.size() && sameValues(expected, actual)) {
    out << "; same values, different order";
  }
}

std::string describeDifference(const std::vector<uint32_t>& expected,
                               const std::vector<uint32_t>& actual) {
  std::ostringstream text;
  {
    // The inner block destroys the Output before text.str() reads the stream; keep that order.
    Output out(text);
    describeDifference(out, expected, actual);
  }
  return text.str();
}

int runExplain(int argc, const char* const* argv, Output& out, size_t block_bytes) {
  Options options;
  // Looked up ahead of the parsing, which stops at the first error: a bad option written before
  // --json is then still reported as JSON.
  options.json = hasFlag(argc, argv, "--json");
  const CommandLine line =
      parseCommandLine(argc, argv, "",
                       {{"all", no_argument, nullptr, kAllOption},
                        {"max", required_argument, nullptr, kMaxOption},
                        {"json", no_argument, nullptr, kJsonOption},
                        {"timeout", required_argument, nullptr, kTimeoutOption}},
                       [&options](int code, const char* value) -> std::string {
                         switch (code) {
                           case kAllOption:
                             options.all = true;
                             return "";
                           case kJsonOption:
                             options.json = true;
                             return "";
                           case kMaxOption:
                             return wholeOption(value, options.max);
                           case kTimeoutOption:
                             return secondsOption(value, options.timeout);
                           default:
                             return "is not known";
                         }
                       });
  const int settled =
      settleCommandLine(line, kExplain, 1, out, out, options.json, kExplainPassed, kExplainTrouble);
  // A negative value means go on, and by then there is exactly one operand, so operands[0] below
  // exists.
  if (settled >= 0) return settled;

  const CaseFiles files(line.operands[0]);
  if (!files.ok()) {
    writeError(out, options.json, ErrorKind::kMissingFile, kMissingFileLine);
    return afterFlush(out, kExplainTrouble, kExplainTrouble);
  }
  TokenReader cases(files.cases.fd(), block_bytes);
  TokenReader answers(files.answers.fd(), block_bytes);
  // The reports quote line numbers from both readers, so tracking is switched on before anything
  // is read.
  cases.trackLines();
  answers.trackLines();
  OrderMGMT order;
  CheckCounts counts;
  FailureContext failure_context{&out, options.json};
  // The guard holds pointers to the failure context and, through it, to out, so both are declared
  // before it.
  Guard guard(reportFailure, &failure_context, counts, options.timeout, kExplainComponentFailed);
  ExplainObserver observer(options, out, guard);
  // A false return means the component failed, so the summary is left out and the exit status says
  // so.
  if (!guard.run([&] { runCommands(cases, answers, order, observer, counts); })) {
    return afterFlush(out, kExplainComponentFailed, kExplainTrouble);
  }
  if (out.failed()) return kExplainTrouble;
  UnreadEntries unread;
  if (!answers.failed()) unread = countUnread(answers);
  // Tested after the unread entries are counted, because that count reads on and can itself meet a
  // read error. Without this order a count cut short would be printed as complete.
  if (cases.failed() || answers.failed()) {
    writeError(out, options.json, ErrorKind::kReadError, kReadErrorLine);
    return afterFlush(out, kExplainTrouble, kExplainTrouble);
  }
  if (options.json) {
    out << "{\"summary\":true,";
    writeJsonCounts(out, counts);
    out << ",\"unread_entries\":" << unread.count << ",\"first_unread_line\":";
    if (unread.count == 0) {
      out << "null";
    } else {
      out << unread.first_line;
    }
    out << ",\"peak_rss_kib\":" << peakResidentKiB() << ",\"correctness\":";
    out.json(correctnessLine(counts)) << '}';
    out.endLine();
  } else {
    if (unread.count > 0) {
      out << "note: " << unread.count
          << (unread.count == 1 ? " answer entry was" : " answer entries were")
          << " not read by any check, the first at line " << unread.first_line;
      out.endLine();
    }
    writePeakMemory(out);
    out << correctnessLine(counts);
    out.endLine();
  }
  // The status rests on the count of failed checks, including those that --max kept from being
  // listed.
  return afterFlush(out, observer.failed() == 0 ? kExplainPassed : kExplainCheckFailed,
                    kExplainTrouble);
}

}  // namespace ordtest
