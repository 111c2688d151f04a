#include "explain.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrderMGMT.h"
#include "exit_status.h"
#include "input_file.h"
#include "interpreter.h"
#include "summary.h"
#include "token_reader.h"

namespace {

constexpr const char* kExplainUsage = "usage: ordtest-explain [--all] [--max N] [--json] TestCase#";

constexpr const char* kExplainHelp =
    "Carries out a test case exactly as ordtest does and explains every check\n"
    "that failed: where the check stands, the search whose result it compared,\n"
    "the answer entry it read, and how the two lists differ.\n"
    "\n"
    "  --all     report the checks that passed too\n"
    "  --max N   list at most N failed checks (all are still counted)\n"
    "  --json    one JSON object per reported check, then a summary object\n"
    "  --help    show this help\n"
    "  --version show the version\n"
    "\n"
    "The last line is the Correctness line ordtest prints for the case.\n"
    "Exit status: 0 when every check passed (or none ran), 1 when a check\n"
    "failed, 2 for a usage error or a file that cannot be opened or read.";

struct Options {
  bool all = false;
  bool json = false;
  uint64_t max = UINT64_MAX;
  const char* path = nullptr;
};

// Returns the options, or nothing when the command line is not valid.
std::optional<Options> parseOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--all") {
      options.all = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--max" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      const auto result = std::from_chars(n.data(), n.data() + n.size(), options.max);
      if (result.ec != std::errc() || result.ptr != n.data() + n.size()) return std::nullopt;
    } else if (options.path == nullptr && (arg.empty() || arg[0] != '-' || arg == "-")) {
      options.path = argv[i];
    } else {
      return std::nullopt;
    }
  }
  if (options.path == nullptr) return std::nullopt;
  return options;
}

// Returns the first position where the lists differ, or the shorter length.
size_t firstDifference(const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
  return static_cast<size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first -
      expected.begin());
}

// Values of a list around position at (0-based), as "[... 4 5 6 ...]".
std::string excerpt(const std::vector<uint32_t>& values, size_t at) {
  constexpr size_t kAround = 3;
  const size_t from = at > kAround ? at - kAround : 0;
  const size_t to = std::min(values.size(), at + kAround + 1);
  std::string text = "[";
  if (from > 0) text += "... ";
  for (size_t i = from; i < to; ++i) {
    if (i > from) text += ' ';
    text += std::to_string(values[i]);
  }
  if (to < values.size()) text += " ...";
  return text + "]";
}

// Records where searches stand, and explains each check as it runs; keeps
// nothing per check, so memory does not grow with the number of checks.
class ExplainChecker {
 public:
  static constexpr bool kWantsLines = true;

  ExplainChecker(const Options& options, std::ostream& out) : options_(options), out_(out) {}

  void searched(Keyword keyword, uint32_t first, uint32_t second, uint64_t line) {
    search_ = {keyword, first, second, line};
  }

  bool check(TokenReader& answers, std::vector<uint32_t>& expected,
             const std::vector<uint32_t>& actual, uint64_t line) {
    ++checks_;
    uint64_t entry_line = 0;
    const bool found = readEntry(answers, expected, &entry_line);
    if (found) ++entries_;
    const bool passed = expected == actual;
    if (!passed) ++failed_;
    const bool listed = passed ? options_.all : failed_ <= options_.max;
    if (listed) report(passed, line, found, entry_line, expected, actual);
    return passed;
  }

  uint64_t failed() const { return failed_; }

 private:
  struct Search {
    Keyword keyword = Keyword::kNone;  // kNone: no search yet
    uint32_t first = 0;
    uint32_t second = 0;
    uint64_t line = 0;
  };

  void report(bool passed, uint64_t line, bool found, uint64_t entry_line,
              const std::vector<uint32_t>& expected, const std::vector<uint32_t>& actual) {
    if (options_.json) {
      const size_t at = firstDifference(expected, actual);
      out_ << "{\"check\":" << checks_ << ",\"line\":" << line
           << ",\"passed\":" << (passed ? "true" : "false") << ",\"search\":";
      if (search_.keyword == Keyword::kNone) {
        out_ << "null";
      } else {
        out_ << "{\"keyword\":\"" << keywordName(search_.keyword)
             << "\",\"first\":" << search_.first << ",\"second\":" << search_.second
             << ",\"line\":" << search_.line << "}";
      }
      out_ << ",\"entry\":";
      if (found) {
        out_ << "{\"number\":" << entries_ << ",\"line\":" << entry_line << "}";
      } else {
        out_ << "null";
      }
      out_ << ",\"expected_count\":" << expected.size() << ",\"found_count\":" << actual.size();
      if (!passed && expected.size() == actual.size()) {
        out_ << ",\"position\":" << at + 1 << ",\"expected\":" << expected[at]
             << ",\"found\":" << actual[at];
      }
      out_ << "}\n";
      return;
    }
    out_ << "check " << checks_ << " (line " << line << "): ";
    if (search_.keyword == Keyword::kNone) {
      out_ << "no search yet";
    } else {
      out_ << keywordName(search_.keyword) << ' ' << search_.first << ' ' << search_.second
           << " (line " << search_.line << ")";
    }
    out_ << " against ";
    if (found) {
      out_ << "entry " << entries_ << " (line " << entry_line << ")";
    } else {
      out_ << "no entry left";
    }
    out_ << ": " << describeDifference(expected, actual) << '\n';
  }

  const Options& options_;
  std::ostream& out_;
  Search search_;
  uint64_t checks_ = 0;
  uint64_t entries_ = 0;
  uint64_t failed_ = 0;
};

}  // namespace

std::string describeDifference(const std::vector<uint32_t>& expected,
                               const std::vector<uint32_t>& actual) {
  if (expected.size() != actual.size()) {
    return "expected " + std::to_string(expected.size()) + " values, found " +
           std::to_string(actual.size());
  }
  const size_t at = firstDifference(expected, actual);
  if (at == expected.size()) return "passed";
  return "value " + std::to_string(at + 1) + " differs: expected " + std::to_string(expected[at]) +
         ", found " + std::to_string(actual[at]) + "; expected " + excerpt(expected, at) +
         ", found " + excerpt(actual, at);
}

int runExplain(int argc, const char* const* argv, std::ostream& out) {
  if (printInfo(argc, argv, out, "ordtest-explain", kExplainUsage, kExplainHelp)) return kExitOk;
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    out << kExplainUsage << std::endl;
    return kExitExplainUsage;
  }
  const CaseFiles files(options->path);
  if (!files.ok()) {
    out << kMissingFileLine << std::endl;
    return kExitFileError;
  }
  TokenReader cases(files.cases.fd());
  TokenReader answers(files.answers.fd());
  cases.trackLines();
  answers.trackLines();
  OrderMGMT order;
  ExplainChecker checker(*options, out);
  const CheckCounts counts = runCommands(cases, answers, order, checker);
  if (cases.failed() || answers.failed()) {
    out << kReadErrorLine << std::endl;
    return kExitFileError;
  }
  if (options->json) {
    out << "{\"summary\":true,\"checks\":" << counts.run << ",\"passed\":" << counts.passed
        << ",\"failed\":" << checker.failed() << ",\"percent\":";
    if (counts.run == 0) {
      out << "null";
    } else {
      out << percentPassed(counts.passed, counts.run);
    }
    out << ",\"correctness\":\"" << correctnessLine(counts) << "\"}" << std::endl;
  } else {
    out << correctnessLine(counts) << std::endl;
  }
  return checker.failed() == 0 ? kExitOk : kExitChecksFailed;
}
