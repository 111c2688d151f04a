// ordtest-scale's counted runs: instructions per call by valgrind, one run
// at each size, its results held against an uncounted run of the same
// commands.
#include "ordtest/tools/scale_parts.h"

namespace ordtest {
namespace scale_parts {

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
            "ordtest::counted::" + std::string(keywordName(static_cast<Keyword>(k))) + "(";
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
                std::array<std::vector<double>, kTimedKeywords>& counted,
                std::array<double, kTimedKeywords>& values, Measured& measured) {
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
  // The values the counted searches returned, per call.
  std::array<double, kTimedKeywords> searches{};
  for (const ResultRecorder::Seen& seen : observer.seen()) {
    const auto k = static_cast<size_t>(seen.search.keyword);
    if (k >= kTimedKeywords) continue;
    searches[k] += 1;
    values[k] += static_cast<double>(seen.size);
  }
  for (size_t k = 0; k < kTimedKeywords; ++k) {
    if (searches[k] > 0) values[k] /= searches[k];
  }
  values[static_cast<size_t>(Keyword::kDeleteOrders)] = source.deletedPerCall();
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
  measured.counted_run_values.resize(options.sizes);
  for (uint64_t i = 0; i < options.sizes; ++i) {
    const uint64_t n = options.first_size << i;
    if (progress != nullptr) {
      *progress << "\rsize " << groupedNumber(n) << ", counting   ";
      progress->flush();
    }
    const RunEnd end = countRun(options, settings, valgrind, n, all, measured.counted_runs[i],
                                measured.counted_run_values[i], measured);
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

}  // namespace scale_parts
}  // namespace ordtest
