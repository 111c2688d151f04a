/*
 * Runs a test case against the component and explains the checks that failed, as text or as JSON
 * Lines. runExplain parses the options, opens the inputs and hands an observer to the run; the
 * observer reads one answer entry per check, compares it with the search result and writes its
 * report at once. Tallies gather in one ExplainData, which the observer fills during the run and
 * the summary reads afterwards. The answers reader is shared in the same way: once the run has
 * completed, the entries still in it are counted as unread, so that count has to come after the
 * run and before the summary. Near-miss command words are collected while the cases are read and
 * written only after a completed run.
 */
#include "ordtest/tools/explain.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/json.h"
#include "ordtest/core/messages.h"
#include "ordtest/core/report.h"
#include "ordtest/core/status.h"
#include "ordtest/core/summary.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"

namespace ordtest {

namespace {

// The option synopsis and help macros are joined to the text around them by literal concatenation,
// so they must remain string literals.
constexpr ProgramInfo kExplain = {
    "ordtest-explain",
    "[--all] [--max N] [--json] [--strict] " ORDTEST_RUN_OPTIONS_SYNOPSIS " TestCase",
    "Carries out a test case exactly as ordtest does and explains every check\n"
    "that failed: where the check stands, the search whose result it compared,\n"
    "the answer entry it read, and how the two lists differ. The component runs\n"
    "in a program of its own, the component server: one that crashes, throws,\n"
    "exits or runs out of time is reported with the command that did it, after\n"
    "every report before it.\n"
    "\n"
    "  --all              report the checks that passed too\n"
    "  --max N            list at most N failed checks (all are still counted)\n"
    "  --json             JSON Lines: one object per line\n"
    "  --strict           also fail when no check ran, a check found no answer\n"
    "                     entry left, or an answer entry was left unread\n" ORDTEST_RUN_OPTIONS_HELP
    "  --help             show this help\n"
    "  --version          show the version\n"
    "\n"
    "At the end: the count of failed checks --max left out, words that look like\n"
    "a command but are not one (\"Addorder\": did you mean AddOrder?), notes on\n"
    "answer entries no check read and on checks that found no entry, the peak\n"
    "memory, and the Correctness line ordtest prints.\n"
    "Exit status: 0 when every check passed (or none ran, without --strict), 1\n"
    "when a check failed, 2 for a usage error or a file or output that failed, 3\n"
    "when the component crashed, threw, exited or ran out of time or memory,\n"
    "128+N when the tool was ended by signal N."};

struct Options {
  bool all = false;
  bool json = false;
  bool strict = false;
  // The default is so large that no failed check is ever left out; 0 lists none of them.
  uint64_t max = UINT64_MAX;
  RunOptions run;
};

// What the run found, kept where the parent reads it.
struct ExplainData {
  // Counts every failed check, listed or not; the --max cut-off, the left-out count and the exit
  // status all rest on it.
  uint64_t failed = 0;
  uint64_t entries = 0;  // answer entries read by checks
  uint64_t no_entry_checks = 0;
  // Stays 0 until no_entry_checks leaves 0, so it means something only when that count is above 0.
  // first_unread_line depends on unread_entries in the same way.
  uint64_t first_no_entry_line = 0;
  uint64_t unread_entries = 0;
  uint64_t first_unread_line = 0;
};

// Returns the first position where the lists differ, or the shorter length.
size_t firstDifference(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
  // The four-iterator form of std::mismatch stops at the end of the shorter list, so lists of
  // different lengths are fine. [1 2 3] against [1 2] gives 2, and equal lists give their common
  // size, which callers take to mean no difference.
  return static_cast<size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first -
      expected.begin());
}

// The positions of a list shown around position at: [from, to). A list of
// up to kWhole values is shown whole.
struct Excerpt {
  static constexpr size_t kAround = 3;
  static constexpr size_t kWhole = 16;
  size_t from;
  size_t to;
  // A longer list shows up to three values on each side of at. With size 20 and at 10 the range is
  // [7, 14); with at 18 it is [15, 20), cut at the end. at may equal size, when the other list is
  // longer: at 20 gives [17, 20), the last three values. at must not exceed size, which holds for
  // a position from firstDifference.
  Excerpt(size_t size, size_t at)
      : from(size <= kWhole || at <= kAround ? 0 : at - kAround),
        to(size <= kWhole ? size : std::min(size, at + kAround + 1)) {}
};

// Writes the values of a list around position at (0-based), as
// "[... 4 5 6 ...]".
void writeExcerpt(Output& out, const std::vector<uint32_t>& values, size_t at) {
  const Excerpt e(values.size(), at);
  out << '[';
  if (e.from > 0) out << "... ";
  for (size_t i = e.from; i < e.to; ++i) {
    if (i > e.from) out << ' ';
    out << values[i];
  }
  if (e.to < values.size()) out << " ...";
  out << ']';
}

// The same as the JSON array field key, without the dots.
void writeExcerpt(JsonLine& line, std::string_view key, const std::vector<uint32_t>& values,
                  size_t at) {
  const Excerpt e(values.size(), at);
  line.beginArray(key);
  for (size_t i = e.from; i < e.to; ++i) line.item(values[i]);
  line.endArray();
}

// Takes copies because it sorts them. Duplicates count: [1 1 2] and [1 2 2] are not the same
// values.
bool sameValues(std::vector<uint32_t> a, std::vector<uint32_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Only 1 takes the singular, so an empty list reads "0 values".
void writeCount(Output& out, size_t n) { out << uint64_t{n} << (n == 1 ? " value" : " values"); }

// Explains each check as its search result comes back. Keeps nothing per
// check, so memory does not grow with the number of checks.
class ExplainObserver final : public RunObserver {
 public:
  ExplainObserver(const Options& options, Output& out, TokenReader& answers, ExplainData& data)
      : options_(options), out_(out), answers_(answers), data_(data) {}

  bool check(const Command& command, const Command& search,
             const std::vector<uint32_t>& actual) override {
    // Counted before the entry is read and whether or not the check is listed, so reported numbers
    // are positions among all checks and may have gaps.
    ++checks_;
    search_ = search;
    uint64_t entry_line = 0;
    const bool found = readEntry(answers_, expected_, &entry_line);
    // Leaves before any tally changes, so a check whose entry could not be read is not counted as
    // failed or as lacking an entry.
    if (answers_.failed()) return false;  // the read error is reported instead
    if (found) {
      // Must come before report(), which prints this count as the number of the entry just read.
      ++data_.entries;
    } else if (data_.no_entry_checks++ == 0) {
      data_.first_no_entry_line = command.line;
    }
    const bool passed = expected_ == actual;
    if (!passed) ++data_.failed;
    // failed already includes this check, so with --max 2 the second failure gives 2 <= 2 and is
    // listed, and the third is not. Passed checks shown by --all do not use up the limit.
    const bool listed = passed ? options_.all : data_.failed <= options_.max;
    if (listed) report(passed, command.line, found, entry_line, expected_, actual);
    return passed;
  }

  // True once reports can no longer be written or entries no longer be read, since going on would
  // then explain nothing.
  bool stopped() const override { return out_.failed() || answers_.failed(); }

 private:
  void report(bool passed, uint64_t line, bool found, uint64_t entry_line,
              const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
    if (options_.json) {
      JsonLine json(out_);
      json.field("check", checks_).field("line", line).field("passed", passed);
      if (search_.keyword == Keyword::kNone) {
        json.null("search");
      } else {
        writeCommandJson(json, "search", search_);
      }
      if (found) {
        json.beginObject("entry")
            .field("number", data_.entries)
            .field("line", entry_line)
            .endObject();
      } else {
        json.null("entry");
      }
      json.field("expected_count", expected.size()).field("found_count", actual.size());
      // A passed check has no differing position, so the position, excerpt and same_values fields
      // appear only for failed ones. Positions are 0-based in the code and 1-based in the output,
      // hence the + 1.
      if (!passed) {
        const size_t at = firstDifference(expected, actual);
        json.field("position", at + 1).field("excerpt_from", Excerpt(expected.size(), at).from + 1);
        writeExcerpt(json, "expected", expected, at);
        writeExcerpt(json, "found", actual, at);
        // Sizes are compared first, so lists of different lengths are not copied and sorted.
        json.field("same_values", expected.size() == actual.size() && sameValues(expected, actual));
      }
      json.end();
      return;
    }
    out_ << "check " << checks_ << " (line " << line << "): ";
    if (search_.keyword == Keyword::kNone) {
      out_ << "no search yet";
    } else {
      writeCommandText(out_, search_);
    }
    out_ << " against ";
    if (found) {
      out_ << "entry " << data_.entries << " (line " << entry_line << ')';
    } else {
      out_ << "no entry left";
    }
    out_ << ": ";
    describeDifference(out_, expected, actual);
    out_.endLine();
  }

  const Options& options_;
  Output& out_;
  TokenReader& answers_;
  ExplainData& data_;
  // Kept as a member so that each check refills the same vector instead of starting with a new
  // one.
  std::vector<uint32_t> expected_;
  Command search_;  // the latest search; kNone before the first
  uint64_t checks_ = 0;
};

// Notes the words in command position that look like a keyword: the same
// but for case, or one edit away. Once for each spelling, at most kMost.
class NearKeywords final : public SkippedWords {
 public:
  static constexpr size_t kMost = 10;

  struct Note {
    std::string word;
    uint64_t line;
    Keyword keyword;
  };

  void skipped(const Token& token, uint64_t line) override {
    // The cap also bounds the search for duplicates below to kMost notes. Long tokens are turned
    // away before their text is looked at.
    if (notes_.size() >= kMost || token.is_long || token.size() > 24) return;
    const std::string_view word = token.text();
    // A spelling already noted keeps the line of its first appearance. The comparison is exact, so
    // "Addorder" and "addOrder" are two spellings.
    for (const Note& n : notes_) {
      if (n.word == word) return;
    }
    // The first keyword that is near wins, so the order of this list decides when a word is near
    // more than one.
    for (const Keyword k : {Keyword::kAddOrder, Keyword::kDeleteOrders, Keyword::kSearchByDate,
                            Keyword::kSearchByDateOrdering, Keyword::kCheckCorrectness}) {
      if (nearly(word, keywordName(k))) {
        notes_.push_back({std::string(word), line, k});
        return;
      }
    }
  }
  const std::vector<Note>& notes() const { return notes_; }

 private:
  // Changes ASCII letters only and does not depend on the locale.
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
  // Equal but for case, or one insertion, deletion or change away.
  static bool nearly(std::string_view a, std::string_view b) {
    // With equal lengths any number of case differences is accepted, or a single changed
    // character. "ADDORDER" is near "AddOrder", while "AddOredr" is not: two swapped letters count
    // as two changes.
    if (a.size() == b.size()) {
      size_t changed = 0;
      bool only_case = true;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (lower(a[i]) != lower(b[i])) only_case = false;
        ++changed;
      }
      return only_case || changed == 1;
    }
    // Makes a the longer word, so that an insertion and a deletion become the same test. Case is
    // not ignored from here on.
    if (a.size() + 1 == b.size()) std::swap(a, b);
    if (a.size() != b.size() + 1) return false;
    // Skips the common prefix, drops one character from a and requires the rest to match. For
    // "AddOder", a is "AddOrder" and i stops at 4; "der" equals "der", so it is near. i is at most
    // b.size(), so i + 1 never passes the end of a.
    size_t i = 0;
    while (i < b.size() && a[i] == b[i]) ++i;
    return a.substr(i + 1) == b.substr(i);
  }

  std::vector<Note> notes_;
};

// Counts the entries of answers that no check read, and the line of the
// first of them.
void countUnread(TokenReader& answers, ExplainData& data) {
  std::vector<uint32_t> values;
  uint64_t line = 0;
  // Continues from where the last check stopped reading. The loop also ends when reading fails, so
  // the caller has to look at the state of answers before using the counts.
  while (readEntry(answers, values, &line)) {
    if (data.unread_entries++ == 0) data.first_unread_line = line;
  }
}

// The failed checks --max left out.
uint64_t notListed(const Options& options, const ExplainData& data) {
  // The comparison keeps the unsigned subtraction from wrapping when fewer checks failed than
  // --max allows.
  return data.failed > options.max ? data.failed - options.max : 0;
}

void writeNearKeywords(Output& out, const Options& options, const NearKeywords& near) {
  for (const NearKeywords::Note& n : near.notes()) {
    // The spelling is written as it stood in the test case, next to the keyword it resembles.
    if (options.json) {
      JsonLine(out)
          .field("not_a_command", n.word)
          .field("line", n.line)
          .field("did_you_mean", keywordName(n.keyword))
          .end();
      continue;
    }
    out << "line " << n.line << ": \"" << n.word << "\" is not a command (did you mean "
        << keywordName(n.keyword) << "?)";
    out.endLine();
  }
}

void writeSummary(Output& out, const Options& options, const Outcome& outcome,
                  const ExplainData& data) {
  const CheckCounts& counts = outcome.counts;
  if (options.json) {
    JsonLine json(out);
    json.field("summary", true);
    writeJsonCounts(json, counts);
    json.field("unread_entries", data.unread_entries);
    // With a count of 0 there is no first line, so null is written instead of a line number 0. The
    // no-entry fields below follow the same rule.
    if (data.unread_entries == 0) {
      json.null("first_unread_line");
    } else {
      json.field("first_unread_line", data.first_unread_line);
    }
    json.field("no_entry_checks", data.no_entry_checks);
    if (data.no_entry_checks == 0) {
      json.null("first_no_entry_line");
    } else {
      json.field("first_no_entry_line", data.first_no_entry_line);
    }
    json.field("not_listed", notListed(options, data));
    json.field("peak_rss_kib", outcome.peak_rss_kib).field("correctness", correctnessLine(counts));
    addComponentOutput(json, outcome.output);
    json.end();
    return;
  }
  if (notListed(options, data) > 0) {
    out << "\u2026 " << groupedNumber(notListed(options, data))
        << " more failing checks not listed";
    out.endLine();
  }
  if (data.unread_entries > 0) {
    out << "note: " << data.unread_entries
        << (data.unread_entries == 1 ? " answer entry was" : " answer entries were")
        << " not read by any check, the first at line " << data.first_unread_line;
    out.endLine();
  }
  if (data.no_entry_checks > 0) {
    out << "note: " << data.no_entry_checks
        << (data.no_entry_checks == 1 ? " check found" : " checks found")
        << " no answer entry left, the first at line " << data.first_no_entry_line
        << (data.no_entry_checks == 1 ? "; it expected" : "; each expected") << " an empty list";
    out.endLine();
  }
  out << "peak resident memory = " << outcome.peak_rss_kib << " KiB";
  out.endLine() << correctnessLine(counts);
  out.endLine();
}

}  // namespace

void describeDifference(Output& out, const std::vector<uint32_t>& expected,
                        const std::vector<uint32_t>& actual) {
  const size_t at = firstDifference(expected, actual);
  // The lengths are compared first because at equal to expected.size() means equality only when
  // both lists are equally long. [1 2] against [1 2 3] also gives at 2, yet differs.
  if (expected.size() != actual.size()) {
    out << "expected ";
    writeCount(out, expected.size());
    out << ", found " << uint64_t{actual.size()};
    // When one list is empty the position would be 1 in every case, so it is left out.
    if (!expected.empty() && !actual.empty())
      out << ", first difference at value " << uint64_t{at + 1};
    out << ": expected ";
  } else if (at == expected.size()) {
    out << "passed";
    return;
  } else {
    // Here the lengths are equal and at lies before the end, so both lists can be indexed. [5 7]
    // against [7 5] gives "value 1 differs: expected 5, found 7; expected [5 7], found [7 5]; same
    // values, different order".
    out << "value " << uint64_t{at + 1} << " differs: expected " << expected[at] << ", found "
        << actual[at] << "; expected ";
  }
  writeExcerpt(out, expected, at);
  out << ", found ";
  writeExcerpt(out, actual, at);
  if (expected.size() == actual.size() && sameValues(expected, actual)) {
    out << "; same values, different order";
  }
}

std::string describeDifference(const std::vector<uint32_t>& expected,
                               const std::vector<uint32_t>& actual) {
  std::ostringstream text;
  {
    // The inner block destroys this Output before text is read, so nothing is still being written
    // through it when the string is taken.
    Output out(text);
    describeDifference(out, expected, actual);
  }
  return text.str();
}

int runExplain(int argc, const char* const* argv, Output& out, size_t block_bytes) {
  Options options;
  // Looked up ahead of the full parse, so the output format is already known if parsing finds an
  // error and beginTool has to report it.
  options.json = hasFlag(argc, argv, "--json");
  std::vector<OptionRule> table = {flagOption("all", options.all), wholeOption("max", options.max),
                                   flagOption("json", options.json),
                                   flagOption("strict", options.strict)};
  options.run.addTo(table);
  const CommandLine line = parseCommandLine(argc, argv, table);
  const int begun = beginTool(line, kExplain, options.run, "-explain", 1, out, out, options.json);
  // A value of 0 or more is an exit status to return at once; a negative one means carry on.
  // openCaseRun below answers in the same way.
  if (begun >= 0) return begun;

  CaseRun run;
  const int ended =
      openCaseRun(options.run, "-explain", line.operands[0], block_bytes, out, options.json, run);
  if (ended >= 0) return ended;
  TokenReader& cases = *run.cases;
  TokenReader& answers = *run.answers;
  // Switched on before the run reads its first entry, since the reports and the notes at the end
  // give the lines of entries.
  answers.trackLines();
  NearKeywords near;
  // source and observer are given near, out, answers and data by address or reference, so those
  // are declared first and outlive the run.
  CaseSource source(cases, &near);
  ExplainData data;
  ExplainObserver observer(options, out, answers, data);
  const Outcome outcome = runOnServer(run.settings, source, observer);
  const ShownAfter shown(out, outcome, options.json);
  // Reports of earlier checks have been written by now; only the way the run ended is added. The
  // near keywords and the summary are left out, as their counts would cover just part of the test
  // case.
  if (!outcome.completed()) {
    writeOutcome(out, outcome, options.json);
    return afterFlush(out, outcomeStatus(outcome, kExplainComponentFailed), kExplainTrouble);
  }
  // No message is attempted, because it would go to the same output that failed.
  if (out.failed()) return kExplainTrouble;
  // Has to precede the tests below, because this reading can itself be stopped or fail.
  if (!answers.failed() && !out.failed()) countUnread(answers, data);
  // A signal is tested first, so a read cut short by one yields a signal status instead of being
  // reported as passing the time limit.
  if (answers.stopped() && Interrupts::signal() != 0)
    return kStatusSignalled + Interrupts::signal();
  if (answers.stopped()) {
    writeError(out, options.json, ErrorKind::kReadError,
               run.files->answers.path() + ": reading did not end within the real-time limit");
    return afterFlush(out, kExplainTrouble, kExplainTrouble);
  }
  // A failed read of either file ends here without a summary, since totals from a partly read file
  // would mislead.
  if (cases.failed() || answers.failed()) {
    writeError(out, options.json, ErrorKind::kReadError, kReadErrorLine);
    return afterFlush(out, kExplainTrouble, kExplainTrouble);
  }
  writeNearKeywords(out, options, near);
  writeSummary(out, options, outcome, data);
  // Uses the full count of failures, so --max never changes the exit status. The --strict
  // conditions turn an otherwise passing run into a failed one, for instance when no check ran at
  // all.
  const bool failed =
      data.failed > 0 || (options.strict && (outcome.counts.run == 0 || data.no_entry_checks > 0 ||
                                             data.unread_entries > 0));
  return afterFlush(out, failed ? kExplainCheckFailed : kExplainPassed, kExplainTrouble);
}

}  // namespace ordtest
