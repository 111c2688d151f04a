// What ordtest-profile collects, and how: every call into the component
// timed in CPU time, kept in a fixed amount of memory (ProfileData) that may
// live in the memory the supervised child shares with its parent, so that the
// figures so far survive whatever ends the child. ordtest-profile writes them;
// ordtest-scale fits them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "ordtest/answer_checker.h"
#include "ordtest/interpreter.h"
#include "ordtest/supervisor.h"
#include "ordtest/timing.h"

namespace ordtest {

constexpr size_t kMaxTop = 1000;
constexpr size_t kTimedKeywords = 4;  // the keywords that call the component
constexpr size_t kTenths = 10;
// The run is cut into this many spans of commands for the tenths; a span
// doubles its width whenever the run outgrows them.
constexpr size_t kSpans = 1024;
// A call or a gap between calls longer than this may hold time the process
// spent descheduled: the thread's CPU clock is read then.
constexpr double kSlowSeconds = 20e-6;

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

// What the profile collects, in shared memory, so that the parent can write
// the profile so far whatever ends the child.
struct ProfileData {
  uint64_t commands = 0;
  uint64_t span_width = 1;
  std::array<KeywordStats, kTimedKeywords> stats = {};
  size_t slow_count = 0;
  std::array<Slow, kMaxTop> slow = {};  // the slowest calls, slowest first
  bool cpu_clock = true;                // the thread's CPU clock could be read
  uint64_t corrected_calls = 0;         // calls that had descheduled time taken off
  // The calls after command late_from (set before the run), per keyword, and
  // their ticks: the cost once the store has grown, start-up costs aside.
  uint64_t late_from = UINT64_MAX;
  std::array<uint64_t, kTimedKeywords> late_calls = {};
  std::array<uint64_t, kTimedKeywords> late_ticks = {};
};

// Times every call in CPU time. Each call is timed on the CallClock; a call
// that takes longer than kSlowSeconds is compared with the thread's CPU clock
// since the last such reading (taken at the last slow call, or after the
// last long gap between calls), and the time the thread was not running is
// taken off it. Everything else costs two clock reads a command.
class Profiler {
 public:
  static constexpr bool kTracksCommands = true;

  // Keeps the top slowest calls (at most kMaxTop) in data.
  Profiler(size_t top, Child& child, ProfileData& data, const CallClock& clock)
      : top_(top), child_(child), data_(data), clock_(clock) {
    seconds_per_tick_ = clock_.secondsPerTick();
    slow_ticks_ = static_cast<uint64_t>(kSlowSeconds / seconds_per_tick_);
    data_.cpu_clock = readPoint();
    last_end_ = clock_.ticks();
  }

  void begin(const Command& command) {
    ++data_.commands;
    child_.begin(command);
    uint64_t t = clock_.ticks();
    if (t - last_end_ > slow_ticks_) [[unlikely]] {
      readPoint();
      t = clock_.ticks();
    }
    start_ = t;
  }

  void end(const Command& command) {
    const uint64_t t = clock_.ticks();
    child_.end(command);
    last_end_ = t;
    if (command.keyword == Keyword::kCheckCorrectness) return;
    uint64_t ticks = t - start_;
    if (ticks > slow_ticks_) [[unlikely]]
      ticks = cpuTicks(t, ticks);
    const auto keyword = static_cast<size_t>(command.keyword);
    if (data_.commands > data_.late_from) {
      ++data_.late_calls[keyword];
      data_.late_ticks[keyword] += ticks;
    }
    KeywordStats& k = data_.stats[keyword];
    ++k.calls;
    k.total += ticks;
    k.histogram.add(ticks);
    if (ticks > k.max) {
      k.max = ticks;
      k.max_line = command.line;
    }
    while ((data_.commands - 1) / data_.span_width >= kSpans) [[unlikely]] widenSpans();
    k.spans[(data_.commands - 1) / data_.span_width] += ticks;
    if (top_ > 0 && (data_.slow_count < top_ || ticks > data_.slow[data_.slow_count - 1].ticks)) {
      keepSlow(ticks, command);
    }
  }

  void searched(const Command& /*command*/) {}
  bool check(TokenReader& answers, std::vector<uint32_t>& expected,
             const std::vector<uint32_t>& actual, const Command& /*command*/) {
    return compare(answers, expected, actual);
  }
  bool stopped() const { return false; }

 private:
  static bool threadCpu(uint64_t& ns) {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return false;
    ns = static_cast<uint64_t>(t.tv_sec) * 1000000000U + static_cast<uint64_t>(t.tv_nsec);
    return true;
  }

  bool readPoint() {
    const bool ok = threadCpu(point_cpu_ns_);
    point_ticks_ = clock_.ticks();
    return ok;
  }

  // The CPU ticks of a slow call of ticks that ended at t: the time the
  // thread did not run since the last reading is taken off it.
  uint64_t cpuTicks(uint64_t t, uint64_t ticks) {
    const uint64_t cpu_before = point_cpu_ns_;
    const uint64_t ticks_before = point_ticks_;
    if (!readPoint()) return ticks;
    seconds_per_tick_ = clock_.secondsPerTick();
    const double wall = static_cast<double>(t - ticks_before);
    const double cpu = static_cast<double>(point_cpu_ns_ - cpu_before) * 1e-9 / seconds_per_tick_;
    last_end_ = clock_.ticks();
    if (cpu >= wall) return ticks;
    const auto off = std::min(ticks, static_cast<uint64_t>(wall - cpu));
    if (off > 0) ++data_.corrected_calls;
    return ticks - off;
  }

  void widenSpans() {
    for (KeywordStats& k : data_.stats) {
      for (size_t i = 0; i < kSpans / 2; ++i) k.spans[i] = k.spans[2 * i] + k.spans[2 * i + 1];
      std::fill(k.spans.begin() + kSpans / 2, k.spans.end(), 0);
    }
    data_.span_width *= 2;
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
  Child& child_;
  ProfileData& data_;
  const CallClock& clock_;
  double seconds_per_tick_ = 1e-9;
  uint64_t slow_ticks_ = 0;
  uint64_t start_ = 0;
  uint64_t last_end_ = 0;
  uint64_t point_ticks_ = 0;
  uint64_t point_cpu_ns_ = 0;
};

}  // namespace ordtest
