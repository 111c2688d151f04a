/*
 * Matches each reply of the server against what was sent, and runs a check once the searches
 * before it are answered. Results, times and sync counts each have their own order to keep, and
 * all of them move confirmed_, which makes room for more commands. A reply out of order leaves its
 * reason through broken() and returns false.
 */
#include "ordtest/run/conversation.h"

#include <algorithm>
#include <string>

namespace ordtest {

void Conversation::syncSent() {
  syncs_.push_back(sent_);
  synced_ = sent_;
}

void Conversation::check(const Command& command) {
  ++counts_.run;
  if (observer_->check(command, search_, result_)) ++counts_.passed;
  // Stays set once set; checksAtFront() does not look at it, so checks queued behind this one are
  // still done and counted.
  if (observer_->stopped()) stopped_ = true;
}

void Conversation::checksAtFront() {
  while (!pending_.empty() && pending_.front().command.keyword == Keyword::kCheckCorrectness) {
    check(pending_.front().command);
    pending_.pop_front();
  }
}

bool Conversation::result(uint32_t sequence, std::vector<uint32_t>& values) {
  // The front is a search: the checks before it were done as they came.
  if (pending_.empty() || static_cast<uint32_t>(pending_.front().sequence) != sequence)
      [[unlikely]] {
    return broken("the server sent a search result for command " + std::to_string(sequence) +
                  ", which is not the search in flight");
  }
  search_ = pending_.front().command;
  // The max matters because a TIME may already have confirmed commands beyond this search.
  confirmed_ = std::max(confirmed_, pending_.front().sequence);
  pending_.pop_front();
  // The swap hands the previous result's storage back to the caller, and the checks that follow
  // read result_.
  result_.swap(values);
  observer_->found(search_, result_.size());
  checksAtFront();
  return true;
}

bool Conversation::time(uint32_t sequence, uint64_t nanoseconds) {
  const uint32_t words[2] = {static_cast<uint32_t>(nanoseconds),
                             static_cast<uint32_t>(nanoseconds >> 32)};
  return times(sequence, words, 1);
}

bool Conversation::times(uint32_t first, const uint32_t* words, size_t count) {
  if (!timed_ || static_cast<uint32_t>(next_time_) != first || next_time_ > sent_) [[unlikely]] {
    return broken("the server sent a time for command " + std::to_string(first) +
                  ", not for the next one");
  }
  // The test above ensures next_time_ <= sent_, so this cannot wrap: with 10 sent and 8 next, at
  // most 3 times fit.
  if (count > sent_ - next_time_ + 1) [[unlikely]] {
    return broken("the server sent times for " + std::to_string(count) + " commands from command " +
                  std::to_string(first) + ", past the " + std::to_string(sent_) + " sent");
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t nanoseconds = words[2 * i] | uint64_t{words[2 * i + 1]} << 32;
    observer_->timed(commandAt(next_time_), nanoseconds);
    timed_ns_ += nanoseconds;
    ++next_time_;
  }
  confirmed_ = std::max(confirmed_, next_time_ - 1);
  return true;
}

bool Conversation::synced(uint64_t count) {
  checksAtFront();
  const auto said = [count] {
    return "the server said it carried out " + std::to_string(count) + " commands";
  };
  if (syncs_.empty()) return broken(said() + ", but no count was asked");
  if (syncs_.front() != count)
    return broken(said() + ", not the " + std::to_string(syncs_.front()) + " sent");
  // A search up to count must have had its result by now; a later one may still wait.
  if (!pending_.empty() && pending_.front().sequence <= count) {
    return broken(said() + " before the result of command " +
                  std::to_string(pending_.front().sequence));
  }
  syncs_.pop_front();
  confirmed_ = count;
  // Times must stand exactly at the sync: after a count of 5 the next is 6.
  if (timed_ && next_time_ != count + 1) {
    return broken("the server did not time every command before " + std::to_string(count));
  }
  // Keep the latest command: a failure between calls is after it.
  if (in_flight_first_ < count) {
    // For a count of 5 with the ring starting at 1, 4 are dropped and command 5 becomes the first
    // kept.
    const uint64_t dropped = std::min<uint64_t>(count - in_flight_first_, in_flight_.size());
    in_flight_.drop(dropped);
    in_flight_first_ += dropped;
  }
  return true;
}

Command Conversation::commandAt(uint64_t sequence) const {
  // Testing the lower bound first keeps the unsigned subtraction from wrapping; outside the ring a
  // default Command is returned.
  if (sequence < in_flight_first_ || sequence - in_flight_first_ >= in_flight_.size()) return {};
  return in_flight_[sequence - in_flight_first_];
}

}  // namespace ordtest
