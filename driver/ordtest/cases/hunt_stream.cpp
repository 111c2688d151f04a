#include "ordtest/cases/hunt_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace ordtest {

namespace {

constexpr uint32_t kTop = UINT32_MAX;
constexpr std::array<uint32_t, 5> kExtremes = {0, 1, 0x7fffffff, 0x80000000, kTop};
constexpr uint64_t kWhole = 0;          // a space or width of all 2^32 values
constexpr size_t kMostSeen = 4096;      // orders remembered to draw operands from
constexpr uint64_t kSmallStore = 4096;  // wide ranges only below this many orders
constexpr uint64_t kFirstLength = 30;   // seed 1's

// splitmix64: small, fast, and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15U + 0x2545F4914F6CDD1DU) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15U);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9U;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBU;
    return z ^ (z >> 31);
  }
  // From [0, n); n = 0 is every 32-bit value.
  uint64_t below(uint64_t n) { return n == kWhole ? next() >> 32 : next() % n; }
  bool perMille(uint64_t p) { return next() % 1000 < p; }
  template <class T, size_t N>
  T pick(const std::array<T, N>& values) {
    return values[next() % N];
  }

 private:
  uint64_t state_;
};

// What a seed's stream is made of.
struct Knobs {
  std::array<uint64_t, 4> weights{};  // add, delete, search, search by date ordering
  uint64_t date_space = kWhole;       // fresh dates from [0, date_space)
  uint64_t id_space = kWhole;
  uint64_t width = 0;  // the widest range, beyond its first date
  uint64_t wide = 0;   // per mille of ranges much wider, while the store is small
  uint64_t wide_width = 0;
  uint64_t most_held = 0;  // orders added before the store is emptied (0: no end)
  uint64_t seen = 0;       // per mille of operands drawn from the values seen
  uint64_t extreme = 0;
  uint64_t reversed = 0;   // of ranges
  uint64_t again = 0;      // of adds: an order deleted, added again
  uint64_t repeat = 0;     // of changes: the latest search again after it
  uint64_t emptied = 0;    // of deletes: every date
  uint64_t on_stored = 0;  // of ranges: ending on a stored date
  uint64_t burst_at = 0;   // where the orders on one date begin
  uint64_t burst = 0;      // how many
  // Runs of one keyword: per mille of commands that begin one, and the
  // longest (0: no runs).
  uint64_t run_start = 0;
  uint64_t run_longest = 0;
  Keyword run_keyword = Keyword::kNone;  // of every run (kNone: one drawn for each)
  // Per mille of ranges whose two ends are each drawn from the extremes
  // and the neighbours of a stored date (0 4294967295 among them).
  uint64_t ends = 0;
  // A deep store: this many adds from command deep_from on, then one
  // delete of most of them (0: none).
  uint64_t deep = 0;
  uint64_t deep_from = 0;
};

Knobs knobsFor(Random& random, uint64_t seed, uint64_t length) {
  Knobs k;
  k.weights = {20 + random.below(40), 3 + random.below(20), 5 + random.below(25),
               5 + random.below(25)};
  // Swarm: some seeds leave out a delete or one kind of search.
  if (random.perMille(400)) k.weights[1 + random.below(3)] = 0;
  k.date_space = random.pick(std::array<uint64_t, 6>{3, 16, 200, 5000, 1 << 20, kWhole});
  k.id_space = random.pick(std::array<uint64_t, 4>{4, 100, 100000, kWhole});
  const uint64_t half_dates = k.date_space == kWhole ? uint64_t{1} << 31 : k.date_space / 2;
  k.width = random.pick(std::array<uint64_t, 4>{0, 1, 8, 100});
  k.wide = random.below(30);
  k.wide_width = random.perMille(500) ? half_dates : kTop;
  // Few dates, many orders on each: emptied now and then, so that a
  // search's result stays in the tens or hundreds.
  if (k.date_space != kWhole && k.date_space <= 5000) k.most_held = 32 * k.date_space;
  k.seen = 300 + random.below(500);
  k.extreme = 20 + random.below(80);
  k.reversed = 20 + random.below(130);
  k.again = 50 + random.below(250);
  k.repeat = 50 + random.below(250);
  k.emptied = 10 + random.below(90);
  k.on_stored = 100 + random.below(400);
  // Orders piled on one date: every third seed two thirds of its stream
  // (up to 3000), some others a few.
  if (seed % 3 == 0) {
    k.burst = std::min<uint64_t>(3000, length * 2 / 3);
  } else if (random.perMille(300)) {
    k.burst = 1 + random.below(length / 4 + 1);
  }
  k.burst_at = random.below(length - k.burst + 1);
  // The knobs below draw from a generator of their own, so that a seed none
  // of them touches keeps the stream it had before they were added.
  Random more(seed ^ 0x6a09e667f3bcc908U);
  if (seed % 4 == 2) {
    // Runs of one keyword: tens to thousands of adds, deletes or searches in
    // a row, which an even mix almost never draws. Every fourth seed, its
    // keyword in turn (seed 2 adds, 6 deletes, 10 searches, 14 ordered
    // searches, 18 adds ...); some others, a keyword for each run.
    k.run_start = 5 + more.below(10);
    k.run_longest = more.pick(std::array<uint64_t, 4>{50, 200, 1000, 3000});
    k.run_keyword = static_cast<Keyword>(seed / 4 % 4);
  } else if (more.perMille(150)) {
    k.run_start = 2 + more.below(15);
    k.run_longest = more.pick(std::array<uint64_t, 4>{30, 200, 1000, 3000});
  }
  if (more.perMille(200)) {
    // A mix dominated by one keyword.
    k.weights[more.below(4)] *= 10;
  }
  // The knobs below draw from a generator of their own again.
  Random last(seed ^ 0x3c6ef372fe94f82bU);
  if (last.perMille(400)) k.ends = 50 + last.below(250);
  if (length >= 150000 && last.perMille(300)) {
    // Tens of thousands to a million orders, nothing emptied while they
    // grow, then most of them deleted by one command: near the end, so
    // that the stream before them is the one the seed makes without them.
    k.deep = std::min<uint64_t>(length * 9 / 10, 100000 + last.below(900000));
    k.deep_from = length - k.deep - (length - k.deep) / 10;
  }
  if (more.perMille(200)) {
    // Thousands of distinct dates soon: fresh dates from all 2^32, few
    // deletes, and no emptying.
    k.date_space = kWhole;
    k.seen = more.below(50);
    k.extreme = 1 + more.below(5);
    k.weights[0] = 60 + more.below(40);
    k.weights[1] = more.below(3);
    k.most_held = 0;
    k.emptied = 0;
    k.burst = 0;
  }
  return k;
}

struct Order {
  uint32_t date;
  uint32_t id;
};

class StreamMaker {
 public:
  StreamMaker(uint64_t seed, uint64_t length)
      : random_(seed),
        length_(length),
        knobs_(knobsFor(random_, seed, length)),
        runs_(seed ^ 0xbb67ae8584caa73bU),
        apart_(seed ^ 0xa54ff53a5f1d36f1U) {}

  CaseCommands make() {
    CaseCommands out;
    out.reserve(length_);
    uint32_t burst_date = 0;
    while (out.size() < length_) {
      const uint64_t at = out.size();
      if (knobs_.burst > 0 && at == knobs_.burst_at) burst_date = date();
      if (knobs_.deep > 0 && at >= knobs_.deep_from && at < knobs_.deep_from + knobs_.deep) {
        const auto date = static_cast<uint32_t>(apart_.below(kWhole));
        out.push_back(add(date, static_cast<uint32_t>(apart_.below(kWhole)), apart_));
      } else if (knobs_.deep > 0 && at == knobs_.deep_from + knobs_.deep) {
        // Dates are drawn from all 2^32: nine in ten of them go.
        out.push_back({Keyword::kDeleteOrders, 0, kTop / 10 * 9});
        held_ /= 10;
      } else if (knobs_.burst > 0 && at >= knobs_.burst_at && at < knobs_.burst_at + knobs_.burst) {
        // Not remembered but for the first: the date would crowd out the rest.
        out.push_back(at == knobs_.burst_at ? add(burst_date, id())
                                            : CaseCommand{Keyword::kAddOrder, burst_date, id()});
        ++held_;
      } else if (knobs_.most_held > 0 && held_ >= knobs_.most_held) {
        out.push_back({Keyword::kDeleteOrders, 0, kTop});
      } else if (run_left_ > 0) {
        --run_left_;
        out.push_back(command(run_keyword_));
      } else if (knobs_.run_start > 0 && runs_.perMille(knobs_.run_start)) {
        run_keyword_ = knobs_.run_keyword != Keyword::kNone ? knobs_.run_keyword
                                                            : static_cast<Keyword>(runs_.below(4));
        run_left_ = 1 + runs_.below(std::min(knobs_.run_longest, length_ / 2 + 1));
        out.push_back(command(run_keyword_));
      } else if (changed_ && has_search_ && random_.perMille(knobs_.repeat)) {
        out.push_back(last_search_);
      } else {
        out.push_back(command());
      }
      const Keyword keyword = out.back().keyword;
      if (keyword == Keyword::kDeleteOrders && out.back().first == 0 && out.back().second == kTop) {
        held_ = 0;
      }
      changed_ = keyword == Keyword::kAddOrder || keyword == Keyword::kDeleteOrders;
      if (!changed_) {
        last_search_ = out.back();
        has_search_ = true;
      }
    }
    return out;
  }

 private:
  // A command drawn by the weights, or one of keyword.
  CaseCommand command(Keyword keyword = Keyword::kNone) {
    if (keyword == Keyword::kDeleteOrders) return remove();
    if (isSearch(keyword)) return search(keyword);
    const auto& w = knobs_.weights;
    uint64_t r = keyword == Keyword::kAddOrder ? 0 : random_.below(w[0] + w[1] + w[2] + w[3]);
    if (r < w[0]) {
      if (!deleted_.empty() && random_.perMille(knobs_.again)) {
        const size_t i = random_.below(deleted_.size());
        const Order order = deleted_[i];
        deleted_[i] = deleted_.back();
        deleted_.pop_back();
        return add(order.date, order.id);
      }
      return add(date(), id());
    }
    r -= w[0];
    if (r < w[1]) return remove();
    r -= w[1];
    return search(r < w[2] ? Keyword::kSearchByDate : Keyword::kSearchByDateOrdering);
  }

  // An add, remembered in seen_ (a sample of the orders, its slots drawn
  // from random, or from apart_ for the deep store's).
  CaseCommand add(uint32_t date, uint32_t id) { return add(date, id, random_); }
  CaseCommand add(uint32_t date, uint32_t id, Random& random) {
    ++held_;
    const Order order{date, id};
    if (seen_.size() < kMostSeen) {
      seen_.push_back(order);
    } else {
      seen_[random.below(seen_.size())] = order;
    }
    return {Keyword::kAddOrder, date, id};
  }

  CaseCommand remove() {
    if (random_.perMille(knobs_.emptied)) return {Keyword::kDeleteOrders, 0, kTop};
    if (!seen_.empty() && random_.perMille(500)) {
      // A delete of a stored order's date, remembered to be added again.
      const Order order = seen_[random_.below(seen_.size())];
      if (deleted_.size() < kMostSeen) deleted_.push_back(order);
      const uint32_t from = order.date - std::min<uint64_t>(order.date, widthOf());
      return ranged(Keyword::kDeleteOrders, from, order.date);
    }
    const std::pair<uint32_t, uint32_t> r = range(true);
    return ranged(Keyword::kDeleteOrders, r.first, r.second);
  }

  CaseCommand search(Keyword keyword) {
    const std::pair<uint32_t, uint32_t> r = range(false);
    return ranged(keyword, r.first, r.second);
  }

  // A range from..to, reversed now and then.
  CaseCommand ranged(Keyword keyword, uint32_t from, uint32_t to) {
    if (from > to) std::swap(from, to);
    if (from != to && random_.perMille(knobs_.reversed)) std::swap(from, to);
    return {keyword, from, to};
  }

  // A search's or a delete's range. The extremes are drawn apart, and only
  // after the range they replace: the stream is otherwise the one the seed
  // made without them. A delete takes them a tenth as often (one of two
  // such deletes empties the store: a fault that needs a store of 65,536
  // orders would never be reached).
  std::pair<uint32_t, uint32_t> range(bool delete_range) {
    const std::pair<uint32_t, uint32_t> usual = usualRange();
    const uint64_t ends = delete_range ? knobs_.ends / 10 : knobs_.ends;
    if (ends > 0 && apart_.perMille(ends)) return {end(), end()};
    return usual;
  }

  std::pair<uint32_t, uint32_t> usualRange() {
    if (!seen_.empty() && random_.perMille(knobs_.on_stored)) {
      const uint32_t to = seen_[random_.below(seen_.size())].date;
      return {to - static_cast<uint32_t>(std::min<uint64_t>(to, widthOf())), to};
    }
    const uint32_t from = date();
    const uint64_t to = std::min<uint64_t>(kTop, uint64_t{from} + widthOf());
    return {from, static_cast<uint32_t>(to)};
  }

  // An end of a range: an extreme, or a stored date or its neighbour.
  uint32_t end() {
    if (seen_.empty() || apart_.perMille(600)) return apart_.pick(kExtremes);
    const uint32_t date = seen_[apart_.below(seen_.size())].date;
    return date + static_cast<uint32_t>(apart_.below(3)) - 1;  // wraps at the extremes
  }

  uint64_t widthOf() {
    const uint64_t width =
        held_ < kSmallStore && random_.perMille(knobs_.wide) ? knobs_.wide_width : knobs_.width;
    return width == 0 ? 0 : random_.below(std::min<uint64_t>(width, kTop) + 1);
  }

  uint32_t date() { return operand(&Order::date, knobs_.date_space); }
  uint32_t id() { return operand(&Order::id, knobs_.id_space); }

  // An extreme, a field of an order seen, or a fresh value from space.
  uint32_t operand(uint32_t Order::*field, uint64_t space) {
    const uint64_t r = random_.below(1000);
    if (r < knobs_.extreme) return random_.pick(kExtremes);
    if (r < knobs_.extreme + knobs_.seen && !seen_.empty()) {
      return seen_[random_.below(seen_.size())].*field;
    }
    return static_cast<uint32_t>(random_.below(space));
  }

  Random random_;
  uint64_t length_;
  Knobs knobs_;
  Random runs_;  // where runs begin, and of what: apart from random_
  // the deep store's adds and the extremes' ends: apart from random_, so
  // that a stream with them is the same as without but where they are
  Random apart_;
  Keyword run_keyword_ = Keyword::kNone;
  uint64_t run_left_ = 0;
  std::vector<Order> seen_;
  std::vector<Order> deleted_;
  CaseCommand last_search_;
  bool has_search_ = false;
  bool changed_ = false;
  uint64_t held_ = 0;  // orders added since the store was last emptied
};

}  // namespace

uint64_t huntLength(uint64_t seed, uint64_t most_commands) {
  double length = static_cast<double>(kFirstLength);
  for (uint64_t s = 1; s < seed && length < static_cast<double>(most_commands); ++s) length *= 1.7;
  return std::min<uint64_t>(most_commands, static_cast<uint64_t>(length));
}

CaseCommands huntStream(uint64_t seed, uint64_t most_commands) {
  return StreamMaker(seed, huntLength(seed, most_commands)).make();
}

}  // namespace ordtest
