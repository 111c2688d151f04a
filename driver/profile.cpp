/*
 * Runs a test case against the component, times the calls and prints where the time went.
 * runCommands() drives the Profiler: begin() and end() bracket a call, and end() adds its ticks to
 * the keyword's totals, histogram and spans and to the list of slowest calls. If the component
 * fails, the Guard calls reportFailure(), which prints what has been gathered so far. Storage is
 * therefore set aside before the run, and setGuard() must come before the first begin().
 */
#include "ordtest/profile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "OrderMGMT.h"
#include "ordtest/cli.h"
#include "ordtest/guard.h"
#include "ordtest/input_file.h"
#include "ordtest/interpreter.h"
#include "ordtest/messages.h"
#include "ordtest/report.h"
#include "ordtest/summary.h"
#include "ordtest/timing.h"
#include "ordtest/token_reader.h"

namespace ordtest {

namespace {

constexpr ProgramInfo kProfile = {
    "ordtest-profile", "usage: ordtest-profile [--json] [--top N] [--timeout SECONDS] TestCase#",
    "Carries out a test case as ordtest does and times every call into the\n"
    "component. Prints, per keyword, the calls, the total seconds, the mean,\n"
    "median, 99th percentile and maximum per call and the line of the slowest;\n"
    "the N slowest commands; how each keyword's time spreads over the ten\n"
    "tenths of the run, with the ratio of the last tenth to the first; then the\n"
    "two lines ordtest prints.\n"
    "\n"
    "  --json         JSON Lines: one object per keyword, then a summary\n"
    "  --top N        list the N slowest commands (default 5, at most 1000)\n"
    "  --timeout S    end the run after S seconds of CPU time\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when the run completed, 2 for a usage error or a file or\n"
    "output that failed, 3 when the component crashed, threw an exception or\n"
    "ran out of time (the profile so far is printed before the report)."};

// The values start at 256, above any character, so they cannot clash with a short option's letter.
enum : int { kJsonOption = 0x100, kTopOption, kTimeoutOption };

constexpr size_t kMaxTop = 1000;
// Keyword values index stats_ directly, so the timed keywords must have the values 0 to 3.
constexpr size_t kTimedKeywords = 4;  // the keywords that call the component
constexpr size_t kTenths = 10;
// The run is cut into this many spans of commands for the tenths; a span
// doubles its width whenever the run outgrows them.
constexpr size_t kSpans = 1024;

struct Options {
  bool json = false;
  uint64_t top = 5;
  double timeout = 0;
};

// Times stay in ticks here and become seconds only when printed, so recording a call needs just
// integer arithmetic.
struct KeywordStats {
  uint64_t calls = 0;
  uint64_t total = 0;  // ticks
  uint64_t max = 0;
  uint64_t max_line = 0;
  LogHistogram histogram;
  std::array<uint64_t, kSpans> spans = {};  // ticks spent in each span of commands
};

struct Slow {
  uint64_t ticks;
  Command command;
};

// Times every call, keeping a fixed amount of data whatever the run's
// length. Everything it prints is written without allocating, so that the
// profile so far can be printed from a signal handler.
class Profiler {
 public:
  static constexpr bool kTracksCommands = true;

  Profiler(const Options& options, Guard* guard) : options_(options), guard_(guard) {
    // keepSlow() never holds more than this many entries, so the list does not allocate during the
    // run.
    slow_.reserve(options.top);
  }

  void setGuard(Guard* guard) { guard_ = guard; }

  void begin(const Command& command) {
    ++commands_;
    guard_->begin(command);
    // Read last, so that the guard's own work is not timed; end() reads the clock first for the
    // same reason.
    start_ = clock_.ticks();
  }

  void end(const Command& command) {
    const uint64_t ticks = clock_.ticks() - start_;
    guard_->end();
    // A check is not timed, but begin() has counted it, so it still takes a place in the spans.
    if (command.keyword == Keyword::kCheckCorrectness) return;
    KeywordStats& k = stats_[static_cast<size_t>(command.keyword)];
    ++k.calls;
    k.total += ticks;
    k.histogram.add(ticks);
    // Strictly greater, so among equal maxima the earliest line stays. If every call took 0 ticks,
    // max_line stays 0.
    if (ticks > k.max) {
      k.max = ticks;
      k.max_line = command.line;
    }
    while ((commands_ - 1) / span_width_ >= kSpans) [[unlikely]] widenSpans();
    // Commands are numbered from 0 here. At width 1 the 1,025th has index 1,024, one past the last
    // span; the spans widen to 2 and it goes to span 1,024 / 2 = 512.
    k.spans[(commands_ - 1) / span_width_] += ticks;
    // The last entry is the quickest one kept, and a call must beat it to get into a full list.
    // Testing top first keeps back() from being called on an empty list when --top is 0.
    if (options_.top > 0 && (slow_.size() < options_.top || ticks > slow_.back().ticks)) {
      keepSlow(ticks, command);
    }
  }

  void searched(const Command& /*command*/) {}
  bool check(TokenReader& answers, std::vector<uint32_t>& expected,
             const std::vector<uint32_t>& actual, const Command& /*command*/) {
    return compare(answers, expected, actual);
  }
  bool stopped() const { return false; }

  // Writes the profile: the table (or one JSON object per keyword), the
  // slowest commands and the tenths.
  void write(Output& out) const {
    const double spt = clock_.secondsPerTick();
    if (options_.json) {
      writeJson(out, spt);
    } else {
      writeText(out, spt);
    }
  }

  // The JSON summary's fields that come from the profile.
  void writeSummaryFields(Output& out) const {
    const double spt = clock_.secondsPerTick();
    // Writes bare fields without enclosing braces; runProfile() puts them inside the summary
    // object.
    out << "\"commands\":" << commands_ << ",\"clock\":";
    out.json(clock_.name()) << ",\"slowest\":[";
    for (size_t i = 0; i < slow_.size(); ++i) {
      const Slow& s = slow_[i];
      out << (i > 0 ? "," : "") << "{\"keyword\":";
      out.json(keywordName(s.command.keyword))
          << ",\"first\":" << s.command.first << ",\"second\":" << s.command.second
          << ",\"line\":" << s.command.line << ",\"seconds\":" << static_cast<double>(s.ticks) * spt
          << '}';
    }
    out << ']';
  }

 private:
  // Merges neighbouring spans in place: the ticks of spans 6 and 7 move to span 3. Going upwards,
  // a span is written only after its old value has been read. All keywords are folded together
  // because they share span_width_, and the cleared upper half takes the commands to come.
  void widenSpans() {
    for (KeywordStats& k : stats_) {
      for (size_t i = 0; i < kSpans / 2; ++i) k.spans[i] = k.spans[2 * i] + k.spans[2 * i + 1];
      std::fill(k.spans.begin() + kSpans / 2, k.spans.end(), 0);
    }
    span_width_ *= 2;
  }

  // Keeps the list in falling order. The last entry goes before the new one is inserted, so the
  // size stays within the reserved capacity. An equal time goes after those already there: with
  // room for four, adding 70 to 90, 70, 70, 40 drops the 40 and puts the new 70 last. Needs top
  // above 0, which end() checks.
  void keepSlow(uint64_t ticks, const Command& command) {
    if (slow_.size() == options_.top) slow_.pop_back();
    const auto at = std::upper_bound(slow_.begin(), slow_.end(), ticks,
                                     [](uint64_t t, const Slow& s) { return t > s.ticks; });
    slow_.insert(at, {ticks, command});
  }

  // The ticks of a keyword in each tenth of the commands (a span goes to the
  // tenth its first command falls in).
  std::array<double, kTenths> tenths(const KeywordStats& k) const {
    std::array<double, kTenths> t = {};
    if (commands_ == 0) return t;
    for (size_t i = 0; i < kSpans; ++i) {
      if (k.spans[i] == 0) continue;
      const uint64_t first = i * span_width_;
      // With 2,048 commands a span is 2 wide, so span 300 starts at command 600, and 600 * 10 /
      // 2,048 gives 2, the third tenth. A run of fewer than ten commands leaves some tenths empty:
      // three commands fall in tenths 0, 3 and 6.
      const auto tenth = static_cast<size_t>(std::min<uint64_t>(first * kTenths / commands_, 9));
      t[tenth] += static_cast<double>(k.spans[i]);
    }
    return t;
  }

  // A keyword's figures in seconds.
  struct Seconds {
    double total, mean, p50, p99, max;
  };
  // The mean divides by k.calls, so callers must first skip a keyword that has no calls.
  static Seconds seconds(const KeywordStats& k, double spt) {
    const auto max = static_cast<double>(k.max);
    // A bucket's middle may lie above the largest value in it.
    return {static_cast<double>(k.total) * spt,
            static_cast<double>(k.total) / static_cast<double>(k.calls) * spt,
            std::min(k.histogram.quantile(0.5, k.calls), max) * spt,
            std::min(k.histogram.quantile(0.99, k.calls), max) * spt, max * spt};
  }

  void writeJson(Output& out, double spt) const {
    for (size_t i = 0; i < kTimedKeywords; ++i) {
      const KeywordStats& k = stats_[i];
      if (k.calls == 0) continue;
      const Seconds s = seconds(k, spt);
      out << "{\"keyword\":";
      out.json(keywordName(static_cast<Keyword>(i)))
          << ",\"calls\":" << k.calls << ",\"total_seconds\":" << s.total
          << ",\"mean_seconds\":" << s.mean << ",\"p50_seconds\":" << s.p50
          << ",\"p99_seconds\":" << s.p99 << ",\"max_seconds\":" << s.max
          << ",\"max_line\":" << k.max_line << ",\"by_tenth\":[";
      const std::array<double, kTenths> t = tenths(k);
      // These are seconds, whereas the text form shows the tenths as bars without a unit.
      for (size_t j = 0; j < kTenths; ++j) out << (j > 0 ? "," : "") << t[j] * spt;
      out << "]}";
      out.endLine();
    }
  }

  // The text must end in a null character, since its length is found that way. Text longer than
  // width is written whole and pushes the rest of the row to the right.
  static void pad(Output& out, const char* text, size_t width) {
    const std::string_view s = text;
    out << s;
    for (size_t i = s.size(); i < width; ++i) out << ' ';
  }
  // Writes a number in a column of the given width, right-aligned.
  template <class Number>
  static void column(Output& out, Number v, size_t width) {
    // Formatted on the stack first, because the padding depends on the number's length and a heap
    // string would be wrong in a signal handler.
    char text[32] = {};
    size_t n = 0;
    if constexpr (std::is_floating_point_v<Number>) {
      n = static_cast<size_t>(formatNumberTo(text, v) - text);
    } else {
      n = static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text);
    }
    for (size_t i = n; i < width; ++i) out << ' ';
    out << std::string_view(text, n);
  }

  void writeText(Output& out, double spt) const {
    pad(out, "keyword", 21);
    // Each heading is right-aligned in 12 characters, the width given to column() below; change
    // them together.
    out << "       calls     total s      mean s       p50 s       p99 s       max s    max line";
    out.endLine();
    for (size_t i = 0; i < kTimedKeywords; ++i) {
      const KeywordStats& k = stats_[i];
      if (k.calls == 0) continue;
      const Seconds sec = seconds(k, spt);
      pad(out, keywordName(static_cast<Keyword>(i)).data(), 21);
      column(out, k.calls, 12);
      for (const double v : {sec.total, sec.mean, sec.p50, sec.p99, sec.max}) column(out, v, 12);
      column(out, k.max_line, 12);
      out.endLine();
    }
    if (!slow_.empty()) {
      out << "slowest commands:";
      out.endLine();
      for (const Slow& s : slow_) {
        out << "  " << keywordName(s.command.keyword) << ' ' << s.command.first << ' '
            << s.command.second << " (line " << s.command.line
            << "): " << static_cast<double>(s.ticks) * spt << " s";
        out.endLine();
      }
    }
    // The heading waits for the first keyword with calls, so a run without timed calls prints
    // none.
    bool any = false;
    for (size_t i = 0; i < kTimedKeywords; ++i) {
      const KeywordStats& k = stats_[i];
      if (k.calls == 0) continue;
      if (!any) {
        out << "time by tenth of the run (" << commands_ << " commands):";
        out.endLine();
        any = true;
      }
      out << "  ";
      pad(out, keywordName(static_cast<Keyword>(i)).data(), 21);
      const std::array<double, kTenths> t = tenths(k);
      // Bars are scaled to the keyword's own largest tenth, so their heights cannot be compared
      // between rows.
      const double top = *std::max_element(t.begin(), t.end());
      static constexpr const char* kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                                "\u2585", "\u2586", "\u2587", "\u2588"};
      for (const double v : t) {
        if (v <= 0 || top <= 0) {
          out << ' ';
        } else {
          // The largest tenth gives 8 and is capped to 7, the full block; a tenth half as large
          // gives 4, the fifth block.
          out << kBlocks[std::min<size_t>(7, static_cast<size_t>(v / top * 8))];
        }
      }
      out << "  last/first ";
      // Both values are in ticks, so the ratio needs no conversion. An empty first tenth would
      // mean dividing by zero.
      if (t[0] > 0) {
        out << t[kTenths - 1] / t[0];
      } else {
        out << "n/a";
      }
      out.endLine();
    }
  }

  // Held by reference, so the options must outlive the profiler.
  const Options& options_;
  // Null until setGuard() is called; begin() and end() use it without a check.
  Guard* guard_;
  CallClock clock_;
  uint64_t start_ = 0;
  uint64_t commands_ = 0;
  uint64_t span_width_ = 1;
  std::array<KeywordStats, kTimedKeywords> stats_ = {};
  std::vector<Slow> slow_;  // the slowest calls, slowest first
};

struct FailureContext {
  Output* out;
  const Profiler* profiler;
  bool json;
};

// Writes the profile first so that the failure report ends the output. A call that failed before
// end() is counted in commands_ but is in no keyword's figures. This may run in a signal handler,
// so nothing called from here should allocate.
void reportFailure(const Failure& failure, void* context) {
  auto& c = *static_cast<FailureContext*>(context);
  c.profiler->write(*c.out);
  writeFailure(*c.out, failure, c.json);
  c.out->flush();
}

}  // namespace

int runProfile(int argc, const char* const* argv, Output& out, size_t block_bytes) {
  Options options;
  // Looked up ahead of parsing, so that an error in an option standing before --json is still
  // reported in the right form.
  options.json = hasFlag(argc, argv, "--json");
  const CommandLine line =
      parseCommandLine(argc, argv, "",
                       {{"json", no_argument, nullptr, kJsonOption},
                        {"top", required_argument, nullptr, kTopOption},
                        {"timeout", required_argument, nullptr, kTimeoutOption}},
                       [&options](int code, const char* value) -> std::string {
                         // Returns what is wrong with the option, or an empty string when it is
                         // accepted.
                         switch (code) {
                           case kJsonOption:
                             options.json = true;
                             return "";
                           case kTopOption:
                             return wholeOption(value, options.top, 0, kMaxTop);
                           case kTimeoutOption:
                             return secondsOption(value, options.timeout);
                           default:
                             return "is not known";
                         }
                       });
  const int settled =
      settleCommandLine(line, kProfile, 1, out, out, options.json, kProfileOk, kProfileTrouble);
  if (settled >= 0) return settled;
  const CaseFiles files(line.operands[0]);
  if (!files.ok()) {
    writeError(out, options.json, ErrorKind::kMissingFile, kMissingFileLine);
    return afterFlush(out, kProfileTrouble, kProfileTrouble);
  }
  TokenReader cases(files.cases.fd(), block_bytes);
  TokenReader answers(files.answers.fd(), block_bytes);
  // Needed before the first command is read, as the profile names commands by their line.
  cases.trackLines();
  OrderMGMT order;
  CheckCounts counts;
  // Large: its histograms and spans are fixed arrays.
  const auto profiler = std::make_unique<Profiler>(options, nullptr);
  FailureContext failure_context{&out, profiler.get(), options.json};
  Guard guard(reportFailure, &failure_context, counts, options.timeout, kProfileComponentFailed);
  // The guard is built with a context that points to the profiler, and the profiler needs the
  // guard, so the second link is made here, before any command runs.
  profiler->setGuard(&guard);

  // This is processor time for the whole run, including parsing and comparing, so it exceeds what
  // the keywords' totals cover.
  const std::clock_t start = std::clock();
  // On false the failure has already been reported through reportFailure(), so only the exit
  // status is left to settle.
  if (!guard.run([&] { runCommands(cases, answers, order, *profiler, counts); })) {
    return afterFlush(out, kProfileComponentFailed, kProfileTrouble);
  }
  const std::clock_t end = std::clock();
  // Tested before anything is printed, so a case that was read only in part does not yield a
  // profile that looks complete.
  if (cases.failed() || answers.failed()) {
    writeError(out, options.json, ErrorKind::kReadError, kReadErrorLine);
    return afterFlush(out, kProfileTrouble, kProfileTrouble);
  }
  const double seconds = static_cast<double>(end - start) / CLOCKS_PER_SEC;
  profiler->write(out);
  if (options.json) {
    out << "{\"summary\":true,";
    profiler->writeSummaryFields(out);
    out << ',';
    writeJsonCounts(out, counts);
    out << ",\"cpu_seconds\":" << seconds << ",\"peak_rss_kib\":" << peakResidentKiB()
        << ",\"time\":";
    out.json(timeLine(seconds)) << ",\"correctness\":";
    out.json(correctnessLine(counts)) << '}';
    out.endLine();
  } else {
    out << timeLine(seconds);
    out.endLine() << correctnessLine(counts);
    out.endLine();
  }
  return afterFlush(out, kProfileOk, kProfileTrouble);
}

}  // namespace ordtest
