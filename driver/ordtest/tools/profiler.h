// What ordtest-profile collects: every call into the component timed in CPU
// time by the server, kept in a fixed amount of memory (ProfileData), in
// nanoseconds. ordtest-profile writes the figures; ordtest-scale fits them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "ordtest/core/answer_checker.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/timing.h"
#include "ordtest/run/server_run.h"

namespace ordtest {

constexpr size_t kMaxTop = 1000;
constexpr size_t kTimedKeywords = 4;  // the keywords that call the component
constexpr size_t kTenths = 10;
// The run is cut into this many spans of commands for the tenths; a span
// doubles its width whenever the run outgrows them.
constexpr size_t kSpans = 1024;

struct KeywordStats {
  uint64_t calls = 0;
  uint64_t total = 0;  // nanoseconds, as every figure here
  uint64_t max = 0;
  uint64_t max_line = 0;
  LogHistogram histogram;
  std::array<uint64_t, kSpans> spans = {};  // ticks spent in each span of commands
};

struct Slow {
  uint64_t ticks;
  Command command;
};

// What the profile collects; what came before a failure is kept.
struct ProfileData {
  uint64_t commands = 0;
  unsigned span_shift = 0;  // a span is 2^span_shift commands wide
  std::array<KeywordStats, kTimedKeywords> stats = {};
  size_t slow_count = 0;
  std::array<Slow, kMaxTop> slow = {};  // the slowest calls, slowest first
  // The calls after command late_from (set before the run), per keyword, and
  // their ticks: the cost once the store has grown, start-up costs aside.
  uint64_t late_from = UINT64_MAX;
  std::array<uint64_t, kTimedKeywords> late_calls = {};
  std::array<uint64_t, kTimedKeywords> late_ticks = {};
  std::array<uint64_t, kTimedKeywords> late_values = {};  // the values the searches returned
};

// The nanoseconds of a keyword in each tenth of the commands (a span goes to
// the tenth its first command falls in).
inline std::array<double, kTenths> tenthsOf(const ProfileData& d, const KeywordStats& k) {
  std::array<double, kTenths> t = {};
  if (d.commands == 0) return t;
  for (size_t i = 0; i < kSpans; ++i) {
    if (k.spans[i] == 0) continue;
    const uint64_t first = uint64_t{i} << d.span_shift;
    const auto tenth = static_cast<size_t>(std::min<uint64_t>(first * kTenths / d.commands, 9));
    t[tenth] += static_cast<double>(k.spans[i]);
  }
  return t;
}

// The server sends whole nanoseconds: a call that read 0 took less than the
// clock tells apart.
constexpr double kResolutionNs = 1;

// The q-quantile of a keyword's calls in nanoseconds, or nothing when it falls
// on calls below the resolution (it is no figure then).
inline std::optional<double> percentileNs(const KeywordStats& k, double q) {
  const double v = k.histogram.quantile(q, k.calls);
  if (v < kResolutionNs) return std::nullopt;
  // A bucket's middle may lie above the largest value in it.
  return std::min(v, static_cast<double>(k.max));
}

// Collects the times of the calls as the server sends them (see
// CallTimer): per keyword, the slowest calls, the spans of the run. A check
// is compared with answers, when given, for the summary's counts.
class Profiler final : public RunObserver {
 public:
  // Keeps the top slowest calls (at most kMaxTop) in data.
  Profiler(size_t top, ProfileData& data, TokenReader* answers)
      : top_(top), data_(data), answers_(answers) {}

  void timed(const Command& command, uint64_t ns) override {
    data_.commands = std::max(data_.commands, command.number);
    const auto keyword = static_cast<size_t>(command.keyword);
    if (command.number > data_.late_from) {
      ++data_.late_calls[keyword];
      data_.late_ticks[keyword] += ns;
    }
    KeywordStats& k = data_.stats[keyword];
    ++k.calls;
    k.total += ns;
    k.histogram.add(ns);
    if (ns > k.max) {
      k.max = ns;
      k.max_line = command.line;
    }
    const uint64_t at = command.number > 0 ? command.number - 1 : 0;
    while ((at >> data_.span_shift) >= kSpans) [[unlikely]] widenSpans();
    k.spans[at >> data_.span_shift] += ns;
    if (top_ > 0 && (data_.slow_count < top_ || ns > data_.slow[data_.slow_count - 1].ticks)) {
      keepSlow(ns, command);
    }
  }

  void found(const Command& search, size_t values) override {
    if (search.number > data_.late_from)
      data_.late_values[static_cast<size_t>(search.keyword)] += values;
  }

  bool check(const Command& command, const Command& /*search*/,
             const std::vector<uint32_t>& actual) override {
    data_.commands = std::max(data_.commands, command.number);
    if (answers_ == nullptr) return true;
    return compare(*answers_, expected_, actual);
  }
  bool stopped() const override { return answers_ != nullptr && answers_->failed(); }

 private:
  void widenSpans() {
    for (KeywordStats& k : data_.stats) {
      for (size_t i = 0; i < kSpans / 2; ++i) k.spans[i] = k.spans[2 * i] + k.spans[2 * i + 1];
      std::fill(k.spans.begin() + kSpans / 2, k.spans.end(), 0);
    }
    ++data_.span_shift;
  }

  void keepSlow(uint64_t ticks, const Command& command) {
    Slow* first = data_.slow.data();
    size_t n = data_.slow_count;
    if (n == top_) --n;
    Slow* at = std::upper_bound(first, first + n, ticks,
                                [](uint64_t t, const Slow& s) { return t > s.ticks; });
    std::move_backward(at, first + n, first + n + 1);
    *at = {ticks, command};
    data_.slow_count = n + 1;
  }

  size_t top_;
  ProfileData& data_;
  TokenReader* answers_;
  std::vector<uint32_t> expected_;
};

}  // namespace ordtest
