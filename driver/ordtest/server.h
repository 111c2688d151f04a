// The component server's loop: holds one component at a time and carries out
// the commands the tool sends (see protocol.h). It reads no file, checks
// nothing and reports nothing: every verdict is the tool's. A call that
// throws is sent back as EXCEPTION and ends the server; anything worse (a
// crash, exit(), a hang) ends it as it would any program, and the tool,
// which watches the process, tells how.
//
// <name>-serve is this loop compiled with the component, in a program of its
// own; tests run it on any class with the four member functions.
#pragma once

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "ordtest/interpreter.h"
#include "ordtest/protocol.h"
#include "ordtest/timing.h"

namespace ordtest {

// Times calls in CPU time, as ordtest-profile reports them. Each call is
// timed on the call clock; a call longer than kSlowSeconds is compared with
// the thread's CPU clock since the last such reading (taken at the last slow
// call, or after the last long gap between calls), and the time the thread
// was not running is taken off it. Everything else costs two clock reads.
class CallTimer {
 public:
  static constexpr double kSlowSeconds = 20e-6;

  CallTimer() {
    refreshRate();
    readPoint();
    last_end_ = clock_.ticks();
  }

  void begin() {
    uint64_t t = clock_.ticks();
    if (t - last_end_ > slow_ticks_) [[unlikely]] {
      readPoint();
      t = clock_.ticks();
    }
    start_ = t;
  }

  // The nanoseconds of the call begun last.
  uint64_t end() {
    const uint64_t t = clock_.ticks();
    last_end_ = t;
    uint64_t ticks = t - start_;
    if (ticks > slow_ticks_) [[unlikely]]
      ticks = cpuTicks(t, ticks);
    if ((++calls_ & 1023) == 0) [[unlikely]]
      refreshRate();
    return static_cast<uint64_t>(static_cast<double>(ticks) * seconds_per_tick_ * 1e9);
  }

 private:
  void refreshRate() {
    seconds_per_tick_ = clock_.secondsPerTick();
    slow_ticks_ = static_cast<uint64_t>(kSlowSeconds / seconds_per_tick_);
  }
  bool readPoint() {
    timespec t{};
    const bool ok = clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) == 0;
    point_cpu_ns_ =
        static_cast<uint64_t>(t.tv_sec) * 1000000000U + static_cast<uint64_t>(t.tv_nsec);
    point_ticks_ = clock_.ticks();
    return ok;
  }
  uint64_t cpuTicks(uint64_t t, uint64_t ticks) {
    const uint64_t cpu_before = point_cpu_ns_;
    const uint64_t ticks_before = point_ticks_;
    if (!readPoint()) return ticks;
    refreshRate();
    const double wall = static_cast<double>(t - ticks_before);
    const double cpu = static_cast<double>(point_cpu_ns_ - cpu_before) * 1e-9 / seconds_per_tick_;
    last_end_ = clock_.ticks();
    if (cpu >= wall) return ticks;
    return ticks - std::min(ticks, static_cast<uint64_t>(wall - cpu));
  }

  CallClock clock_;
  double seconds_per_tick_ = 1e-9;
  uint64_t slow_ticks_ = 0;
  uint64_t start_ = 0;
  uint64_t last_end_ = 0;
  uint64_t point_ticks_ = 0;
  uint64_t point_cpu_ns_ = 0;
  uint64_t calls_ = 0;
};

// The server's ends of the pipes: requests in, replies out, buffered in the
// shared page when there is one (so that the tool can read what was not
// written yet when the server dies), else in memory of its own.
class ServerPipes {
 public:
  ServerPipes(int in, int out, protocol::SharedPage* shared) : in_(in), out_(out), shared_(shared) {
    if (shared_ != nullptr) {
      replies_ = reinterpret_cast<char*>(shared_) + protocol::kPageBytes;
      shared_->start = 0;
      shared_->used = 0;
    } else {
      own_ = std::make_unique<char[]>(protocol::kReplyBufferBytes);
      replies_ = own_.get();
    }
  }

  // The next request; false at the end of the input (or a read error).
  bool next(uint32_t& op, uint32_t& first, uint32_t& second) {
    if (end_ - at_ < protocol::kRequestBytes && !fill()) return false;
    const char* p = buf_ + at_;
    op = protocol::getWord(p);
    first = protocol::getWord(p + 4);
    second = protocol::getWord(p + 8);
    at_ += protocol::kRequestBytes;
    return true;
  }
  void word(uint32_t v) {
    char bytes[4];
    protocol::putBytes(bytes, v);
    append(bytes, 4);
  }
  // A reply of a tag and two words, the most common kind.
  void words3(uint32_t tag, uint32_t a, uint32_t b) {
    char bytes[12];
    protocol::putBytes(bytes, tag);
    protocol::putBytes(bytes + 4, a);
    protocol::putBytes(bytes + 8, b);
    append(bytes, sizeof bytes);
  }
  void bytes(std::string_view text) { append(text.data(), text.size()); }
  void words(const std::vector<uint32_t>& values) {
    if constexpr (std::endian::native == std::endian::little) {
      append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    } else {
      for (const uint32_t v : values) word(v);
    }
  }
  // Says that the replies appended so far are whole: the tool may read
  // them from the page should the server die.
  void done() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (shared_ != nullptr) shared_->used = used_;
  }
  // Writes out the replies.
  void flush() {
    done();
    size_t from = 0;
    while (from < used_) {
      const ssize_t n = ::write(out_, replies_ + from, used_ - from);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(protocol::kPipeLostStatus);
      from += static_cast<size_t>(n);
      if (shared_ != nullptr) shared_->start = from;
    }
    if (shared_ != nullptr) {
      shared_->used = 0;
      shared_->start = 0;
    }
    used_ = 0;
  }

 private:
  static constexpr size_t kBufBytes = size_t{64} << 10;

  void append(const char* p, size_t n) {
    if (used_ + n > protocol::kReplyBufferBytes) [[unlikely]] {
      flush();
      if (n > protocol::kReplyBufferBytes) {
        writeStraight(p, n);
        return;
      }
    }
    std::memcpy(replies_ + used_, p, n);
    used_ += n;
  }
  void writeStraight(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t wrote = ::write(out_, p, n);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) _exit(protocol::kPipeLostStatus);
      p += wrote;
      n -= static_cast<size_t>(wrote);
    }
  }
  bool fill() {
    std::memmove(buf_, buf_ + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    while (end_ < protocol::kRequestBytes) {
      const ssize_t n = ::read(in_, buf_ + end_, kBufBytes - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) _exit(protocol::kPipeLostStatus);
      if (n == 0) return false;
      end_ += static_cast<size_t>(n);
    }
    return true;
  }

  int in_;
  int out_;
  protocol::SharedPage* shared_;
  std::unique_ptr<char[]> own_;
  char* replies_ = nullptr;
  size_t used_ = 0;
  char buf_[kBufBytes] = {};
  size_t at_ = 0;
  size_t end_ = 0;
};

namespace server_detail {

inline void sendException(ServerPipes& pipes, uint64_t sequence) {
  std::string type = "unknown type";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = demangled != nullptr ? demangled : t->name();
    std::free(demangled);
  }
  std::string message;
  uint32_t flags = 0;
  try {
    // Called only inside a handler, so there is an exception to rethrow.
    // cppcheck-suppress rethrowNoCurrentException
    throw;
  } catch (const std::exception& e) {
    message = e.what();
    flags = protocol::kStandardException;
  } catch (...) {
  }
  type.resize(std::min<size_t>(type.size(), protocol::kMaxMessageBytes));
  message.resize(std::min<size_t>(message.size(), protocol::kMaxMessageBytes));
  pipes.word(protocol::kException);
  pipes.word(static_cast<uint32_t>(sequence));
  pipes.word(flags);
  pipes.word(static_cast<uint32_t>(type.size()));
  pipes.bytes(type);
  pipes.word(static_cast<uint32_t>(message.size()));
  pipes.bytes(message);
  pipes.flush();
}

}  // namespace server_detail

// Serves Component on the pipes in and out until BYE or the end of the
// input; the shared page blame, when not null, is kept up to date. Returns the status the
// server exits with.
template <class Component>
int serve(int in, int out, protocol::SharedPage* blame, std::string_view name) {
  static_assert(HasAddOrder<Component>, "OrderMGMT needs void addOrder(uint32_t, uint32_t)");
  static_assert(HasDeleteOrders<Component>,
                "OrderMGMT needs void deleteOrders(uint32_t, uint32_t)");
  static_assert(HasSearchByDate<Component>,
                "OrderMGMT needs std::vector<uint32_t> searchByDate(uint32_t, uint32_t)");
  static_assert(HasSearchByDateOrdering<Component>,
                "OrderMGMT needs std::vector<uint32_t> searchByDateOrdering(uint32_t, uint32_t)");
  auto pipes = std::make_unique<ServerPipes>(in, out, blame);
  name = name.substr(0, protocol::kMaxNameBytes);
  pipes->word(protocol::kHello);
  pipes->word(protocol::kVersion);
  pipes->word((blame != nullptr ? protocol::kWritesBlame | protocol::kSharedReplies : 0) |
              protocol::kTimes);
  pipes->word(static_cast<uint32_t>(name.size()));
  pipes->bytes(name);
  pipes->flush();

  std::unique_ptr<Component> order;
  std::vector<uint32_t> result;
  CallTimer timer;
  bool timed = false;
  uint64_t sequence = 0;
  uint32_t op = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  while (pipes->next(op, first, second)) {
    if (op >= protocol::kAddOrder && op <= protocol::kSearchByDateOrdering) {
      if (!order) return 2;  // a command before START: the tool is not ours
      ++sequence;
      if (blame != nullptr) {
        blame->began = sequence;
        blame->began_check = ~sequence;
      }
      if (timed) timer.begin();
      try {
        switch (op) {
          case protocol::kAddOrder:
            order->addOrder(first, second);
            break;
          case protocol::kDeleteOrders:
            order->deleteOrders(first, second);
            break;
          case protocol::kSearchByDate:
            result = order->searchByDate(first, second);
            break;
          default:
            result = order->searchByDateOrdering(first, second);
            break;
        }
      } catch (...) {
        server_detail::sendException(*pipes, sequence);
        return 0;
      }
      const uint64_t ns = timed ? timer.end() : 0;
      if (blame != nullptr) {
        blame->finished = sequence;
        blame->finished_check = ~sequence;
      }
      if (timed) {
        pipes->word(protocol::kTime);
        pipes->word(static_cast<uint32_t>(sequence));
        pipes->word(static_cast<uint32_t>(ns));
        pipes->word(static_cast<uint32_t>(ns >> 32));
      }
      if (op >= protocol::kSearchByDate) {
        if (result.size() > protocol::kMaxListValues) [[unlikely]]
          result.resize(protocol::kMaxListValues);
        pipes->words3(protocol::kResult, static_cast<uint32_t>(sequence),
                      static_cast<uint32_t>(result.size()));
        if (!result.empty()) pipes->words(result);
        pipes->done();
      } else if (timed) {
        pipes->done();
      }
      continue;
    }
    switch (op) {
      case protocol::kStart:
        order.reset();
        sequence = 0;
        if (blame != nullptr) {
          blame->began = 0;
          blame->finished = 0;
          blame->began_check = ~uint64_t{0};
          blame->finished_check = ~uint64_t{0};
        }
        timed = (first & protocol::kTimeCalls) != 0;
        try {
          order = std::make_unique<Component>();
        } catch (...) {
          server_detail::sendException(*pipes, 0);
          return 0;
        }
        pipes->word(protocol::kConstructed);
        pipes->flush();
        break;
      case protocol::kFinish:
        try {
          order.reset();
        } catch (...) {
          server_detail::sendException(*pipes, sequence);
          return 0;
        }
        pipes->word(protocol::kDestroyed);
        pipes->flush();
        break;
      case protocol::kSync:
        pipes->word(protocol::kSynced);
        pipes->word(static_cast<uint32_t>(sequence));
        pipes->word(static_cast<uint32_t>(sequence >> 32));
        pipes->flush();
        break;
      case protocol::kBye:
        pipes->flush();
        return 0;
      default:
        return 2;
    }
  }
  pipes->flush();
  return 0;
}

}  // namespace ordtest
