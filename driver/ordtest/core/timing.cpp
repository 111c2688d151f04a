/*
 * Turns tick counts into seconds and reads quantiles out of a histogram of counts. CallClock
 * settles at construction whether the processor's counter can be used, then derives its rate from
 * the time and ticks since then.
 */
#include "ordtest/core/timing.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ordtest {

CallClock::CallClock() {
#if defined(__x86_64__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // Leaf 0x80000007, EDX bit 8: the counter runs at a constant rate in every
  // power state.
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0) tsc_ = (edx & (1U << 8)) != 0;
#endif
  clock_gettime(CLOCK_MONOTONIC, &start_);
  start_ticks_ = ticks();
  // A first rate good to about 1e-4, for figures taken early in a run.
  timespec now{};
  // Without tsc_ this takes one reading and ends, since a tick then counts as one nanosecond.
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (tsc_ &&
           (now.tv_sec - start_.tv_sec) * 1000000000L + (now.tv_nsec - start_.tv_nsec) < 200000);
}

double CallClock::secondsPerTick() const {
  if (!tsc_) return 1e-9;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t elapsed_ticks = ticks() - start_ticks_;
  const double seconds = static_cast<double>(now.tv_sec - start_.tv_sec) +
                         static_cast<double>(now.tv_nsec - start_.tv_nsec) * 1e-9;
  return elapsed_ticks == 0 ? 1e-9 : seconds / static_cast<double>(elapsed_ticks);
}

// Buckets below kSubBuckets start at their own number; after that, each group of kSubBuckets is
// twice as wide as the one before. Bucket 2 * kSubBuckets + 1 starts at (kSubBuckets + 1) * 2.
double LogHistogram::lowerBound(unsigned bucket) {
  if (bucket < kSubBuckets) return bucket;
  const unsigned top = bucket / kSubBuckets + 2;
  const unsigned sub = bucket % kSubBuckets;
  return static_cast<double>((uint64_t{kSubBuckets} + sub) << (top - 3));
}

// Returns the middle of the bucket where the running count reaches the rank: for q = 0.5 and a
// total of 10, the one holding the fifth value.
double LogHistogram::quantile(double q, uint64_t total) const {
  if (total == 0) return 0;
  const double rank = q * static_cast<double>(total);
  uint64_t seen = 0;
  for (unsigned b = 0; b < kBuckets; ++b) {
    seen += counts_[b];
    if (counts_[b] != 0 && static_cast<double>(seen) >= rank) {
      const double upper = b + 1 < kBuckets ? lowerBound(b + 1) : lowerBound(b) * 2;
      return (lowerBound(b) + upper) / 2;
    }
  }
  return lowerBound(kBuckets - 1);
}

}  // namespace ordtest
