// What ordtest-profile measures with: a cheap clock for each call into the
// component, and a fixed-size log-scale histogram of durations.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#include <ctime>

namespace ordtest {

// A clock's time in nanoseconds (of a clock that has not run for 584 years).
inline uint64_t nanosecondsOf(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000000U + static_cast<uint64_t>(t.tv_nsec);
}

// A rate of ticks as nanoseconds a tick in 32.32 fixed point, so that a
// tick count becomes nanoseconds by one integer multiply.
inline uint64_t nanosecondsPerTickQ32(double seconds_per_tick) {
  return static_cast<uint64_t>(seconds_per_tick * 1e9 * 4294967296.0);
}
inline uint64_t ticksToNanoseconds(uint64_t ticks, uint64_t ns_per_tick_q32) {
  __extension__ using Wide = unsigned __int128;  // the product's high bits kept
  return static_cast<uint64_t>((Wide{ticks} * ns_per_tick_q32) >> 32);
}

// Reads the time-stamp counter where the processor has one that runs at a
// constant rate (about 10 ns a read here), else the monotonic clock through
// the vDSO (about 25 ns); neither makes a system call. Ticks become seconds
// by a rate measured against the monotonic clock over the run.
class CallClock {
 public:
  CallClock();

  uint64_t ticks() const {
#if defined(__x86_64__)
    if (tsc_) return __rdtsc();
#endif
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return nanosecondsOf(t);
  }

  // Seconds per tick, measured from construction to now.
  double secondsPerTick() const;

  // "tsc" or "clock_gettime".
  const char* name() const { return tsc_ ? "tsc" : "clock_gettime"; }

 private:
  bool tsc_ = false;
  uint64_t start_ticks_ = 0;
  timespec start_{};
};

// Counts of durations in buckets that grow by 2^(1/8): eight to each power of
// two, so a percentile is known to within about 9%.
class LogHistogram {
 public:
  static constexpr unsigned kSubBuckets = 8;
  static constexpr unsigned kBuckets = 64 * kSubBuckets;

  void add(uint64_t ticks) { ++counts_[bucketOf(ticks)]; }

  // Returns a value in the bucket that holds the q-quantile (0 < q <= 1) of
  // total values added (its middle); 0 when total is 0.
  double quantile(double q, uint64_t total) const;

  static unsigned bucketOf(uint64_t ticks) {
    if (ticks < kSubBuckets) return static_cast<unsigned>(ticks);
    const unsigned top = 63 - static_cast<unsigned>(std::countl_zero(ticks));  // >= 3
    const auto sub = static_cast<unsigned>((ticks >> (top - 3)) & (kSubBuckets - 1));
    return (top - 2) * kSubBuckets + sub;
  }
  // The smallest value of a bucket.
  static double lowerBound(unsigned bucket);

 private:
  std::array<uint64_t, kBuckets> counts_ = {};
};

}  // namespace ordtest
