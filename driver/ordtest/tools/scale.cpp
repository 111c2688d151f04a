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
#include <memory>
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

namespace ordtest {

namespace {

constexpr ProgramInfo kScale = {
    "ordtest-scale",
    "[--sizes N0,K] [--measure instructions|time] [--repeat R] [--range W] [--mix ...] "
    "[--seed N] [--json] [--svg FILE] [--timeout S] [--wall-timeout S] [--memory-limit MIB] "
    "[--server PATH] [--env NAME[=VALUE]]",
    "Shows how the cost of each operation grows with what the component holds.\n"
    "Generates cases of K doubling sizes from N0 commands (as ordtest-gen does:\n"
    "a store that grows, searches and deletes over ranges of width W at most, so\n"
    "that what a search returns does not grow with the size), runs each on the\n"
    "component server, and fits the cost per call of every keyword as\n"
    "a + b g(n) against O(1), O(log n), O(n), O(n log n) and O(n^2). The cost\n"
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
    "  --sandbox      refuse to run the server without its sandbox\n"
    "  --no-sandbox   run the server with the tool's own rights\n"
    "  --env NAME[=VALUE]  give the server the tool's variable NAME, or set it\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when every keyword was fitted, 2 for a usage error, a file\n"
    "or output that failed, or fewer than 3 sizes done, 3 when the component\n"
    "crashed, threw or exited (reported as ordtest-explain reports it), 128+N\n"
    "when ended by signal N (the sizes measured so far are shown first)."};

// What a call's cost is measured in.
enum class Measure : uint8_t {
  kAuto,          // instructions where valgrind is installed, else time
  kInstructions,  // the instructions it executes, counted by valgrind
  kTime,          // its CPU time
};

struct Options {
  Measure measure = Measure::kAuto;
  uint64_t first_size = 4000;
  uint64_t sizes = 5;
  uint64_t repeat = 0;  // 0: 3 when the times are fitted, 1 when counts are
  GenOptions gen;
  bool json = false;
  std::string svg;
  bool force = false;
  double timeout = 10;
  double wall_timeout = 0;  // --wall-timeout; 0: as --timeout says
  uint64_t memory_mib = 0;  // --memory-limit
  std::string server;
  SandboxMode sandbox = SandboxMode::kAuto;
  std::vector<std::string> env;  // --env
};

// The commands of a generated case, made as they are read: a thread writes
// the case into a pipe that the reader reads, so that no size is ever held
// whole.
class GeneratedSource final : public CommandSource {
 public:
  explicit GeneratedSource(const GenOptions& options) {
    int fds[2] = {-1, -1};
    if (!makePipe(fds)) return;
    read_fd_ = fds[0];
    reader_ = std::make_unique<TokenReader>(read_fd_);
    source_ = std::make_unique<CaseSource>(*reader_);
    writer_ = std::thread([options, fd = fds[1]] {
      {
        Output text(fd);
        generateCase(options, text, nullptr);
      }
      ::close(fd);
    });
  }
  GeneratedSource(const GeneratedSource&) = delete;
  GeneratedSource& operator=(const GeneratedSource&) = delete;
  ~GeneratedSource() override {
    source_.reset();
    reader_.reset();
    if (read_fd_ >= 0) ::close(read_fd_);  // a writer still writing fails, and ends
    if (writer_.joinable()) writer_.join();
  }
  bool next(Command& command) override { return source_ != nullptr && source_->next(command); }
  bool failed() const override { return source_ == nullptr || source_->failed(); }

 private:
  int read_fd_ = -1;
  std::unique_ptr<TokenReader> reader_;
  std::unique_ptr<CaseSource> source_;
  std::thread writer_;
};

std::string parseSizes(const char* text, Options& options) {
  const std::string value = text;
  const size_t comma = value.find(',');
  uint64_t n0 = 0;
  uint64_t k = 0;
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

struct Series {
  Keyword keyword;
  std::vector<double> sizes;
  std::vector<double> seconds;       // CPU time per call, at each size (0: not timed)
  std::vector<double> instructions;  // instructions per call, when counted
  const std::vector<double>& fitted() const {
    return instructions.empty() ? seconds : instructions;
  }
  GrowthFit fit;
};

std::string className(const GrowthFit& fit) {
  if (fit.ambiguous) {
    return "ambiguous (" + std::string(growthName(fit.low)) + " or " +
           std::string(growthName(fit.high)) + ")";
  }
  return std::string(growthName(fit.best));
}

// ---- The drawing ----

constexpr const char* kColours[] = {"#1b6ac9", "#d1495b", "#2e933c", "#8f5bd7"};

// The frame of the drawing: its size, the plot's margins, and the log-log
// scales of the sizes (x) and of what was fitted (y, whole decades).
struct Plot {
  static constexpr double kFontSize = 12;
  static constexpr double kCharWidth = 0.6 * kFontSize;
  static constexpr double kPlotWidth = 470;
  static constexpr double kH = 460;
  static constexpr double kLeft = 80;
  static constexpr double kTop = 30;
  static constexpr double kBottom = 60;
  double right = 0;  // the legend's room
  double width = 0;
  double xmin = 1e300;
  double xmax = 0;
  double ymin = 1e300;
  double ymax = 0;

  // The legend is as wide as its longest text, at 0.6 em a character.
  Plot(const std::vector<Series>& series, size_t longest) {
    right = 50 + static_cast<double>(longest) * kCharWidth + 20;
    width = kLeft + kPlotWidth + right;
    for (const Series& s : series) {
      for (size_t i = 0; i < s.sizes.size(); ++i) {
        xmin = std::min(xmin, s.sizes[i]);
        xmax = std::max(xmax, s.sizes[i]);
        ymin = std::min(ymin, s.fitted()[i]);
        ymax = std::max(ymax, s.fitted()[i]);
      }
    }
    if (xmax <= xmin) xmax = xmin * 2;
    ymin = std::pow(10, std::floor(std::log10(ymin)));
    ymax = std::pow(10, std::ceil(std::log10(ymax)));
    if (ymax <= ymin) ymax = ymin * 10;
  }
  double x(double n) const {
    return kLeft + (std::log(n) - std::log(xmin)) / (std::log(xmax) - std::log(xmin)) *
                       (width - kLeft - right);
  }
  double y(double t) const {
    t = std::clamp(t, ymin, ymax);
    return kH - kBottom -
           (std::log(t) - std::log(ymin)) / (std::log(ymax) - std::log(ymin)) *
               (kH - kTop - kBottom);
  }
};

// The axes: the sizes on x, the decades on y, and their titles.
void writeAxes(std::ostringstream& svg, const Plot& p, const std::vector<Series>& series,
               bool counted) {
  const double bottom = Plot::kH - Plot::kBottom;
  svg << "<g stroke=\"#999\" stroke-width=\"1\">\n";
  svg << "<line x1=\"" << Plot::kLeft << "\" y1=\"" << bottom << "\" x2=\"" << p.width - p.right
      << "\" y2=\"" << bottom << "\"/>\n<line x1=\"" << Plot::kLeft << "\" y1=\"" << Plot::kTop
      << "\" x2=\"" << Plot::kLeft << "\" y2=\"" << bottom << "\"/>\n</g>\n";
  if (!series.empty()) {
    for (const double n : series.front().sizes) {
      svg << "<text x=\"" << p.x(n) << "\" y=\"" << bottom + 18 << "\" text-anchor=\"middle\">" << n
          << "</text>\n";
    }
  }
  for (double t = p.ymin; t <= p.ymax * 1.0001; t *= 10) {
    svg << "<line x1=\"" << Plot::kLeft - 4 << "\" y1=\"" << p.y(t) << "\" x2=\""
        << p.width - p.right << "\" y2=\"" << p.y(t) << "\" stroke=\"#eee\"/>\n<text x=\""
        << Plot::kLeft - 8 << "\" y=\"" << p.y(t) + 4 << "\" text-anchor=\"end\">" << t
        << (counted ? "" : " s") << "</text>\n";
  }
  const double middle = (Plot::kTop + bottom) / 2;
  svg << "<text x=\"" << (Plot::kLeft + p.width - p.right) / 2 << "\" y=\"" << Plot::kH - 15
      << "\" text-anchor=\"middle\">commands in the case (n)</text>\n"
      << "<text x=\"16\" y=\"" << middle << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 "
      << middle << ")\">" << (counted ? "instructions per call" : "CPU seconds per call")
      << "</text>\n";
}

// One keyword's series: its points joined, the fitted curve dashed, and its
// line of the legend (the k-th).
void writeSeries(std::ostringstream& svg, const Plot& p, const Series& s, size_t k,
                 const std::string& legend) {
  const char* colour = kColours[k % std::size(kColours)];
  svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
  for (size_t i = 0; i < s.sizes.size(); ++i)
    svg << p.x(s.sizes[i]) << ',' << p.y(s.fitted()[i]) << ' ';
  svg << "\"/>\n";
  for (size_t i = 0; i < s.sizes.size(); ++i) {
    svg << "<circle cx=\"" << p.x(s.sizes[i]) << "\" cy=\"" << p.y(s.fitted()[i])
        << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
  }
  if (s.sizes.size() >= 3) {
    svg << "<polyline fill=\"none\" stroke=\"" << colour
        << "\" stroke-width=\"1\" stroke-dasharray=\"5,4\" points=\"";
    const double a = std::log(s.sizes.front());
    const double b = std::log(s.sizes.back());
    for (int i = 0; i <= 24; ++i) {
      const double n = std::exp(a + (b - a) * i / 24);
      svg << p.x(n) << ',' << p.y(s.fit.intercept + s.fit.coefficient * growthOf(s.fit.best, n))
          << ' ';
    }
    svg << "\"/>\n";
  }
  const double ly = Plot::kTop + 10 + 22 * static_cast<double>(k);
  const double lx = p.width - p.right;
  svg << "<line x1=\"" << lx + 20 << "\" y1=\"" << ly << "\" x2=\"" << lx + 44 << "\" y2=\"" << ly
      << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n<text x=\"" << lx + 50 << "\" y=\""
      << ly + 4 << "\">" << legend << "</text>\n";
}

std::string svgOf(const std::vector<Series>& series, bool counted) {
  std::vector<std::string> legend;
  size_t longest = std::string_view("dashed: the fitted curve").size();
  for (const Series& s : series) {
    legend.push_back(std::string(keywordName(s.keyword)) + ": " +
                     (s.sizes.size() >= 3 ? className(s.fit) : "no fit"));
    longest = std::max(longest, legend.back().size());
  }
  const Plot plot(series, longest);
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << plot.width << "\" height=\""
      << Plot::kH << "\" viewBox=\"0 0 " << plot.width << ' ' << Plot::kH
      << "\" font-family=\"sans-serif\" font-size=\"" << Plot::kFontSize
      << "\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  writeAxes(svg, plot, series, counted);
  for (size_t k = 0; k < series.size(); ++k) writeSeries(svg, plot, series[k], k, legend[k]);
  svg << "<text x=\"" << plot.width - plot.right + 20 << "\" y=\""
      << Plot::kTop + 10 + 22 * static_cast<double>(series.size())
      << "\" fill=\"#666\">dashed: the fitted curve</text>\n</svg>\n";
  return svg.str();
}

// What the sizes measured.
struct Measured {
  std::vector<double> sizes;
  // per keyword, per size, the median of the runs' mean seconds per call
  std::array<std::vector<double>, kTimedKeywords> medians;
  // per keyword, per size, each run's
  std::array<std::vector<std::vector<double>>, kTimedKeywords> runs;
  // per keyword, per size, the instructions per call, when counted (0: none)
  std::array<std::vector<double>, kTimedKeywords> counted;
  bool stopped_early = false;  // a run passed --timeout
  int interrupted = 0;         // the signal that ended the tool
  bool failed = false;         // the component failed at size failed_size
  uint64_t failed_size = 0;
  Outcome failure;
  std::string uncountable;  // why the server does not run under valgrind, if it does not
  // per size, per keyword, the counted instructions per call (one value)
  std::vector<std::array<std::vector<double>, kTimedKeywords>> counted_runs;
  uint64_t counted_sizes = UINT64_MAX;  // the sizes below the first counted run past its limit
};

// The keywords one set of runs times: the adds and deletes, or one kind of
// search. The adds and deletes build the same store in every set; a search
// of the other kind is left out, so that what it does to the caches is not
// charged to the keyword timed.
using KeywordSet = std::array<bool, kTimedKeywords>;

std::vector<KeywordSet> keywordSets(const GenOptions& gen) {
  std::vector<KeywordSet> sets;
  if (gen.mix[0] + gen.mix[1] > 0) sets.push_back({true, true, false, false});
  if (gen.mix[2] > 0) sets.push_back({false, false, true, false});
  if (gen.mix[3] > 0) sets.push_back({false, false, false, true});
  return sets;
}

// A generated case with the searches a set does not time left out (and the
// checks, which call nothing), and the searches it times too up to command
// from, where the timing starts: before it, the adds and deletes only build
// the store, which no search changes.
// With a stride, only every stride-th of those searches is kept (a counted
// run needs a sample, not all of them).
class SetSource final : public CommandSource {
 public:
  // With checks, each search kept is followed by a check of its result.
  SetSource(CommandSource& source, const KeywordSet& set, uint64_t from, uint64_t stride = 1,
            bool checks = false)
      : source_(source), set_(set), from_(from), stride_(stride), checks_(checks) {}
  bool next(Command& command) override {
    if (check_pending_) {
      check_pending_ = false;
      command = check_;
      return true;
    }
    while (source_.next(command)) {
      const auto k = static_cast<size_t>(command.keyword);
      if (k < 2) return true;
      if (k < kTimedKeywords && set_[k] && command.number > from_ && seen_++ % stride_ == 0) {
        if (checks_) {
          check_ = command;
          check_.keyword = Keyword::kCheckCorrectness;
          check_pending_ = true;
        }
        return true;
      }
    }
    return false;
  }
  bool failed() const override { return source_.failed(); }

 private:
  CommandSource& source_;
  KeywordSet set_;
  uint64_t from_;
  uint64_t stride_;
  bool checks_;
  uint64_t seen_ = 0;
  bool check_pending_ = false;
  Command check_;
};

// How one run ended, for the sizes.
enum class RunEnd : uint8_t {
  kDone,
  kTimedOut,
  kFailed,
  kInterrupted,
  kUncountable,  // the server did not start under valgrind
};

// How a run of size n ended, for the sizes; a failure or a signal is noted
// in measured.
RunEnd runEndOf(const Outcome& outcome, uint64_t n, Measured& measured) {
  if (outcome.kind == Outcome::Kind::kCpuTimeout || outcome.kind == Outcome::Kind::kWallTimeout) {
    return RunEnd::kTimedOut;
  }
  if (outcome.kind == Outcome::Kind::kInterrupted) {
    measured.interrupted = outcome.signal;
    return RunEnd::kInterrupted;
  }
  if (!outcome.completed()) {
    measured.failed = true;
    measured.failed_size = n;
    measured.failure = outcome;
    return RunEnd::kFailed;
  }
  return RunEnd::kDone;
}

// One run of size n, timing set's keywords into runs (each keyword's mean
// seconds per call in the second half of the run); spent gets its CPU time.
RunEnd measureRun(const Options& options, const RunSettings& settings, uint64_t n,
                  const KeywordSet& set, std::array<std::vector<double>, kTimedKeywords>& runs,
                  double& spent, Measured& measured) {
  GenOptions gen = options.gen;
  gen.commands = n;
  const auto data_store = std::make_unique<ProfileData>();
  ProfileData& data = *data_store;
  // The second half of the run: the store between n/2 and n orders' worth
  // of commands, start-up costs left out.
  data.late_from = n / 2;
  Profiler profiler(0, data, nullptr);
  GeneratedSource generated(gen);
  SetSource source(generated, set, data.late_from);
  const Outcome outcome = runOnServer(settings, source, profiler);
  const RunEnd end = runEndOf(outcome, n, measured);
  if (end != RunEnd::kDone) return end;
  spent += outcome.cpu_seconds;
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    if (set[k] && data.late_calls[k] > 0) {
      runs[k].push_back(static_cast<double>(data.late_ticks[k]) * 1e-9 /
                        static_cast<double>(data.late_calls[k]));
    }
  }
  return RunEnd::kDone;
}

// ---- Counting instructions ----

// The descriptor the server's valgrind writes its counts to: one drawn at
// random for the tool's run, among those a server may hold (a component
// cannot know it by its number).
int countsFd() {
  static const int fd = [] {
    std::random_device random;
    return 10 + static_cast<int>(random() % 200);
  }();
  return fd;
}
// A counted run is this much slower than a timed one, at most: its CPU
// limit is --timeout times this.
constexpr double kCountedSlowdown = 100;
// The searches a counted run makes, about: a sample of the second half's.
constexpr double kCountedSearches = 500;

// The valgrind to count with: the one found as ordtest was configured, else
// the first on PATH; "" when there is none.
std::string findValgrind() {
#ifdef ORDTEST_VALGRIND
  if (::access(ORDTEST_VALGRIND, X_OK) == 0) return ORDTEST_VALGRIND;
#endif
  std::string unused;
  return findProgram("valgrind", "valgrind", unused);
}

// valgrind's command line: callgrind, collecting only inside the server's
// counted functions (server.h), its counts written to countsFd().
std::vector<std::string> countingRunner(const std::string& valgrind) {
  return {valgrind,
          "--tool=callgrind",
          "-q",
          "--vgdb=no",
          "--collect-atstart=no",
          "--toggle-collect=*ordtest::counted::*",
          "--compress-strings=no",
          "--compress-pos=no",
          "--dump-line=no",
          "--callgrind-out-file=/proc/self/fd/" + std::to_string(countsFd())};
}

struct CallCounts {
  std::array<uint64_t, kTimedKeywords> calls{};
  std::array<uint64_t, kTimedKeywords> instructions{};
};

// The calls of each keyword's counted function and the instructions they
// executed, callees included, from callgrind's output: every caller's
// lines "cfn=<name>", "calls=<count> <target>", "<position> <cost>".
CallCounts parseCallgrind(std::string_view text) {
  CallCounts counts;
  int callee = -1;  // the keyword of the latest cfn=, or -1
  bool cost_next = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    if (cost_next) {
      cost_next = false;
      const size_t space = line.rfind(' ');
      if (callee >= 0 && space != std::string_view::npos) {
        counts.instructions[static_cast<size_t>(callee)] +=
            std::strtoull(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
      }
    } else if (line.rfind("cfn=", 0) == 0) {
      callee = -1;
      for (size_t k = 0; k < kTimedKeywords; ++k) {
        const std::string name =
            "ordtest::counted::" + std::string(keywordName(static_cast<Keyword>(k))) + "<";
        if (line.find(name) != std::string_view::npos) callee = static_cast<int>(k);
      }
    } else if (line.rfind("calls=", 0) == 0) {
      cost_next = true;
      if (callee >= 0) {
        counts.calls[static_cast<size_t>(callee)] +=
            std::strtoull(std::string(line.substr(6)).c_str(), nullptr, 10);
      }
    } else if (line.rfind("fn=", 0) == 0) {
      callee = -1;
    }
  }
  return counts;
}

// An observer of a counted run: its checks are not the point.
class Uncheck final : public RunObserver {
 public:
  bool check(const Command&, const Command&, const std::vector<uint32_t>&) override { return true; }
};

// What each search of a run returned (its size, a digest, its first
// values), to hold a counted run against an uncounted one of the same
// commands.
class ResultRecorder final : public RunObserver {
 public:
  struct Seen {
    Command search;
    size_t size = 0;
    uint64_t digest = 0;
    std::vector<uint32_t> head;  // the first kShown values
  };
  static constexpr size_t kShown = 16;

  bool check(const Command&, const Command& search, const std::vector<uint32_t>& result) override {
    Seen seen{search, result.size(), 14695981039346656037ULL, {}};
    for (const uint32_t v : result) seen.digest = (seen.digest ^ v) * 1099511628211ULL;
    seen.head.assign(result.begin(),
                     result.begin() + static_cast<long>(std::min(kShown, result.size())));
    seen_.push_back(std::move(seen));
    return true;
  }
  const std::vector<Seen>& seen() const { return seen_; }

 private:
  std::vector<Seen> seen_;
};

std::string resultText(const ResultRecorder::Seen& seen) {
  std::string text = groupedNumber(seen.size) + (seen.size == 1 ? " value [" : " values [");
  for (size_t i = 0; i < seen.head.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(seen.head[i]);
  }
  return text + (seen.size > seen.head.size() ? " ...]" : "]");
}

// Where the counted run's results and the uncounted one's differ first, as
// a failure of the component in that search; false where they do not.
bool firstDifference(const ResultRecorder& counted, const ResultRecorder& uncounted,
                     Outcome& failure) {
  const auto& a = counted.seen();
  const auto& b = uncounted.seen();
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size() && i < b.size() && a[i].size == b[i].size && a[i].digest == b[i].digest) {
      continue;
    }
    failure = Outcome();
    failure.kind = Outcome::Kind::kProtocol;
    failure.stage = Stage::kCall;
    failure.command = (i < a.size() ? a[i] : b[i]).search;
    failure.error =
        "counted by valgrind, it returns other results than uncounted on the same commands: "
        "counted " +
        (i < a.size() ? resultText(a[i]) : std::string("nothing")) + ", uncounted " +
        (i < b.size() ? resultText(b[i]) : std::string("nothing"));
    return true;
  }
  return false;
}

// The stride of the counted searches that leaves about kCountedSearches
// of those gen is expected to draw in the second half of its commands.
uint64_t countedStride(const GenOptions& gen, const KeywordSet& set) {
  double weights = 0;
  double searched = 0;
  for (size_t k = 0; k < gen.mix.size(); ++k) {
    weights += static_cast<double>(gen.mix[k]);
    if (k >= 2 && k < kTimedKeywords && set[k]) searched += static_cast<double>(gen.mix[k]);
  }
  const double expected =
      weights > 0 ? static_cast<double>(gen.commands) / 2 * searched / weights : 0;
  return static_cast<uint64_t>(std::max(1.0, expected / kCountedSearches));
}

// What the file fd holds, read from its start.
std::string readWhole(int fd) {
  std::string text;
  char block[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, block, sizeof block, at);
    if (got <= 0) return text;
    text.append(block, static_cast<size_t>(got));
    at += got;
  }
}

// One run of size n under valgrind, counting set's keywords into counted
// (each keyword's instructions per call: searches in the second half of
// the run, adds and deletes over all of it).
RunEnd countRun(const Options& options, const RunSettings& timed, const std::string& valgrind,
                uint64_t n, const KeywordSet& set,
                std::array<std::vector<double>, kTimedKeywords>& counted, Measured& measured) {
  const auto fail = [&](const std::string& why) {
    measured.failed = true;
    measured.failed_size = n;
    measured.failure = Outcome();
    measured.failure.error = why;
    return RunEnd::kFailed;
  };
  const int fd = ::memfd_create("ordtest-counts", MFD_CLOEXEC);
  if (fd < 0)
    return fail(std::string("cannot make a file for valgrind's counts: ") + std::strerror(errno));
  RunSettings settings = timed;
  settings.timed = false;
  settings.one_process = true;  // valgrind counts its own process alone
  settings.limits.cpu_seconds = options.timeout * kCountedSlowdown;
  settings.limits.wall_seconds = Limits::wallFor(settings.limits.cpu_seconds);
  settings.runner = countingRunner(valgrind);
  settings.descriptors = {{fd, countsFd()}};
  GenOptions gen = options.gen;
  gen.commands = n;
  ResultRecorder observer;
  GeneratedSource generated(gen);
  const uint64_t stride = countedStride(gen, set);
  SetSource source(generated, set, n / 2, stride, true);
  const Outcome outcome = runOnServer(settings, source, observer);
  const std::string text = readWhole(fd);
  ::close(fd);
  // A server that failed as it started under valgrind is timed instead.
  using Kind = Outcome::Kind;
  if (outcome.stage == Stage::kStarting && options.measure == Measure::kAuto &&
      (outcome.kind == Kind::kSignalled || outcome.kind == Kind::kExited ||
       outcome.kind == Kind::kProtocol || outcome.kind == Kind::kNotStarted)) {
    measured.uncountable = failureText(outcome);
    return RunEnd::kUncountable;
  }
  const RunEnd end = runEndOf(outcome, n, measured);
  if (end != RunEnd::kDone) return end;
  const CallCounts counts = parseCallgrind(text);
  uint64_t calls = 0;
  for (size_t k = 0; k < kTimedKeywords; ++k) calls += set[k] ? counts.calls[k] : 0;
  if (calls == 0) {
    // A server that does not call the component through ordtest's counted
    // functions (one written in another language, say).
    return fail("valgrind counted no call of the component (" + std::to_string(text.size()) +
                " bytes of counts): the server does not call it as ordtest-serve does; "
                "--measure time measures its CPU time instead");
  }
  // The same commands again, uncounted: a component that does otherwise
  // when valgrind counts it has failed.
  RunSettings uncounted = timed;
  uncounted.timed = false;
  ResultRecorder plain;
  GeneratedSource again(gen);
  SetSource same(again, set, n / 2, stride, true);
  const RunEnd plain_end = runEndOf(runOnServer(uncounted, same, plain), n, measured);
  if (plain_end != RunEnd::kDone) return plain_end;
  if (firstDifference(observer, plain, measured.failure)) {
    measured.failed = true;
    measured.failed_size = n;
    return RunEnd::kFailed;
  }
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    if (set[k] && counts.calls[k] > 0) {
      counted[k].push_back(static_cast<double>(counts.instructions[k]) /
                           static_cast<double>(counts.calls[k]));
    }
  }
  return RunEnd::kDone;
}

// One counted run at each size, of every keyword at once (what one does to
// the caches does not change what another counts), before the timed runs:
// a server that does not start under valgrind is then timed alone, as
// many times as without valgrind. A run past its limit ends the sizes
// there; a failure or a signal ends them all.
void countSizes(const Options& options, const RunSettings& settings, const std::string& valgrind,
                Measured& measured, Output* progress) {
  KeywordSet all{};
  for (const KeywordSet& set : keywordSets(options.gen)) {
    for (size_t k = 0; k < kTimedKeywords; ++k) all[k] = all[k] || set[k];
  }
  measured.counted_runs.resize(options.sizes);
  for (uint64_t i = 0; i < options.sizes; ++i) {
    const uint64_t n = options.first_size << i;
    if (progress != nullptr) {
      *progress << "\rsize " << groupedNumber(n) << ", counting   ";
      progress->flush();
    }
    const RunEnd end =
        countRun(options, settings, valgrind, n, all, measured.counted_runs[i], measured);
    if (end == RunEnd::kDone) continue;
    if (end == RunEnd::kTimedOut) {
      measured.stopped_early = true;
      measured.counted_sizes = i;
    } else {
      measured.stopped_early = end == RunEnd::kInterrupted;
    }
    return;
  }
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
  constexpr uint64_t kMostRuns = 64;
  const std::vector<KeywordSet> sets = keywordSets(options.gen);
  using Runs = std::array<std::vector<double>, kTimedKeywords>;
  std::vector<Runs> runs(options.sizes);
  std::vector<double> spent(options.sizes, 0);
  std::vector<uint64_t> rounds(options.sizes, 0);  // complete at each size
  uint64_t usable = std::min(options.sizes, measured.counted_sizes);
  bool ended = measured.failed || measured.interrupted != 0;
  // One round at size i; false when the sizes end (or stop at i).
  const auto round = [&](uint64_t i) {
    const uint64_t n = options.first_size << i;
    if (progress != nullptr) {
      *progress << "\rsize " << groupedNumber(n) << ", run " << rounds[i] + 1 << "   ";
      progress->flush();
    }
    for (const KeywordSet& set : sets) {
      const RunEnd end = measureRun(options, settings, n, set, runs[i], spent[i], measured);
      if (end == RunEnd::kTimedOut) {
        measured.stopped_early = true;
        usable = i;
        return false;
      }
      if (end != RunEnd::kDone) {
        measured.stopped_early = end == RunEnd::kInterrupted;
        ended = true;
        return false;
      }
    }
    ++rounds[i];
    return true;
  };
  for (uint64_t r = 0; r < options.repeat && !ended; ++r) {
    for (uint64_t i = 0; i < usable && !ended; ++i) round(i);
  }
  for (uint64_t i = 0; i < usable && !ended && valgrind.empty(); ++i) {
    while (spent[i] < kSteadySeconds && rounds[i] < kMostRuns && round(i)) {
    }
  }
  std::vector<Runs> counted = measured.counted_runs;
  counted.resize(options.sizes);
  for (uint64_t i = 0; i < usable && rounds[i] > 0; ++i) {
    measured.sizes.push_back(static_cast<double>(options.first_size << i));
    for (size_t k = 0; k < kTimedKeywords; ++k) {
      // Only complete rounds: a round cut short would weigh one set more.
      std::vector<double> kept = runs[i][k];
      if (!kept.empty()) kept.resize(std::min<size_t>(kept.size(), rounds[i]));
      measured.medians[k].push_back(kept.empty() ? 0 : median(kept));
      measured.runs[k].push_back(kept);
      measured.counted[k].push_back(counted[i][k].empty() ? 0 : counted[i][k].front());
    }
  }
}

// The series of each keyword that occurred, fitted where there are 3 sizes.
// With counts, the instructions are fitted, one run at each size (they are
// exact); else the times, with the runs' scatter.
std::vector<Series> fitSeries(const Measured& measured, bool counting) {
  std::vector<Series> series;
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    Series s{static_cast<Keyword>(k), {}, {}, {}, {}};
    std::vector<std::vector<double>> runs;
    for (size_t i = 0; i < measured.sizes.size(); ++i) {
      const bool has = counting ? measured.counted[k][i] > 0 : measured.medians[k][i] > 0;
      if (!has) continue;
      s.sizes.push_back(measured.sizes[i]);
      s.seconds.push_back(measured.medians[k][i]);
      if (counting) {
        s.instructions.push_back(measured.counted[k][i]);
        runs.push_back({measured.counted[k][i]});
      } else {
        runs.push_back(measured.runs[k][i]);
      }
    }
    if (s.sizes.empty()) continue;
    if (s.sizes.size() >= 3) s.fit = fitGrowth(s.sizes, runs);
    series.push_back(std::move(s));
  }
  return series;
}

// Why a runner-up that fits better than the class chosen was not chosen:
// it is more complex, and does not fit clearly better.
// (As the errors are shown: to three decimals.)
bool runnerUpFitsBetter(const GrowthFit& fit) {
  return !fit.ambiguous && std::round(fit.runner_up_rms * 1000) < std::round(fit.rms * 1000) &&
         fit.runner_up > fit.best;
}

void writeJson(Output& out, const Options& options, const std::vector<Series>& series,
               const Measured& measured, bool counting, double seconds) {
  const std::vector<double>& sizes = measured.sizes;
  const bool stopped_early = measured.stopped_early;
  const bool fitted = sizes.size() >= 3;
  const std::string_view measure = counting ? "instructions" : "time";
  for (const Series& s : series) {
    JsonLine json(out);
    json.field("keyword", keywordName(s.keyword)).field("measure", measure);
    if (s.sizes.size() >= 3) {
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
          .field("interval", s.fit.interval)
          .field("rms", s.fit.rms)
          .field("runner_up", growthName(s.fit.runner_up))
          .field("runner_up_rms", s.fit.runner_up_rms)
          .field("runner_up_fits_better", runnerUpFitsBetter(s.fit))
          .field("slope", s.fit.slope);
    } else {
      json.null("class");
    }
    json.beginArray("sizes");
    for (const double n : s.sizes) json.item(static_cast<uint64_t>(n));
    json.endArray().beginArray("per_call_seconds");
    for (const double t : s.seconds) json.item(t);
    json.endArray();
    if (counting) {
      json.beginArray("per_call_instructions");
      for (const double t : s.instructions) json.item(t);
      json.endArray();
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
    out << "  " << std::string(std::max<size_t>(12, name.size()) - name.size(), ' ') << name;
  }
  out.endLine();
  for (const double size : sizes) {
    const std::string n = std::to_string(static_cast<uint64_t>(size));
    out << std::string(12 - std::min<size_t>(12, n.size()), ' ') << n;
    for (const Series& s : series) {
      const std::string name(keywordName(s.keyword));
      const auto at = std::find(s.sizes.begin(), s.sizes.end(), size);
      std::string v = "-";
      if (at != s.sizes.end()) {
        const auto i = static_cast<size_t>(at - s.sizes.begin());
        v = instructions ? groupedNumber(static_cast<uint64_t>(std::llround(s.instructions[i])))
                         : formatNumber(s.seconds[i]);
      }
      out << "  "
          << std::string(std::max<size_t>(12, name.size()) - std::min(v.size(), size_t{12}), ' ')
          << v;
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
  out << "per-call CPU seconds, the median of " << options.repeat
      << (options.repeat == 1 ? " run" : " runs") << " or more at each size"
      << (counting ? " (not fitted):" : ":");
  out.endLine();
  writeSizes(out, sizes, series, false);
  if (fitted) {
    // "fitted" is the class whose coefficient and error follow: the class
    // itself, or the better of the two an ambiguous one lies between.
    out << "keyword               class                          fitted      coefficient       rms "
           " "
           "runner-up        rms   slope";
    out.endLine();
    for (const Series& s : series) {
      if (s.sizes.size() < 3) continue;
      const std::string name(keywordName(s.keyword));
      const std::string cls = className(s.fit);
      const std::string coefficient = formatNumber(s.fit.coefficient);
      const std::string rms = formatNumber(std::round(s.fit.rms * 1000) / 1000);
      const std::string runner(growthName(s.fit.runner_up));
      const std::string runner_rms = formatNumber(std::round(s.fit.runner_up_rms * 1000) / 1000);
      const std::string slope = formatNumber(std::round(s.fit.slope * 100) / 100);
      const std::string fitted(growthName(s.fit.best));
      out << name << std::string(22 - std::min<size_t>(22, name.size()), ' ') << cls
          << std::string(31 - std::min<size_t>(30, cls.size()), ' ') << fitted
          << std::string(11 - std::min<size_t>(11, fitted.size()), ' ')
          << std::string(12 - std::min<size_t>(12, coefficient.size()), ' ') << coefficient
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
  return writeWhole(options.svg, svgOf(series, counting), options.force, mode).empty();
}

// The options of ordtest-scale, into options.
std::vector<OptionRule> scaleOptions(Options& options) {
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
          textOption("server", 0, options.server)};
}

// Measures every size: counted under valgrind where it can be (said on
// err where it cannot), and timed. "" or why it cannot measure; counting
// says whether the counts are what is fitted.
std::string measureAll(Options& options, const RunSettings& settings, const std::string& program,
                       Output& err, Measured& measured, bool& counting) {
  // Instructions where valgrind is installed; said once where it is not.
  std::string valgrind;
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
  if (!valgrind.empty()) countSizes(options, settings, valgrind, measured, progress);
  if (!measured.uncountable.empty()) {
    if (progress != nullptr) *progress << "\r                                        \r";
    err << program << ": the component server does not run under valgrind (" << measured.uncountable
        << "): the CPU time of the calls is fitted instead (--measure time)";
    err.endLine();
    err.flush();
    valgrind.clear();
    measured = Measured();
  }
  counting = !valgrind.empty();
  if (options.repeat == 0) options.repeat = counting ? 1 : 3;
  measureSizes(options, settings, valgrind, measured, progress);
  if (progress != nullptr) {
    *progress << "\r                                        \r";
    progress->flush();
  }
  return "";
}

// A run that failed: its size, then how it failed.
int failedAtSize(Output& out, const Measured& measured, bool json) {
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

int runScale(int argc, const char* const* argv, Output& out, Output& err) {
  Options options;
  options.json = hasFlag(argc, argv, "--json");
  std::vector<OptionRule> table = scaleOptions(options);
  addSandboxOptions(table, options.sandbox, options.env);
  const CommandLine line = parseCommandLine(argc, argv, table);
  RunOptions run_options;
  run_options.server = options.server;
  const int begun = beginTool(line, kScale, run_options, "-scale", 0, out, out, options.json);
  if (begun >= 0) return begun;
  const auto fail = [&](const std::string& why) {
    return writeFailure(err, line.program, why, kScaleTrouble);
  };
  mode_t svg_mode = 0;
  if (!options.svg.empty()) {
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
  settings.timed = true;
  settings.limits.cpu_seconds = options.timeout;
  settings.limits.wall_seconds =
      options.wall_timeout > 0 ? options.wall_timeout : Limits::wallFor(options.timeout);
  settings.limits.memory_mib = options.memory_mib;
  settings.sandbox = options.sandbox;
  settings.env = options.env;

  const double start = monotonicSeconds();
  Measured measured;
  bool counting = false;
  why = measureAll(options, settings, line.program, err, measured, counting);
  if (!why.empty()) return fail(why);
  if (measured.failed) return failedAtSize(out, measured, options.json);
  const std::vector<Series> series = fitSeries(measured, counting);
  const double seconds = monotonicSeconds() - start;
  int status = measured.sizes.size() >= 3 ? kScaleOk : kScaleTrouble;
  if (options.json) {
    writeJson(out, options, series, measured, counting, seconds);
  } else {
    writeText(out, options, series, measured, counting, seconds);
  }
  if (!options.svg.empty() && !series.empty() && !writeSvg(options, series, counting, svg_mode)) {
    status = fail("cannot write " + options.svg);
  }
  if (measured.interrupted != 0) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kInterrupted;
    outcome.signal = measured.interrupted;
    writeOutcome(out, outcome, options.json);
    status = kStatusSignalled + measured.interrupted;
  }
  return afterFlush(out, status, kScaleTrouble);
}

}  // namespace ordtest
