/*
 * Runs a test case on the component server with a Profiler observing, then prints what it gathered
 * as a table or as JSON Lines. runProfile parses the options, opens the case and hands the
 * Profiler to runOnServer; the Profiler fills one ProfileData, which the writers read afterwards
 * without changing it. Times stay in nanoseconds until they are written, when each is multiplied
 * by spt, the seconds in one tick (1e-9). When a run fails, the profile so far precedes the report
 * of the outcome and no summary follows.
 */
#include "ordtest/tools/profile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/json.h"
#include "ordtest/core/messages.h"
#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/summary.h"
#include "ordtest/core/timing.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"
#include "ordtest/tools/profiler.h"

namespace ordtest {

namespace {

// Counts the CPU time of this process alone, over its threads. The component runs in the server's
// process, so runProfile adds outcome.cpu_seconds to get the figure for the whole run.
double cpuSecondsOfTool() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return secondsOf(t);
}

constexpr ProgramInfo kProfile = {
    "ordtest-profile", "[--json] [--top N] " ORDTEST_RUN_OPTIONS_SYNOPSIS " TestCase",
    "Carries out a test case as ordtest does and times every call into the\n"
    "component in CPU time (time the process spent descheduled is not counted).\n"
    "Prints, per keyword, the calls, the total seconds, the mean, median, 99th\n"
    "percentile and maximum per call and the line of the slowest; the N slowest\n"
    "commands; how each keyword's time spreads over the ten tenths of the run,\n"
    "with the ratio of the last tenth to the first; then the two lines ordtest\n"
    "prints. The component runs in the component server, which times the calls.\n"
    "\n"
    "  --json             JSON Lines: one object per keyword, then a summary\n"
    "  --top N            list the N slowest commands (default 5, at most "
    "1000)\n" ORDTEST_RUN_OPTIONS_HELP
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when the run completed, 2 for a usage error or a file or\n"
    "output that failed, 3 when the component crashed, threw, exited or ran out\n"
    "of time or memory (the profile so far is printed before the report),\n"
    "128+N when the tool was ended by signal N."};

// The help text gives the bound as a number.
static_assert(kMaxTop == 1000, "--help says at most 1000");

struct Options {
  bool json = false;
  // The help text repeats this default, and the assert above covers just the upper bound, so
  // change the two together. 0 is accepted and lists no slow commands.
  uint64_t top = 5;
  RunOptions run;
};

// ---- Writing the profile ----

constexpr std::string_view kBelowResolution = "<1e-09";

// A keyword's figures in seconds; a percentile below the resolution is -1.
struct Seconds {
  double total, mean, p50, p99, max;
};
// Needs k.calls above 0, since the mean divides by it; the writers skip keywords without calls
// first. For example, 4 calls totalling 2000 ns give a total of 2e-06 s and a mean of 5e-07 s.
Seconds secondsOf(const KeywordStats& k, double spt) {
  // The marker for a missing percentile is scaled too and comes out as -1e-09, so readers must
  // test its sign and not compare it with -1.
  const auto percentile = [&](double q) { return percentileNs(k, q).value_or(-1) * spt; };
  return {static_cast<double>(k.total) * spt,
          static_cast<double>(k.total) / static_cast<double>(k.calls) * spt, percentile(0.5),
          percentile(0.99), static_cast<double>(k.max) * spt};
}

// A percentile in JSON: null when below the resolution.
void percentileField(JsonLine& json, std::string_view key, double seconds) {
  if (seconds < 0) {
    json.null(key);
  } else {
    json.field(key, seconds);
  }
}

// Writes one object per keyword that was called. The index is the keyword's enum value, the same
// one the Profiler uses to file its calls, so stats and names stay matched.
void writeJson(Output& out, const ProfileData& d, double spt) {
  for (size_t i = 0; i < kTimedKeywords; ++i) {
    const KeywordStats& k = d.stats[i];
    if (k.calls == 0) continue;
    const Seconds s = secondsOf(k, spt);
    JsonLine json(out);
    json.field("keyword", keywordName(static_cast<Keyword>(i)))
        .field("calls", k.calls)
        .field("total_seconds", s.total)
        .field("mean_seconds", s.mean);
    percentileField(json, "p50_seconds", s.p50);
    percentileField(json, "p99_seconds", s.p99);
    json.field("max_seconds", s.max).field("max_line", k.max_line).beginArray("by_tenth");
    // Ten numbers are written whatever the length of the run; a tenth in which the keyword took no
    // time is a 0.
    for (const double v : tenthsOf(d, k)) json.item(v * spt);
    json.endArray().end();
  }
}

// Pads on the right. Text of the full width or longer is written whole, with no space after it.
void pad(Output& out, std::string_view s, size_t width) {
  out << s;
  for (size_t i = s.size(); i < width; ++i) out << ' ';
}

// Writes a number in a column of the given width, right-aligned.
template <class Number>
void column(Output& out, Number v, size_t width) {
  // The largest 64-bit count has 20 digits, so to_chars cannot run out of room here.
  char text[32] = {};
  size_t n = 0;
  if constexpr (std::is_floating_point_v<Number>) {
    // Only the percentile marker is negative. The text put in its place is 6 characters long, so a
    // column of 12 gets 6 spaces before it.
    if (v < 0) {  // a percentile below the resolution
      for (size_t i = kBelowResolution.size(); i < width; ++i) out << ' ';
      out << kBelowResolution;
      return;
    }
    n = static_cast<size_t>(formatNumberTo(text, v) - text);
  } else {
    n = static_cast<size_t>(std::to_chars(text, text + sizeof text, v).ptr - text);
  }
  for (size_t i = n; i < width; ++i) out << ' ';
  out << std::string_view(text, n);
}

void writeText(Output& out, const ProfileData& d, double spt) {
  // The heading is laid out by hand to the widths of the rows below: 21 for the keyword, then 12
  // for each figure. Changing a width means changing both.
  pad(out, "keyword", 21);
  out << "       calls     total s      mean s       p50 s       p99 s       max s    max line";
  out.endLine();
  for (size_t i = 0; i < kTimedKeywords; ++i) {
    const KeywordStats& k = d.stats[i];
    if (k.calls == 0) continue;
    const Seconds sec = secondsOf(k, spt);
    pad(out, keywordName(static_cast<Keyword>(i)), 21);
    column(out, k.calls, 12);
    // This order must follow the heading's: total, mean, p50, p99, max.
    for (const double v : {sec.total, sec.mean, sec.p50, sec.p99, sec.max}) column(out, v, 12);
    column(out, k.max_line, 12);
    out.endLine();
  }
  // Nothing is listed with --top 0 or when no call was timed.
  if (d.slow_count > 0) {
    out << "slowest commands:";
    out.endLine();
    for (size_t i = 0; i < d.slow_count; ++i) {
      const Slow& s = d.slow[i];
      out << "  ";
      writeCommandText(out, s.command);
      out << ": " << static_cast<double>(s.ticks) * spt << " s";
      out.endLine();
    }
  }
  bool any = false;
  for (size_t i = 0; i < kTimedKeywords; ++i) {
    const KeywordStats& k = d.stats[i];
    if (k.calls == 0) continue;
    // The heading waits for the first keyword that has calls, so a run without timed calls prints
    // none.
    if (!any) {
      out << "time by tenth of the run (" << d.commands << " commands):";
      out.endLine();
      any = true;
    }
    out << "  ";
    pad(out, keywordName(static_cast<Keyword>(i)), 21);
    const std::array<double, kTenths> t = tenthsOf(d, k);
    // Each keyword's bars are scaled to its own busiest tenth, so their heights show a trend
    // within a row and cannot be compared between rows.
    const double top = *std::max_element(t.begin(), t.end());
    static constexpr const char* kBlocks[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                              "\u2585", "\u2586", "\u2587", "\u2588"};
    for (const double v : t) {
      // A tenth without time is left blank, which sets it apart from a small one, drawn as the
      // lowest block.
      if (v <= 0 || top <= 0) {
        out << ' ';
      } else {
        // Half of top gives 0.5 * 8 = 4, the fifth block. The busiest tenth itself gives 8, one
        // past the end of the array, hence the cap at 7.
        out << kBlocks[std::min<size_t>(7, static_cast<size_t>(v / top * 8))];
      }
    }
    out << "  last/first ";
    // The ratio needs no spt, as both tenths are in nanoseconds: 2000 in the first and 6000 in the
    // last print 3. A keyword not used in the first tenth has no ratio.
    if (t[0] > 0) {
      out << t[kTenths - 1] / t[0];
    } else {
      out << "n/a";
    }
    out.endLine();
  }
}

// Writes the profile: the table (or one JSON object per keyword), the
// slowest commands and the tenths.
void writeProfile(Output& out, const ProfileData& d, double spt, bool json) {
  if (json) {
    writeJson(out, d, spt);
  } else {
    writeText(out, d, spt);
  }
}

// The summary after the profile: the slowest calls (in JSON), the counts,
// the run's CPU time as ordtest gives it (seconds) and its memory.
void writeSummary(Output& out, const ProfileData& data, const Outcome& outcome, double seconds,
                  bool as_json) {
  constexpr double spt = 1e-9;
  if (as_json) {
    // The whole summary is a single JSON line, built up by the calls below until end().
    JsonLine json(out);
    json.field("summary", true).field("commands", data.commands).field("clock", CallClock().name());
    json.field("per_call_time", "cpu").beginArray("slowest");
    for (size_t i = 0; i < data.slow_count; ++i) {
      const Slow& s = data.slow[i];
      json.beginObject()
          .field("keyword", keywordName(s.command.keyword))
          .field("first", s.command.first)
          .field("second", s.command.second)
          .field("line", s.command.line)
          .field("seconds", static_cast<double>(s.ticks) * spt)
          .endObject();
    }
    json.endArray();
    writeJsonCounts(json, outcome.counts);
    // These are the run's CPU seconds, the tool's own work included, so they are not the sum of
    // the per-call times. The time and correctness fields carry the same two lines that the text
    // form prints.
    json.field("cpu_seconds", seconds)
        .field("peak_rss_kib", outcome.peak_rss_kib)
        .field("resolution_seconds", kResolutionNs * 1e-9)
        .field("time", timeLine(seconds))
        .field("correctness", correctnessLine(outcome.counts));
    addComponentOutput(json, outcome.output);
    json.end();
  } else {
    out << timeLine(seconds);
    out.endLine() << correctnessLine(outcome.counts);
    out.endLine();
  }
}

}  // namespace

int runProfile(int argc, const char* const* argv, Output& out, size_t block_bytes) {
  Options options;
  // Looked up ahead of the full parse, so that the form of an error report does not depend on how
  // far the parse got.
  options.json = hasFlag(argc, argv, "--json");
  std::vector<OptionRule> table = {flagOption("json", options.json),
                                   wholeOption("top", options.top, 0, kMaxTop)};
  options.run.addTo(table);
  const CommandLine line = parseCommandLine(argc, argv, table);
  const int begun = beginTool(line, kProfile, options.run, "-profile", 1, out, out, options.json);
  // A negative result means carry on. 0 is an exit status as well, so the test cannot be for
  // non-zero; openCaseRun below follows the same rule.
  if (begun >= 0) return begun;
  CaseRun run;
  const int ended =
      openCaseRun(options.run, "-profile", line.operands[0], block_bytes, out, options.json, run);
  if (ended >= 0) return ended;
  RunSettings& settings = run.settings;
  settings.timed = true;
  TokenReader& cases = *run.cases;
  TokenReader& answers = *run.answers;
  CaseSource source(cases);
  // Kept on the heap for its size: the spans alone take 4 * 1024 * 8 bytes, 32 KiB, before the
  // histograms and the 1000 slow entries.
  const auto data_store = std::make_unique<ProfileData>();
  ProfileData& data = *data_store;
  // With answers given, the Profiler compares each check for the counts in the summary, and its
  // stopped() turns true once reading them fails.
  Profiler profiler(options.top, data, &answers);
  // Taken after the options and files are dealt with, so that setting up is not counted in the
  // run's time.
  const double start = cpuSecondsOfTool();
  const Outcome outcome = runOnServer(settings, source, profiler);
  const ShownAfter shown(out, outcome, options.json);
  constexpr double spt = 1e-9;
  if (!outcome.completed()) {
    // A server that never started timed no calls, so there is no profile to show.
    if (outcome.kind != Outcome::Kind::kNotStarted) writeProfile(out, data, spt, options.json);
    writeOutcome(out, outcome, options.json);
    return afterFlush(out, outcomeStatus(outcome, kProfileComponentFailed), kProfileTrouble);
  }
  // A completed outcome does not prove that the input was read to its end, so both readers are
  // asked before any figures are printed.
  if (cases.failed() || answers.failed()) {
    writeError(out, options.json, ErrorKind::kReadError, kReadErrorLine);
    return afterFlush(out, kProfileTrouble, kProfileTrouble);
  }
  // ordtest's figure: the run's CPU time, the tool's reading and checking
  // and the server's calls together.
  const double seconds = cpuSecondsOfTool() - start + outcome.cpu_seconds;
  writeProfile(out, data, spt, options.json);
  writeSummary(out, data, outcome, seconds, options.json);
  return afterFlush(out, kProfileOk, kProfileTrouble);
}

}  // namespace ordtest
