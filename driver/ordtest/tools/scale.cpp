/*
 * Measures how the CPU cost of each keyword grows as generated cases double in size, then fits and
 * reports a growth class for it. scaleMain parses the options, resolves the servers and calls
 * measureAll, which counts instructions under valgrind where it can and then times the same sizes.
 * Both passes fill one Measured, and the counting must come first because the timing reads its
 * limits and failure state. fitSeries turns that into a Series per keyword, and comparisonsOf sets
 * these beside a second server's classes and the expected ones. The text, JSON and SVG writers
 * only read these results, and the exit status is settled last.
 */
#include "ordtest/tools/scale.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/cases/gen.h"
#include "ordtest/core/cli.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"
#include "ordtest/tools/fit.h"
#include "ordtest/tools/profiler.h"
#include "ordtest/tools/scale_parts.h"

namespace ordtest {
namespace scale_parts {

namespace {

// The run counts told in this text are set in code: 1 or 3 runs in measureAll, 0.1 s and 64 runs
// in measureSizes. A change to one needs the same change to the other.
constexpr ProgramInfo kScale = {
    "ordtest-scale",
    "[--sizes N0,K] [--measure instructions|time] [--repeat R] [--range W] [--mix ...] "
    "[--seed N] [--json] [--svg FILE] [--timeout S] [--wall-timeout S] [--memory-limit MIB] "
    "[--server PATH] [--against SERVER] [--expect KEYWORD=CLASS]... [--env NAME[=VALUE]]",
    "Shows how the cost of each operation grows with what the component holds.\n"
    "Generates cases of K doubling sizes from N0 commands (as ordtest-gen does:\n"
    "a store that grows, searches and deletes over ranges of width W at most, so\n"
    "that what a search returns does not grow with the size), runs each on the\n"
    "component server, and fits the cost per call of every keyword as\n"
    "a + b g(n) against O(1), O(log n), O(n), O(n log n) and O(n^2), with\n"
    "+ c v for a search or delete (v: the values it returned, the orders it\n"
    "took out, which differ from size to size; c: the cost of one). The cost\n"
    "is the instructions a call executes, counted by valgrind in one run at\n"
    "each size (the same on every run and every machine, whatever its load or\n"
    "caches), or, with --measure time or without valgrind, the median of R\n"
    "runs' mean CPU time per call; the CPU time is shown beside the counts.\n"
    "Searches are measured in the second half of the run (the store grown),\n"
    "adds and deletes over the whole run when counted, in its second half\n"
    "when timed. A class counts when b is clearly above 0; the simplest that\n"
    "fits about as well as the best is kept; a poor fit whose slope lies\n"
    "between two classes is called ambiguous. Adds and deletes are measured\n"
    "without searches, each search without the other.\n"
    "\n"
    "  --sizes N0,K   sizes N0, 2 N0, ... (default 4000,5)\n"
    "  --measure M    instructions (the default where valgrind is installed)\n"
    "                 or time\n"
    "  --repeat R     timed runs at each size (default 3, and small sizes\n"
    "                 until they add up to 0.1 s, at most 64 times; 1 when\n"
    "                 counting)\n"
    "  --range W      the widest search or delete range (default 100; a\n"
    "                 smaller one leaves less to return, more to find)\n"
    "  --mix ...      the weights, as ordtest-gen takes them\n"
    "  --seed N       the seed of the cases (default 1)\n"
    "  --json         JSON Lines: one object per keyword, then a summary\n"
    "  --svg FILE     also draw the times and fits, log-log, as an SVG file\n"
    "  --force        replace FILE if it exists\n"
    "  --timeout S    the longest one run may take (CPU time, default 10 s):\n"
    "                 the sizes stop at the first run that passes it\n"
    "  --wall-timeout S  ... or real time (default: 2 S + 1 with --timeout)\n"
    "  --memory-limit M  limit the component's memory to M MiB\n"
    "  --server PATH  the component server (default: the -serve beside this\n"
    "                 program)\n"
    "  --against SERVER  measure a trusted component's server the same way\n"
    "                 and show its class beside each of mine: same, worse\n"
    "                 (even mine's least class is above its greatest) or\n"
    "                 better\n"
    "  --expect KEYWORD=CLASS  the class a keyword must not be worse than\n"
    "                 (O(1), O(log n), O(n), O(n log n) or O(n^2); again for\n"
    "                 each keyword)\n"
    "  --sandbox      refuse to run the server without its sandbox\n"
    "  --no-sandbox   run the server with the tool's own rights\n"
    "  --env NAME[=VALUE]  give the server the tool's variable NAME, or set it\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when every keyword was fitted (and none is worse than\n"
    "expected or than the trusted one's), 1 when a class is worse, 2 for a\n"
    "usage error, a file or output that failed, or fewer than 3 sizes done, 3\n"
    "when the component crashed, threw or exited (reported as ordtest-explain\n"
    "reports it), 4 when the trusted one did, 128+N when ended by signal N\n"
    "(the sizes measured so far are shown first)."};

// "SearchByDate=O(log n)" into options.expected.
std::string parseExpected(const char* text, Options& options) {
  const std::string_view value = text;
  // Without an '=' the position is npos and substr takes the whole text as the name, so a bare
  // keyword still matches in the loop below. That is why the check after it tests for the missing
  // '=' as well as for an unknown name.
  const size_t equals = value.find('=');
  const std::string_view name = value.substr(0, equals);
  Keyword keyword = Keyword::kNone;
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    if (keywordName(static_cast<Keyword>(k)) == name) keyword = static_cast<Keyword>(k);
  }
  if (equals == std::string_view::npos || keyword == Keyword::kNone) {
    return "takes KEYWORD=CLASS (AddOrder, DeleteOrders, SearchByDate or SearchByDateOrdering), "
           "not '" +
           std::string(value) + "'";
  }
  const std::string_view cls = value.substr(equals + 1);
  for (const Growth growth : kGrowths) {
    if (growthName(growth) == cls) {
      // Repeats are not refused here: a second --expect for the same keyword adds another entry,
      // and comparisonsOf lets the last one win.
      options.expected.push_back({keyword, growth});
      return "";
    }
  }
  return "takes a class of O(1), O(log n), O(n), O(n log n) and O(n^2), not '" + std::string(cls) +
         "'";
}

// Reads "N0,K" into options and returns "" or the message to show; options is left as it was when
// the text is refused.
std::string parseSizes(const char* text, Options& options) {
  const std::string value = text;
  const size_t comma = value.find(',');
  uint64_t n0 = 0;
  uint64_t k = 0;
  // The order of these tests matters: k must be known to lie in 1 to 20 before the shift by k - 1,
  // which would be undefined for k = 0. The last test keeps the greatest size, n0 << (k - 1),
  // within 2^30. With k = 5 the limit for n0 is 2^30 >> 4 = 67108864, so 4000,5 passes and gives
  // 4000 up to 64000.
  if (comma == std::string::npos || !parseWhole(value.substr(0, comma).c_str(), n0) ||
      !parseWhole(value.substr(comma + 1).c_str(), k) || n0 < 10 || k < 1 || k > 20 ||
      n0 > ((uint64_t{1} << 30) >> (k - 1))) {
    return "takes N0,K: a first size of at least 10 commands and 1 to 20 doublings, up to "
           "2^30 commands, not '" +
           value + "'";
  }
  options.first_size = n0;
  options.sizes = k;
  return "";
}

// One run of size n, timing set's keywords into runs (each keyword's mean
// seconds per call in the second half of the run) and the values its
// searches returned per call into values; spent gets its CPU time.
RunEnd measureRun(const Options& options, const RunSettings& settings, uint64_t n,
                  const KeywordSet& set, std::array<std::vector<double>, kTimedKeywords>& runs,
                  std::array<std::vector<double>, kTimedKeywords>& values, double& spent,
                  Measured& measured) {
  GenOptions gen = options.gen;
  gen.commands = n;
  const auto data_store = std::make_unique<ProfileData>();
  ProfileData& data = *data_store;
  // The second half of the run: the store between n/2 and n orders' worth
  // of commands, start-up costs left out.
  data.late_from = n / 2;
  // late_from must be set before this point, because its value is also handed to the source below.
  // Both then split the run at the same command: for n = 4000, at 2000.
  Profiler profiler(0, data, nullptr);
  GeneratedSource generated(gen);
  SetSource source(generated, set, data.late_from);
  const Outcome outcome = runOnServer(settings, source, profiler);
  const RunEnd end = runEndOf(outcome, n, measured);
  // A run that did not finish returns before runs, values and spent are touched, so it leaves no
  // partial sample behind.
  if (end != RunEnd::kDone) return end;
  spent += outcome.cpu_seconds;
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    // Keywords outside the set are skipped even if they were called, and a keyword with no late
    // calls is skipped because its mean would divide by zero.
    if (set[k] && data.late_calls[k] > 0) {
      const auto calls = static_cast<double>(data.late_calls[k]);
      // Ticks are taken as nanoseconds: 5000000 ticks over 1000 calls give 5e-6 seconds per call.
      runs[k].push_back(static_cast<double>(data.late_ticks[k]) * 1e-9 / calls);
      // The deletes' values come from the source, the searches' from the profile. Each push here
      // pairs with the one to runs, so both lists stay equally long for a keyword.
      values[k].push_back(k == static_cast<size_t>(Keyword::kDeleteOrders)
                              ? source.lateDeletedPerCall()
                              : static_cast<double>(data.late_values[k]) / calls);
    }
  }
  return RunEnd::kDone;
}

// Profiles every size R times, in rounds over the sizes (so that a machine
// whose load changes as the tool runs changes every size's times alike),
// each round running every set of keywords; then the small sizes more,
// until their runs add up to a tenth of a second, so that their medians
// are as steady as the big ones'. A size that passes --timeout ends the
// sizes there; a failure or a signal ends them all (the sizes measured so
// far are kept then).
void measureSizes(const Options& options, const RunSettings& settings, const std::string& valgrind,
                  Measured& measured, Output* progress) {
  constexpr double kSteadySeconds = 0.1;
  // The limit counts all rounds at a size, the ones asked for with --repeat included. With
  // --repeat 100 a size that completed them gets no extra rounds, however short its runs were.
  constexpr uint64_t kMostRuns = 64;
  const std::vector<KeywordSet> sets = keywordSets(options.gen);
  using Runs = std::array<std::vector<double>, kTimedKeywords>;
  std::vector<Runs> runs(options.sizes);
  std::vector<Runs> values(options.sizes);
  std::vector<double> spent(options.sizes, 0);
  std::vector<uint64_t> rounds(options.sizes, 0);  // complete at each size
  // Sizes from this index on are neither run nor reported. It starts at what the counting got
  // through, and a time-out lowers it further.
  uint64_t usable = std::min(options.sizes, measured.counted_sizes);
  // When the counting already failed or was interrupted, no timed run is started, but the
  // collecting loop at the end still runs.
  bool ended = measured.failed || measured.interrupted != 0;
  // One round at size i; false when the sizes end (or stop at i).
  const auto round = [&](uint64_t i) {
    // Size i is the first size doubled i times, so 4000 at i = 3 is 32000. parseSizes has bounded
    // the shift.
    const uint64_t n = options.first_size << i;
    if (progress != nullptr) {
      *progress << "\rsize " << groupedNumber(n) << ", run " << rounds[i] + 1 << "   ";
      progress->flush();
    }
    for (const KeywordSet& set : sets) {
      const RunEnd end =
          measureRun(options, settings, n, set, runs[i], values[i], spent[i], measured);
      // Cutting usable to i drops this size and the bigger ones, along with any rounds they
      // completed before. A time-out at index 3 in the second round leaves sizes 0 to 2. As ended
      // stays false, those smaller sizes still get their remaining rounds.
      if (end == RunEnd::kTimedOut) {
        measured.stopped_early = true;
        usable = i;
        return false;
      }
      // A failure or a signal stops everything through ended, but leaves usable alone, so that
      // sizes with complete rounds can still be collected below.
      if (end != RunEnd::kDone) {
        measured.stopped_early = end == RunEnd::kInterrupted;
        ended = true;
        return false;
      }
    }
    // Counted only once every set has run. The collecting loop relies on this number to tell
    // complete rounds from one cut short.
    ++rounds[i];
    return true;
  };
  // The result of round is not needed here, since usable and ended carry its news and both loop
  // conditions read them again after each call.
  for (uint64_t r = 0; r < options.repeat && !ended; ++r) {
    for (uint64_t i = 0; i < usable && !ended; ++i) round(i);
  }
  // Extra rounds are run only when times are what is fitted; with counts the times are merely
  // shown. A size whose round takes 0.03 s has spent 0.09 s after 3 rounds, so a fourth brings it
  // to 0.12 s and ends the loop.
  for (uint64_t i = 0; i < usable && !ended && valgrind.empty(); ++i) {
    while (spent[i] < kSteadySeconds && rounds[i] < kMostRuns && round(i)) {
    }
  }
  // The counts are copied and padded to the number of sizes, so that every index below is valid
  // even if nothing was counted or the counting stopped early. A padded entry is empty, or 0 for
  // the values.
  std::vector<Runs> counted = measured.counted_runs;
  counted.resize(options.sizes);
  std::vector<std::array<double, kTimedKeywords>> counted_values = measured.counted_run_values;
  counted_values.resize(options.sizes);
  // A size counted but not timed (the tool interrupted before its timed
  // runs) is a size done all the same: its counts are what is fitted.
  const auto counted_at = [&](uint64_t i) {
    return std::any_of(counted[i].begin(), counted[i].end(),
                       [](const std::vector<double>& v) { return !v.empty(); });
  };
  // Stops at the first size with nothing to show for it, so the sizes kept are an unbroken row of
  // doublings from the first one.
  for (uint64_t i = 0; i < usable && (rounds[i] > 0 || (!valgrind.empty() && counted_at(i))); ++i) {
    // From here every list in measured gets one entry per size and keyword, with 0 or an empty
    // list where there is no sample. Index i must mean the same size in all of them, as fitSeries
    // reads them side by side.
    measured.sizes.push_back(static_cast<double>(options.first_size << i));
    for (size_t k = 0; k < kTimedKeywords; ++k) {
      // Only complete rounds: a round cut short would weigh one set more.
      std::vector<double> kept = runs[i][k];
      // With 2 complete rounds and a third cut short after this keyword's set, 3 samples become 2.
      // The min is needed because a keyword may have fewer samples than rounds, and a plain resize
      // would then pad with zeros and pull the median down.
      if (!kept.empty()) kept.resize(std::min<size_t>(kept.size(), rounds[i]));
      measured.medians[k].push_back(kept.empty() ? 0 : median(kept));
      measured.runs[k].push_back(kept);
      measured.values[k].push_back(values[i][k].empty() ? 0 : median(values[i][k]));
      // Only the first counted run is used, as a 0 here is what tells fitSeries that the keyword
      // was not counted at this size.
      measured.counted[k].push_back(counted[i][k].empty() ? 0 : counted[i][k].front());
      measured.counted_values[k].push_back(counted_values[i][k]);
    }
  }
}

// The series of each keyword that occurred, fitted where there are 3 sizes.
// With counts, the instructions are fitted, one run at each size (they are
// exact); else the times, with the runs' scatter.
std::vector<Series> fitSeries(const Measured& measured, bool counting) {
  std::vector<Series> series;
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    Series s;
    s.keyword = static_cast<Keyword>(k);
    // True for deletes as well as searches: every keyword but AddOrder has values per call that
    // the fit must account for.
    const bool search = k != static_cast<size_t>(Keyword::kAddOrder);
    std::vector<std::vector<double>> runs;
    for (size_t i = 0; i < measured.sizes.size(); ++i) {
      // A 0 marks a size without a sample, and such a size is left out of the series. s.sizes can
      // therefore be shorter than measured.sizes and must not be indexed by i.
      const bool has = counting ? measured.counted[k][i] > 0 : measured.medians[k][i] > 0;
      if (!has) continue;
      s.sizes.push_back(measured.sizes[i]);
      s.seconds.push_back(measured.medians[k][i]);
      if (counting) {
        s.instructions.push_back(measured.counted[k][i]);
        runs.push_back({measured.counted[k][i]});
      } else {
        // The outer index of runs follows s.sizes, one list of samples for each size kept; with
        // counts that list holds a single number.
        runs.push_back(measured.runs[k][i]);
      }
      // The values must come from the same runs as the cost that is fitted, hence the choice
      // between counted and timed ones. For AddOrder the list stays empty.
      if (search) s.values.push_back((counting ? measured.counted_values : measured.values)[k][i]);
    }
    if (s.sizes.empty()) continue;
    // s.fit holds a result only where fitted_class() is true, so every reader must ask that first.
    // A series without a fit is still kept, and its sizes and costs are shown.
    if (s.fitted_class()) s.fit = fitGrowth(s.sizes, runs, s.values);
    series.push_back(std::move(s));
  }
  return series;
}

// Why a runner-up that fits better than the class chosen was not chosen:
// it is more complex, and does not fit clearly better.
// (As the errors are shown: to three decimals.)
bool runnerUpFitsBetter(const GrowthFit& fit) {
  // Rounded to thousandths, 0.0124 and 0.0121 are both 12, so the runner-up is not called better;
  // 0.0113 gives 11 and is. The comparison of the classes themselves relies on Growth being
  // declared from the simplest to the most complex.
  return !fit.ambiguous && std::round(fit.runner_up_rms * 1000) < std::round(fit.rms * 1000) &&
         fit.runner_up > fit.best;
}

// A keyword of mine beside the trusted component's and what was expected.
struct Comparison {
  Keyword keyword = Keyword::kNone;
  bool fitted = false;              // mine has a class
  std::string trusted;              // its class, "" when not measured or not fitted
  std::string_view versus_trusted;  // "same", "worse", "better", or ""
  std::optional<Growth> expected;
  std::string_view versus_expected;  // "same", "worse", "better", or ""
  // Either verdict is enough. An empty one, where nothing could be compared, does not count as
  // worse.
  bool worse() const { return versus_trusted == "worse" || versus_expected == "worse"; }
};

// Makes one row for each series of mine, in the same order. A keyword that only the trusted
// component has gets no row.
std::vector<Comparison> comparisonsOf(const Options& options, const std::vector<Series>& mine,
                                      const std::vector<Series>& trusted) {
  std::vector<Comparison> rows;
  for (const Series& s : mine) {
    Comparison row;
    row.keyword = s.keyword;
    row.fitted = s.fitted_class();
    for (const Series& t : trusted) {
      if (t.keyword != s.keyword || !t.fitted_class()) continue;
      // The trusted class is recorded even when mine has none, so that it can still be shown; only
      // the verdict needs both.
      row.trusted = className(t.fit);
      if (row.fitted) row.versus_trusted = compareSpans(spanOf(s.fit), spanOf(t.fit));
    }
    for (const Expected& e : options.expected) {
      if (e.keyword != s.keyword) continue;
      row.expected = e.growth;
      // The expected class is passed as a span of one class. By the rule given in the help text, a
      // result lying between O(n) and O(n log n) is not worse than an expected O(n), because its
      // least class is not above O(n). A later entry for the same keyword replaces this one.
      if (row.fitted) row.versus_expected = compareSpans(spanOf(s.fit), {e.growth, e.growth});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The pointer returned points into rows, so it is valid only while rows lives and is not changed.
// It is null for a keyword that has no series.
const Comparison* comparisonOf(const std::vector<Comparison>& rows, Keyword keyword) {
  for (const Comparison& row : rows) {
    if (row.keyword == keyword) return &row;
  }
  return nullptr;
}

// The keywords expected that were not measured or not fitted.
std::string unfittedExpectations(const Options& options, const std::vector<Comparison>& rows) {
  std::string names;
  for (const Expected& e : options.expected) {
    const Comparison* row = comparisonOf(rows, e.keyword);
    // A keyword without a row never occurred, and one with an unfitted row had too few sizes; both
    // are named. A keyword expected twice is named twice.
    if (row != nullptr && row->fitted) continue;
    if (!names.empty()) names += ", ";
    names += keywordName(e.keyword);
  }
  return names;
}

// Writes one object for each series and then a summary, which is written even when there are no
// series. The arrays of a keyword's object run parallel to its own "sizes", which may be fewer
// than those of the summary.
void writeJson(Output& out, const Options& options, const std::vector<Series>& series,
               const std::vector<Comparison>& compared, const Measured& measured, bool counting,
               double seconds) {
  const std::vector<double>& sizes = measured.sizes;
  const bool stopped_early = measured.stopped_early;
  const bool fitted = sizes.size() >= 3;
  const std::string_view measure = counting ? "instructions" : "time";
  for (const Series& s : series) {
    JsonLine json(out);
    json.field("keyword", keywordName(s.keyword)).field("measure", measure);
    if (s.fitted_class()) {
      // An ambiguous result has "ambiguous" as its class and its two neighbours as candidates,
      // while "best_fit" still names the single class that the coefficient, intercept and rms
      // belong to.
      json.field("class", s.fit.ambiguous ? std::string_view("ambiguous") : growthName(s.fit.best));
      if (s.fit.ambiguous) {
        json.beginArray("candidates")
            .item(growthName(s.fit.low))
            .item(growthName(s.fit.high))
            .endArray();
      }
      json.field("best_fit", growthName(s.fit.best))
          .field("intercept", s.fit.intercept)
          .field("coefficient", s.fit.coefficient)
          .field("per_value", s.fit.per_value)
          .field("interval", s.fit.interval)
          .field("rms", s.fit.rms)
          .field("runner_up", growthName(s.fit.runner_up))
          .field("runner_up_rms", s.fit.runner_up_rms)
          .field("runner_up_fits_better", runnerUpFitsBetter(s.fit))
          .field("slope", s.fit.slope);
    } else {
      // The key is written with null instead of being left out, so that a reader finds "class" in
      // every keyword's object.
      json.null("class");
    }
    json.beginArray("sizes");
    for (const double n : s.sizes) json.item(static_cast<uint64_t>(n));
    json.endArray().beginArray("per_call_seconds");
    // When counts are fitted, an entry can be 0: the size was counted, but the run was interrupted
    // before it was timed.
    for (const double t : s.seconds) json.item(t);
    json.endArray();
    if (counting) {
      json.beginArray("per_call_instructions");
      for (const double t : s.instructions) json.item(t);
      json.endArray();
    }
    if (!s.values.empty()) {
      json.beginArray("values_per_call");
      for (const double v : s.values) json.item(v);
      json.endArray();
    }
    if (const Comparison* row = comparisonOf(compared, s.keyword); row != nullptr) {
      if (!options.against.empty()) {
        // With --against the trusted class is present or null, while a verdict is left out when
        // there was nothing to compare. Without --against neither key appears.
        if (row->trusted.empty()) {
          json.null("trusted_class");
        } else {
          json.field("trusted_class", row->trusted);
        }
        if (!row->versus_trusted.empty()) json.field("versus_trusted", row->versus_trusted);
      }
      if (row->expected) {
        json.field("expected_class", growthName(*row->expected));
        if (!row->versus_expected.empty()) json.field("versus_expected", row->versus_expected);
      }
    }
    json.end();
  }
  JsonLine json(out);
  json.field("summary", true).field("measure", measure).beginArray("sizes");
  for (const double n : sizes) json.item(static_cast<uint64_t>(n));
  json.endArray()
      .field("repeat", options.repeat)
      .field("stopped_early", stopped_early)
      .field("fitted", fitted)
      .field("seconds", seconds);
  json.end();
}

// A table of what each keyword cost per call at each size: its
// instructions, or its CPU seconds.
void writeSizes(Output& out, const std::vector<double>& sizes, const std::vector<Series>& series,
                bool instructions) {
  out << "        size";
  for (const Series& s : series) {
    std::string name(keywordName(s.keyword));
    // Columns are right-aligned and at least 12 wide, and a longer name widens its own. "AddOrder"
    // has 8 letters and gets 4 spaces after the gap of two; a name of 20 letters gets none.
    out << "  " << std::string(std::max<size_t>(12, name.size()) - name.size(), ' ') << name;
  }
  out.endLine();
  for (const double size : sizes) {
    const std::string n = std::to_string(static_cast<uint64_t>(size));
    // The min keeps the unsigned subtraction from wrapping round to a huge count; a longer text is
    // simply not padded. The tables below use the same pattern.
    out << std::string(12 - std::min<size_t>(12, n.size()), ' ') << n;
    for (const Series& s : series) {
      const std::string name(keywordName(s.keyword));
      // Comparing doubles for equality is sound here, because a series' sizes are copies of the
      // very numbers in sizes. A size the series lacks shows as "-".
      const auto at = std::find(s.sizes.begin(), s.sizes.end(), size);
      std::string v = "-";
      if (at != s.sizes.end()) {
        const auto i = static_cast<size_t>(at - s.sizes.begin());
        if (instructions) {
          // s.instructions is filled only when counting, so this table may be asked for only then,
          // as writeText does.
          v = groupedNumber(static_cast<uint64_t>(std::llround(s.instructions[i])));
        } else if (s.seconds[i] > 0) {
          v = formatNumber(s.seconds[i]);
        }
      }
      // The width is the one worked out for the heading, at least 12, and at most 12 is taken off
      // it, so the count cannot go below zero. A 5-character value under a 20-letter name gets 15
      // spaces.
      out << "  "
          << std::string(std::max<size_t>(12, name.size()) - std::min(v.size(), size_t{12}), ' ')
          << v;
    }
    out.endLine();
  }
}

// The classes beside the trusted component's and what was expected.
void writeComparison(Output& out, const Options& options, const std::vector<Comparison>& rows) {
  const bool against = !options.against.empty();
  const auto cell = [&out](std::string_view text, size_t width) {
    // Taking off at most width - 1 leaves at least one space after the text, so neighbouring cells
    // never run together. In a width of 22, a text of 20 gets 2 spaces and one of 25 gets 1. The
    // width must not be 0.
    out << text << std::string(width - std::min(width - 1, text.size()), ' ');
  };
  if (against) {
    out << "against " << options.against << ':';
    out.endLine();
  }
  cell("keyword", 22);
  if (against) {
    cell("trusted", 31);
    cell("mine is", 9);
  }
  if (!options.expected.empty()) {
    cell("expected", 12);
    out << "mine is";
  }
  out.endLine();
  for (const Comparison& row : rows) {
    // Without --against a row is worth showing only if its keyword was expected to have some
    // class.
    if (!row.expected && !against) continue;
    cell(keywordName(row.keyword), 22);
    if (against) {
      cell(row.trusted.empty() ? "not fitted" : row.trusted, 31);
      cell(row.versus_trusted.empty() ? "-" : row.versus_trusted, 9);
    }
    if (!options.expected.empty()) {
      cell(row.expected ? growthName(*row.expected) : "-", 12);
      out << (row.versus_expected.empty() ? "-" : row.versus_expected);
    }
    out.endLine();
  }
}

void writeText(Output& out, const Options& options, const std::vector<Series>& series,
               const Measured& measured, bool counting, double seconds) {
  const std::vector<double>& sizes = measured.sizes;
  const bool stopped_early = measured.stopped_early;
  const int interrupted = measured.interrupted;
  const bool fitted = sizes.size() >= 3;
  if (counting) {
    out << "instructions per call, counted by valgrind in one run at each size:";
    out.endLine();
    writeSizes(out, sizes, series, true);
  }
  // options.repeat is the number actually used, since measureAll has replaced an unset 0 by then.
  out << "per-call CPU seconds, the median of " << options.repeat
      << (options.repeat == 1 ? " run" : " runs") << " or more at each size"
      << (counting ? " (not fitted):" : ":");
  out.endLine();
  writeSizes(out, sizes, series, false);
  if (fitted) {
    // "fitted" is the class whose coefficient and error follow: the class
    // itself, or the better of the two an ambiguous one lies between.
    out << "keyword               class                          fitted      coefficient   per "
           "value       rms  runner-up        rms   slope";
    out.endLine();
    for (const Series& s : series) {
      // The three-size test above looks at the whole run; one keyword may still have too few sizes
      // of its own.
      if (!s.fitted_class()) continue;
      const std::string name(keywordName(s.keyword));
      const std::string cls = className(s.fit);
      const std::string coefficient = formatNumber(s.fit.coefficient);
      const std::string per_value = s.fit.per_value > 0 ? formatNumber(s.fit.per_value) : "-";
      // Rounded to the same three decimals that runnerUpFitsBetter compares, so that its remark at
      // the end of the row agrees with the numbers printed.
      const std::string rms = formatNumber(std::round(s.fit.rms * 1000) / 1000);
      const std::string runner(growthName(s.fit.runner_up));
      const std::string runner_rms = formatNumber(std::round(s.fit.runner_up_rms * 1000) / 1000);
      const std::string slope = formatNumber(std::round(s.fit.slope * 100) / 100);
      // This string hides the bool of the same name for the rest of the loop body.
      const std::string fitted(growthName(s.fit.best));
      // The class and per-value columns take off one less than their width, so a full-width text
      // there still keeps one space between it and its neighbour.
      out << name << std::string(22 - std::min<size_t>(22, name.size()), ' ') << cls
          << std::string(31 - std::min<size_t>(30, cls.size()), ' ') << fitted
          << std::string(11 - std::min<size_t>(11, fitted.size()), ' ')
          << std::string(12 - std::min<size_t>(12, coefficient.size()), ' ') << coefficient
          << std::string(12 - std::min<size_t>(11, per_value.size()), ' ') << per_value
          << std::string(10 - std::min<size_t>(10, rms.size()), ' ') << rms << "  " << runner
          << std::string(11 - std::min<size_t>(11, runner.size()), ' ')
          << std::string(8 - std::min<size_t>(8, runner_rms.size()), ' ') << runner_rms
          << std::string(8 - std::min<size_t>(8, slope.size()), ' ') << slope;
      if (runnerUpFitsBetter(s.fit)) {
        out << "  (the runner-up fits better, but not clearly: the simpler class is kept)";
      }
      out.endLine();
    }
  } else {
    out << "fewer than 3 sizes done: no fit";
    out.endLine();
  }
  // Interrupted is tested before stopped_early because measureSizes sets stopped_early for a
  // signal too. The tests for no sizes matter because front() and back() are undefined on an empty
  // vector.
  out << "sizes " << static_cast<uint64_t>(sizes.empty() ? 0 : sizes.front()) << " to "
      << static_cast<uint64_t>(sizes.empty() ? 0 : sizes.back()) << " commands ("
      << uint64_t{sizes.size()} << (sizes.size() == 1 ? " size" : " sizes") << ")"
      << (interrupted != 0 ? ", interrupted"
          : stopped_early  ? ", stopped early at --timeout"
                           : "")
      << ", in " << seconds << " s";
  out.endLine();
}

// Writes the drawing to options.svg; false when it cannot.
bool writeSvg(const Options& options, const std::vector<Series>& series, bool counting,
              mode_t mode) {
  // writeWhole answers with an empty string on success, hence the empty() as the result.
  return writeWhole(options.svg, svgOf(series, counting), options.force, mode).empty();
}

// The options of ordtest-scale, into options.
std::vector<OptionRule> scaleOptions(Options& options) {
  // The rules hold references into options, so options must stay in place for as long as the table
  // is used; scaleMain keeps both as locals.
  return {{"sizes", 0, true, [&options](const char* v) { return parseSizes(v, options); }},
          {"measure", 0, true,
           [&options](const char* v) {
             const std::string_view value = v;
             if (value == "instructions") {
               options.measure = Measure::kInstructions;
             } else if (value == "time") {
               options.measure = Measure::kTime;
             } else {
               return "takes instructions or time, not '" + std::string(value) + "'";
             }
             // Written as a std::string and not as "", because both returns of the lambda must
             // have the same type for it to be deduced.
             return std::string();
           }},
          wholeOption("repeat", options.repeat, 1, 100),
          wholeOption("range", options.gen.range, 0, UINT32_MAX),
          {"mix", 0, true, [&options](const char* v) { return parseMix(v, options.gen.mix); }},
          wholeOption("seed", options.gen.seed),
          flagOption("json", options.json),
          textOption("svg", 0, options.svg),
          flagOption("force", options.force),
          secondsOption("timeout", options.timeout),
          secondsOption("wall-timeout", options.wall_timeout),
          wholeOption("memory-limit", options.memory_mib, 1, uint64_t{1} << 24),
          textOption("server", 0, options.server),
          textOption("against", 0, options.against),
          {"expect", 0, true, [&options](const char* v) { return parseExpected(v, options); }}};
}

// Measures every size: counted under valgrind where it can be (said on
// err where it cannot), and timed. "" or why it cannot measure; counting
// says whether the counts are what is fitted.
std::string measureAll(Options& options, const RunSettings& settings, const std::string& program,
                       Output& err, Measured& measured, bool& counting) {
  // Instructions where valgrind is installed; said once where it is not.
  std::string valgrind;
  // --measure time skips the search for valgrind altogether. Without it, an explicit --measure
  // instructions is an error, while the default falls back to timing with a notice.
  if (options.measure != Measure::kTime) {
    valgrind = findValgrind();
    if (valgrind.empty()) {
      if (options.measure == Measure::kInstructions) {
        return "--measure instructions needs valgrind, which is not installed";
      }
      err << program
          << ": valgrind is not installed: the CPU time of the calls is fitted, which a busy "
             "machine and the caches can change (--measure time)";
      err.endLine();
      err.flush();
    }
  }
  // A progress line on a terminal, on standard error.
  Output* progress = ::isatty(STDERR_FILENO) == 1 ? &err : nullptr;
  // Must come before measureSizes, which takes its number of sizes, its early end and the counted
  // runs from what this leaves in measured.
  if (!valgrind.empty()) countSizes(options, settings, valgrind, measured, progress);
  // Here even an explicit --measure instructions falls back to timing, as valgrind is there but
  // the server will not run under it. The blanks written first wipe the progress line, so that the
  // message starts on a clean one.
  if (!measured.uncountable.empty()) {
    if (progress != nullptr) *progress << "\r                                        \r";
    err << program << ": the component server does not run under valgrind (" << measured.uncountable
        << "): the CPU time of the calls is fitted instead (--measure time)";
    err.endLine();
    err.flush();
    // The empty path doubles as the sign that times are fitted, here and in measureSizes. measured
    // is reset with it, or the abandoned counting would still limit or end the timed runs.
    valgrind.clear();
    measured = Measured();
  }
  counting = !valgrind.empty();
  // 0 means not given, which --repeat itself cannot set as it starts at 1. The choice is stored in
  // options so that the writers show the number used.
  if (options.repeat == 0) options.repeat = counting ? 1 : 3;
  // Also called after a counting that failed or was interrupted: it then starts no run, but still
  // gathers the sizes that were counted.
  measureSizes(options, settings, valgrind, measured, progress);
  if (progress != nullptr) {
    *progress << "\r                                        \r";
    progress->flush();
  }
  return "";
}

// A run that failed: its size, then how it failed.
int failedAtSize(Output& out, const Measured& measured, bool json) {
  // In JSON this makes a line of its own ahead of the outcome, so a failure is reported as
  // separate objects and not as one.
  if (json) {
    JsonLine(out).field("size", measured.failed_size).end();
  } else {
    out << "at size " << measured.failed_size << ':';
    out.endLine();
  }
  writeOutcome(out, measured.failure, json);
  return afterFlush(out, outcomeStatus(measured.failure, kScaleComponentFailed), kScaleTrouble);
}

}  // namespace

int scaleMain(int argc, const char* const* argv, Output& out, Output& err) {
  Options options;
  // Looked up before the real parsing, so that a mistake in the command line can itself be
  // reported as JSON.
  options.json = hasFlag(argc, argv, "--json");
  std::vector<OptionRule> table = scaleOptions(options);
  addSandboxOptions(table, options.sandbox, options.env);
  const CommandLine line = parseCommandLine(argc, argv, table);
  RunOptions run_options;
  run_options.server = options.server;
  // A result of 0 or more is an exit status to return at once; a negative one means there is work
  // to do.
  const int begun = beginTool(line, kScale, run_options, "-scale", 0, out, out, options.json);
  if (begun >= 0) return begun;
  const auto fail = [&](const std::string& why) {
    return writeFailure(err, line.program, why, kScaleTrouble);
  };
  mode_t svg_mode = 0;
  if (!options.svg.empty()) {
    // Checked before anything is measured, so that a path that cannot be used is reported at once
    // and not after minutes of runs. svg_mode is filled here and used when the file is written at
    // the end.
    const std::string why = checkOutputPath(options.svg, options.force, -1, svg_mode);
    if (!why.empty()) return fail(why);
  }
  options.gen.junk = 0;
  std::string why;
  RunSettings settings;
  settings.server = findServer(run_options, "-scale", why);
  if (settings.server.empty()) {
    writeError(out, options.json, ErrorKind::kUsage, why);
    return afterFlush(out, kScaleTrouble, kScaleTrouble);
  }
  // valgrind runs the server by its path from inside the sandbox's own
  // working folder: a relative path would name nothing there.
  settings.server = std::filesystem::absolute(settings.server).string();
  std::string trusted_server;
  // The second server is also looked up before any run, so a wrong name does not cost the whole
  // measurement of the first.
  if (!options.against.empty()) {
    trusted_server = findTrustedServer(options.against, why);
    if (trusted_server.empty()) {
      writeError(out, options.json, ErrorKind::kUsage, why);
      return afterFlush(out, kScaleTrouble, kScaleTrouble);
    }
    trusted_server = std::filesystem::absolute(trusted_server).string();
  }
  settings.timed = true;
  settings.limits.cpu_seconds = options.timeout;
  // An explicit --wall-timeout wins; otherwise the limit is derived from the CPU limit, which the
  // help text gives as 2 S + 1, or 21 s for the default 10 s.
  settings.limits.wall_seconds =
      options.wall_timeout > 0 ? options.wall_timeout : Limits::wallFor(options.timeout);
  settings.limits.memory_mib = options.memory_mib;
  settings.sandbox = options.sandbox;
  settings.env = options.env;

  const double start = monotonicSeconds();
  // Kept because measureAll overwrites an unset repeat in options. The trusted server needs the
  // original value to get its own default: mine may be counted with 1 run while its server does
  // not run under valgrind and needs 3.
  const uint64_t repeat = options.repeat;
  Measured measured;
  bool counting = false;
  why = measureAll(options, settings, line.program, err, measured, counting);
  if (!why.empty()) return fail(why);
  // A failure ends the tool here, with only the failing size and its outcome written; results of
  // the smaller sizes are not shown.
  if (measured.failed) return failedAtSize(out, measured, options.json);
  const std::vector<Series> series = fitSeries(measured, counting);
  // The trusted component, measured as mine was.
  Measured trusted;
  std::vector<Series> trusted_series;
  // Skipped after a signal, so that the tool ends soon and shows what it has of mine.
  if (!options.against.empty() && measured.interrupted == 0) {
    RunSettings against = settings;
    against.server = trusted_server;
    Options same = options;
    same.repeat = repeat;
    bool trusted_counting = false;
    why = measureAll(same, against, line.program, err, trusted, trusted_counting);
    if (!why.empty()) return fail(why);
    if (trusted.failed) {
      if (options.json) {
        JsonLine(out).field("trusted", true).field("size", trusted.failed_size).end();
      } else {
        out << "the trusted component, at size " << trusted.failed_size << ':';
        out.endLine();
      }
      writeOutcome(out, trusted.failure, options.json);
      // This returns before any table is written, so a failure of the trusted component also
      // leaves my own results unshown.
      return afterFlush(out, kScaleTrustedFailed, kScaleTrouble);
    }
    // Hands on a signal that came during the second measurement, so that the end of this function
    // reports it. Nothing is lost by the assignment, as the value was 0 to get here.
    measured.interrupted = trusted.interrupted;
    // One side may be fitted from counts and the other from times. That works because only classes
    // are compared, not the costs themselves.
    trusted_series = fitSeries(trusted, trusted_counting);
  }
  const std::vector<Comparison> compared = comparisonsOf(options, series, trusted_series);
  const double seconds = monotonicSeconds() - start;
  // Only my own sizes decide this; a trusted component with too few sizes merely has no class to
  // compare with.
  int status = measured.sizes.size() >= 3 ? kScaleOk : kScaleTrouble;
  if (status == kScaleOk && std::any_of(compared.begin(), compared.end(),
                                        [](const Comparison& c) { return c.worse(); })) {
    status = kScaleWorse;
  }
  if (options.json) {
    writeJson(out, options, series, compared, measured, counting, seconds);
  } else {
    writeText(out, options, series, measured, counting, seconds);
    if (measured.sizes.size() >= 3 && (!options.against.empty() || !options.expected.empty())) {
      writeComparison(out, options, compared);
    }
  }
  // Replaces even a "worse" status, since an expectation that could not be checked counts as
  // trouble. It is not raised after a signal or with fewer than 3 sizes, where missing fits are
  // already explained.
  if (const std::string names = unfittedExpectations(options, compared);
      !names.empty() && measured.interrupted == 0 && status != kScaleTrouble) {
    status = fail("--expect names " + names + ", which was not fitted (its mix is 0?)");
  }
  // Drawn whatever the verdict was, but only if there is a series to draw. A failed write replaces
  // the status so far.
  if (!options.svg.empty() && !series.empty() && !writeSvg(options, series, counting, svg_mode)) {
    status = fail("cannot write " + options.svg);
  }
  // Comes last so that the signal overrides every earlier status: signal 2 ends in 130, by the
  // 128+N of the help text. The results written above stay in the output ahead of this outcome.
  if (measured.interrupted != 0) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kInterrupted;
    outcome.signal = measured.interrupted;
    writeOutcome(out, outcome, options.json);
    status = kStatusSignalled + measured.interrupted;
  }
  return afterFlush(out, status, kScaleTrouble);
}

}  // namespace scale_parts

int runScale(int argc, const char* const* argv, Output& out, Output& err) {
  return scale_parts::scaleMain(argc, argv, out, err);
}

}  // namespace ordtest
