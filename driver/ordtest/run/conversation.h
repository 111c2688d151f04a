// The conversation of a run with its component server: what the tool sent
// and what came back, and the rules every reply must keep. Commands are
// numbered from 1 in the order they are sent; sent() counts them, and
// confirmed() <= sent() those the server has shown it carried out (a
// RESULT, a TIME or a SYNCED for them or for a later one). The searches
// wait for their RESULT in order, each with the checks that read it; a
// check is told to the observer as soon as every search before it has its
// result. The SYNCs wait for their SYNCED in order; with timing, every
// command's TIME comes in order. A reply that breaks one of these rules
// gives the text of the protocol failure (the run then ends).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/interpreter.h"
#include "ordtest/core/summary.h"
#include "ordtest/run/run_settings.h"

namespace ordtest {

namespace conversation_detail {

// A queue on a ring that grows by doubling and never gives memory back, so
// that a run allocates only while its window first fills.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return items_[head_]; }
  const T& operator[](size_t i) const { return items_[(head_ + i) & mask_]; }
  void push_back(const T& item) {
    if (size_ == capacity_) [[unlikely]]
      grow();
    items_[(head_ + size_) & mask_] = item;
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) & mask_;
    --size_;
  }
  // Drops the first n (at most size()).
  void drop(size_t n) {
    head_ = (head_ + n) & mask_;
    size_ -= n;
  }

 private:
  [[gnu::noinline]] void grow() {
    const size_t capacity = std::max<size_t>(64, capacity_ * 2);
    auto bigger = std::make_unique<T[]>(capacity);
    for (size_t i = 0; i < size_; ++i) bigger[i] = (*this)[i];
    items_ = std::move(bigger);
    capacity_ = capacity;
    mask_ = capacity - 1;
    head_ = 0;
  }
  std::unique_ptr<T[]> items_;
  size_t capacity_ = 0;  // a power of two
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace conversation_detail

class Conversation {
 public:
  // Checks go to observer, their counts into counts; timed: every command
  // is answered by its TIME.
  Conversation(RunObserver* observer, CheckCounts& counts, bool timed)
      : observer_(observer), counts_(counts), timed_(timed) {}

  // Takes the next command of the case: a call is numbered and waits for
  // the server (true: send it); a check is done, or waits for the searches
  // before it (false).
  // (Inline: it is called for every command, and its call would cost a
  // third of what it does.)
  [[gnu::always_inline]] bool add(const Command& command) {
    if (command.keyword == Keyword::kCheckCorrectness) {
      if (pending_.empty()) {
        check(command);
      } else {
        pending_.push_back({command, 0});
      }
      return false;
    }
    ++sent_;
    in_flight_.push_back(command);
    if (isSearch(command.keyword)) pending_.push_back({command, sent_});
    return true;
  }
  // Whether calls were sent since the last SYNC; syncSent() says one was.
  bool syncDue() const { return sent_ > synced_; }
  void syncSent();
  // Whether fewer than window commands wait for the server.
  bool roomFor(uint64_t window) const {
    return sent_ - confirmed_ < window && pending_.size() < window;
  }
  // Whether nothing waits: every search answered, every check done, every
  // SYNC answered.
  bool settled() const { return pending_.empty() && syncs_.empty() && confirmed_ == sent_; }
  // The observer asked to end the run after a check.
  bool stopped() const { return stopped_; }

  // The replies, each true when it keeps the rules; else false, and why()
  // says what rule it broke. A search's result: its values are taken
  // (swapped) from values.
  bool result(uint32_t sequence, std::vector<uint32_t>& values);
  bool time(uint32_t sequence, uint64_t nanoseconds);
  // A block of times, from the command numbered first on: count pairs of
  // words at words, each nanoseconds' low word first.
  bool times(uint32_t first, const uint32_t* words, size_t count);
  bool synced(uint64_t count);
  const std::string& why() const { return why_; }

  uint64_t sent() const { return sent_; }
  uint64_t confirmed() const { return confirmed_; }
  // The latest search answered, and its result (the last of those of a
  // run's part before a snapshot, when the run went on from one).
  const Command& latestSearch() const { return search_; }
  const std::vector<uint32_t>& latestResult() const { return result_; }
  // A run from a snapshot: the latest search was answered before it.
  void resumeWith(const Command& search, const std::vector<uint32_t>& result) {
    search_ = search;
    result_ = result;
  }
  // The command whose time comes next.
  uint64_t nextTime() const { return next_time_; }
  // The times the server sent, added up.
  uint64_t timedNanoseconds() const { return timed_ns_; }
  // The command numbered sequence, while it is kept (the commands from the
  // one before the latest SYNCED on); none otherwise.
  Command commandAt(uint64_t sequence) const;
  // Whether sequence is a command sent and not yet confirmed, still kept.
  bool unconfirmed(uint64_t sequence) const {
    return sequence > confirmed_ && sequence <= sent_ && sequence >= in_flight_first_;
  }

 private:
  // A search waiting for its result, or a check waiting for the searches
  // before it.
  struct Pending {
    Command command;
    uint64_t sequence;  // a search's
  };
  void check(const Command& command);
  void checksAtFront();
  bool broken(std::string why) {
    why_ = std::move(why);
    return false;
  }

  RunObserver* observer_;
  CheckCounts& counts_;
  bool timed_;
  bool stopped_ = false;
  conversation_detail::Ring<Command> in_flight_;  // commands from in_flight_first_ on
  uint64_t in_flight_first_ = 1;                  // <= confirmed_ + 1
  uint64_t sent_ = 0;
  uint64_t confirmed_ = 0;
  uint64_t synced_ = 0;                        // <= sent_: the calls before the latest SYNC sent
  conversation_detail::Ring<uint64_t> syncs_;  // the SYNCs waiting, by the count they end
  uint64_t next_time_ = 1;                     // <= sent_ + 1: the command whose TIME is next
  conversation_detail::Ring<Pending> pending_;
  Command search_;  // the latest search answered, and its result
  std::vector<uint32_t> result_;
  uint64_t timed_ns_ = 0;
  std::string why_;
};

}  // namespace ordtest
