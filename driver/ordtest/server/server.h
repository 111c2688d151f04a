// The component server's loop: holds one component at a time and carries out
// the commands the tool sends (see protocol.h). It reads no file, checks
// nothing and reports nothing: every verdict is the tool's. A call that
// throws is sent back as EXCEPTION and ends the server; anything worse (a
// crash, exit(), a hang) ends it as it would any program, and the tool,
// which watches the process, tells how.
//
// <name>-serve is this loop, compiled once, linked with the component and
// its adapter (component.h), in a program of its own.
#pragma once

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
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

#include "ordtest/core/component.h"
#include "ordtest/core/timing.h"
#include "ordtest/server/protocol.h"

namespace ordtest {

// Times calls in CPU time, as ordtest-profile reports them. Each call is
// timed on the call clock; a call longer than kSlowSeconds is compared with
// the process's CPU clock, over all its threads, since the last such reading
// (taken at the last slow call, after a long gap between calls, and at least
// every kPointSeconds): the time no thread was running is taken off it, and a
// call whose threads ran longer than it lasted is charged what they ran, so
// that a call that waits for a worker thread is charged the worker's work.
// The server's own waits between the reading and the call are taken off too,
// so the reading is kept recent: a slow call is charged at most kPointSeconds
// less than its CPU, never the time it was descheduled. Everything else costs
// two clock reads.
class CallTimer {
 public:
  static constexpr double kSlowSeconds = 20e-6;
  static constexpr double kPointSeconds = 50e-6;

  CallTimer() {
    refreshRate();
    readPoint();
  }

  void begin() {
    uint64_t t = clock_.ticks();
    if (t - point_ticks_ > point_every_ticks_) [[unlikely]] {
      readPoint();
      t = clock_.ticks();
    }
    start_ = t;
  }

  // The nanoseconds of the call begun last.
  uint64_t end() {
    const uint64_t t = clock_.ticks();
    uint64_t ticks = t - start_;
    if (ticks > slow_ticks_) [[unlikely]]
      ticks = cpuTicks(t, ticks);
    if ((++calls_ & 1023) == 0) [[unlikely]]
      refreshRate();
    return ticksToNanoseconds(ticks, ns_per_tick_q32_);
  }

 private:
  void refreshRate() {
    seconds_per_tick_ = clock_.secondsPerTick();
    slow_ticks_ = static_cast<uint64_t>(kSlowSeconds / seconds_per_tick_);
    point_every_ticks_ = static_cast<uint64_t>(kPointSeconds / seconds_per_tick_);
    ns_per_tick_q32_ = nanosecondsPerTickQ32(seconds_per_tick_);
  }
  bool readPoint() {
    timespec t{};
    const bool ok = clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0;
    point_cpu_ns_ = nanosecondsOf(t);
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
    if (cpu >= wall) return ticks + static_cast<uint64_t>(cpu - wall);
    return ticks - std::min(ticks, static_cast<uint64_t>(wall - cpu));
  }

  CallClock clock_;
  double seconds_per_tick_ = 1e-9;
  uint64_t ns_per_tick_q32_ = uint64_t{1} << 32;
  uint64_t slow_ticks_ = 0;
  uint64_t point_every_ticks_ = 0;
  uint64_t start_ = 0;
  uint64_t point_ticks_ = 0;
  uint64_t point_cpu_ns_ = 0;
  uint64_t calls_ = 0;
};

// The server's ends of the pipes: requests in, replies out, buffered in the
// shared page when there is one (so that the tool can read what was not
// written yet when the server dies), else in memory of its own. The times
// of calls are kept the same way, in an open block that goes out as one
// TIMS reply before any reply but a RESULT, and at a flush.
class ServerPipes {
 public:
  ServerPipes(int in, int out, protocol::SharedPage* shared) : in_(in), out_(out), shared_(shared) {
    if (shared_ != nullptr) {
      replies_ = reinterpret_cast<char*>(shared_) + protocol::kPageBytes;
      times_ = reinterpret_cast<uint64_t*>(replies_ + protocol::kReplyBufferBytes);
      shared_->start = 0;
      shared_->used = 0;
      shared_->base = 0;
      shared_->times_first = 0;
      shared_->times_count = 0;
    } else {
      own_ = std::make_unique_for_overwrite<char[]>(protocol::kReplyBufferBytes +
                                                    protocol::kTimesBytes);
      replies_ = own_.get();
      times_ = reinterpret_cast<uint64_t*>(replies_ + protocol::kReplyBufferBytes);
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
  // A reply's tag and its words, as many as protocol::kFrames gives it;
  // its tail, if any, follows (bytes(), words()).
  template <uint32_t Tag, class... Words>
  void reply(Words... words) {
    static_assert(protocol::frameIndex(Tag) >= 0, "a tag of no reply");
    static_assert(Tag != protocol::kTimeBlock, "times go through time()");
    if constexpr (Tag != protocol::kResult) closeTimes();
    static_assert(sizeof...(Words) == protocol::kFrames[protocol::frameIndex(Tag)].words,
                  "not the words the reply's frame has");
    char bytes[4 * (1 + sizeof...(Words))];
    protocol::putBytes(bytes, Tag);
    size_t at = 4;
    ((protocol::putBytes(bytes + at, static_cast<uint32_t>(words)), at += 4), ...);
    append(bytes, sizeof bytes);
  }
  void bytes(std::string_view text) { append(text.data(), text.size()); }
  void words(FoundValues found) {
    if constexpr (std::endian::native == std::endian::little) {
      append(reinterpret_cast<const char*>(found.values), found.size * 4);
    } else {
      for (size_t i = 0; i < found.size; ++i) word(found.values[i]);
    }
  }
  // The time of the call numbered sequence, the next after the last one
  // timed: kept in the open block, where the tool finds it should the
  // server die.
  void time(uint64_t sequence, uint64_t nanoseconds) {
    if (times_count_ == 0) {
      times_first_ = sequence;
      if (shared_ != nullptr) shared_->times_first = sequence;
    }
    times_[times_count_++] = nanoseconds;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (shared_ != nullptr) shared_->times_count = times_count_;
    if (times_count_ == protocol::kMaxBlockTimes) [[unlikely]]
      closeTimes();
  }
  // Says that the replies appended so far are whole: the tool may read
  // them from the page should the server die.
  void done() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (shared_ != nullptr) shared_->used = used_;
  }
  // After a child served a component on these pipes (see
  // protocol::kForkComponent): what it read is gone from the pipe, and what
  // it wrote counts in the stream.
  void resumeAfterChild() {
    at_ = end_ = 0;
    used_ = 0;
    times_count_ = 0;
    if (shared_ != nullptr) {
      written_ = shared_->base;
      shared_->used = 0;
      shared_->start = 0;
      shared_->times_count = 0;
    }
  }
  // Writes out the replies, the open block of times last.
  void flush() {
    closeTimes();
    writeOut();
  }

 private:
  static constexpr size_t kBufBytes = size_t{64} << 10;

  // Writes out the replies in the buffer; the open block of times stays.
  void writeOut() {
    done();
    size_t from = 0;
    while (from < used_) {
      const ssize_t n = ::write(out_, replies_ + from, used_ - from);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(protocol::kPipeLostStatus);
      from += static_cast<size_t>(n);
      written_ += static_cast<uint64_t>(n);
      if (shared_ != nullptr) shared_->start = from;
    }
    // Emptied in an order that never describes bytes not in the buffer:
    // start above used is no bytes at all.
    if (shared_ != nullptr) {
      shared_->used = 0;
      shared_->start = 0;
      shared_->base = written_;
    }
    used_ = 0;
  }

  // The open block as a TIMS reply, whole in the buffer before the page
  // forgets it (a reader who finds both takes each time once).
  void closeTimes() {
    if (times_count_ == 0) return;
    const uint32_t count = times_count_;
    times_count_ = 0;
    char head[12];
    protocol::putBytes(head, protocol::kTimeBlock);
    protocol::putBytes(head + 4, static_cast<uint32_t>(times_first_));
    protocol::putBytes(head + 8, count);
    const size_t size = sizeof head + size_t{count} * 8;
    if (used_ + size > protocol::kReplyBufferBytes) writeOut();
    std::memcpy(replies_ + used_, head, sizeof head);
    char* at = replies_ + used_ + sizeof head;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, times_, size_t{count} * 8);
    } else {
      for (size_t i = 0; i < count; ++i) {
        protocol::putBytes(at + 8 * i, static_cast<uint32_t>(times_[i]));
        protocol::putBytes(at + 8 * i + 4, static_cast<uint32_t>(times_[i] >> 32));
      }
    }
    used_ += size;
    done();
    if (shared_ != nullptr) shared_->times_count = 0;
  }

  void append(const char* p, size_t n) {
    if (used_ + n > protocol::kReplyBufferBytes) [[unlikely]] {
      writeOut();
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
      written_ += static_cast<uint64_t>(wrote);
      if (shared_ != nullptr) shared_->base = written_;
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
  uint64_t* times_ = nullptr;  // the open block's, kMaxBlockTimes at most
  uint64_t times_first_ = 0;
  uint32_t times_count_ = 0;
  size_t used_ = 0;
  uint64_t written_ = 0;  // bytes written to the pipe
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
  pipes.reply<protocol::kException>(sequence, flags, type.size());
  pipes.bytes(type);
  pipes.word(static_cast<uint32_t>(message.size()));
  pipes.bytes(message);
  pipes.flush();
}

}  // namespace server_detail

// The component's calls, each through a function of its own that is never
// inlined, cloned or merged: a tool that counts the instructions of each
// call under valgrind (ordtest-scale) finds them by these names,
// ordtest::counted::<keyword>(.
namespace counted {
#if defined(__clang__)
#define ORDTEST_COUNTED [[gnu::noinline]]
#else
#define ORDTEST_COUNTED [[gnu::noipa]]
#endif
ORDTEST_COUNTED inline void AddOrder(const ComponentCalls& calls, void* c, uint32_t first,
                                     uint32_t second) {
  calls.addOrder(c, first, second);
}
ORDTEST_COUNTED inline void DeleteOrders(const ComponentCalls& calls, void* c, uint32_t first,
                                         uint32_t second) {
  calls.deleteOrders(c, first, second);
}
ORDTEST_COUNTED inline FoundValues SearchByDate(const ComponentCalls& calls, void* c,
                                                uint32_t first, uint32_t second) {
  return calls.searchByDate(c, first, second);
}
ORDTEST_COUNTED inline FoundValues SearchByDateOrdering(const ComponentCalls& calls, void* c,
                                                        uint32_t first, uint32_t second) {
  return calls.searchByDateOrdering(c, first, second);
}
#undef ORDTEST_COUNTED
}  // namespace counted

// The component the loop holds: made by START, destroyed by FINISH.
class HeldComponent {
 public:
  explicit HeldComponent(const ComponentCalls& calls) : calls_(calls) {}
  HeldComponent(const HeldComponent&) = delete;
  HeldComponent& operator=(const HeldComponent&) = delete;
  ~HeldComponent() { reset(); }
  void make() { component_ = calls_.make(); }
  // Destroys it; what its destructor throws goes through, the component gone.
  void reset() {
    void* component = component_;
    component_ = nullptr;
    if (component != nullptr) calls_.destroy(component);
  }
  explicit operator bool() const { return component_ != nullptr; }
  void* get() const { return component_; }

 private:
  const ComponentCalls& calls_;
  void* component_ = nullptr;
};

// The server's state and its two kinds of request: a command, and the
// requests around them.
class ServerLoop {
 public:
  // What a request leaves the loop to do.
  enum class Next : uint8_t { kGoOn, kExit, kRefuse };

  ServerLoop(ServerPipes& pipes, protocol::SharedPage* blame, const ComponentCalls& calls)
      : pipes_(pipes), blame_(blame), calls_(calls), order_(calls) {}

  void hello(std::string_view name) {
    name = name.substr(0, protocol::kMaxNameBytes);
    pipes_.reply<protocol::kHello>(
        protocol::kVersion,
        (blame_ != nullptr ? protocol::kWritesBlame | protocol::kSharedReplies : 0) |
            protocol::kTimes | protocol::kForks | (blame_ != nullptr ? protocol::kSharedTimes : 0),
        name.size());
    pipes_.bytes(name);
    pipes_.flush();
  }

  // Carries out an add, delete or search.
  [[gnu::always_inline]] Next command(uint32_t op, uint32_t first, uint32_t second) {
    if (!order_) return Next::kRefuse;  // a command before START: the tool is not ours
    ++sequence_;
    noteBegun(sequence_);
    if (timed_) timer_.begin();
    try {
      switch (op) {
        case protocol::kAddOrder:
          counted::AddOrder(calls_, order_.get(), first, second);
          break;
        case protocol::kDeleteOrders:
          counted::DeleteOrders(calls_, order_.get(), first, second);
          break;
        case protocol::kSearchByDate:
          result_ = counted::SearchByDate(calls_, order_.get(), first, second);
          break;
        default:
          result_ = counted::SearchByDateOrdering(calls_, order_.get(), first, second);
          break;
      }
    } catch (...) {
      server_detail::sendException(pipes_, sequence_);
      return Next::kExit;
    }
    const uint64_t ns = timed_ ? timer_.end() : 0;
    noteFinished(sequence_);
    if (timed_) pipes_.time(sequence_, ns);
    if (protocol::isSearch(op)) {
      if (result_.size > protocol::kMaxListValues) [[unlikely]] {
        // Its length alone: the tool refuses a result over the bound.
        pipes_.reply<protocol::kResult>(sequence_, std::min<size_t>(result_.size, UINT32_MAX));
        pipes_.done();
        return Next::kGoOn;
      }
      pipes_.reply<protocol::kResult>(sequence_, result_.size);
      if (result_.size != 0) pipes_.words(result_);
      pipes_.done();
    }
    return Next::kGoOn;
  }

  // START, FINISH, SYNC, BYE.
  Next control(uint32_t op, uint32_t first) {
    switch (op) {
      case protocol::kStart:
        order_.reset();
        sequence_ = 0;
        noteBegun(0);
        noteFinished(0);
        noteOwnCpu(0);
        timed_ = (first & protocol::kTimeCalls) != 0;
        try {
          order_.make();
        } catch (...) {
          server_detail::sendException(pipes_, 0);
          return Next::kExit;
        }
        pipes_.reply<protocol::kConstructed>();
        pipes_.flush();
        return Next::kGoOn;
      case protocol::kFinish:
        try {
          order_.reset();
        } catch (...) {
          server_detail::sendException(pipes_, sequence_);
          return Next::kExit;
        }
        {
          timespec cpu{};
          if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) noteOwnCpu(nanosecondsOf(cpu));
        }
        pipes_.reply<protocol::kDestroyed>();
        pipes_.flush();
        return Next::kGoOn;
      case protocol::kSync:
        pipes_.reply<protocol::kSynced>(sequence_, sequence_ >> 32);
        pipes_.flush();
        return Next::kGoOn;
      case protocol::kBye:
        pipes_.flush();
        return Next::kExit;
      default:
        return Next::kRefuse;
    }
  }

 private:
  // The call begun and the one finished, each with its complement.
  void noteBegun(uint64_t value) {
    if (blame_ == nullptr) return;
    blame_->began = value;
    blame_->began_check = ~value;
  }
  void noteFinished(uint64_t value) {
    if (blame_ == nullptr) return;
    blame_->finished = value;
    blame_->finished_check = ~value;
  }
  // The process's own CPU time, said before DESTROYED: a forked child's is
  // its run's, which the tool may no longer read from its clock.
  void noteOwnCpu(uint64_t nanoseconds) {
    if (blame_ != nullptr) blame_->component_cpu_ns = nanoseconds;
  }

  ServerPipes& pipes_;
  protocol::SharedPage* blame_;
  const ComponentCalls& calls_;
  HeldComponent order_;
  FoundValues result_;
  CallTimer timer_;
  bool timed_ = false;
  uint64_t sequence_ = 0;
};

namespace server_detail {

enum class Forked : uint8_t {
  kChild,      // in the child, which serves the component
  kInProcess,  // no child could be made: the server serves it itself
  kResumed,    // in the server, after the child served its component to the end
};

// Ends the server as its child ended (a signal, an exit status).
[[noreturn]] inline void endAs(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // the child dumped its own, if any
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Makes the child for a START with kForkComponent. The child gets the write
// end of a pipe in done_fd, to say on it that it served its component to
// the end; a child that says nothing ended some other way.
inline Forked forkForComponent(ServerPipes& pipes, uint32_t cpu_seconds, int& done_fd) {
  pipes.flush();
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) return Forked::kInProcess;
  const pid_t server = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(done[0]);
    ::close(done[1]);
    return Forked::kInProcess;
  }
  if (child == 0) {
    ::close(done[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server) _exit(0);
    rlimit cpu{};
    if (cpu_seconds > 0 && ::getrlimit(RLIMIT_CPU, &cpu) == 0) {
      const rlim_t hard = rlim_t{cpu_seconds} + 1;
      if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > hard) cpu.rlim_max = hard;
      cpu.rlim_cur = std::min<rlim_t>(cpu_seconds, cpu.rlim_max);
      ::setrlimit(RLIMIT_CPU, &cpu);
    }
    done_fd = done[1];
    return Forked::kChild;
  }
  ::close(done[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) _exit(protocol::kPipeLostStatus);
  }
  char byte = 0;
  ssize_t said = 0;
  do {
    said = ::read(done[0], &byte, 1);
  } while (said < 0 && errno == EINTR);
  ::close(done[0]);
  if (said != 1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) endAs(status);
  pipes.resumeAfterChild();
  return Forked::kResumed;
}

}  // namespace server_detail

// Serves the component of calls on the pipes in and out until BYE or the
// end of the input; the shared page blame, when not null, is kept up to
// date. Returns the status the server exits with.
inline int serve(int in, int out, protocol::SharedPage* blame, const ComponentCalls& calls) {
  auto pipes = std::make_unique<ServerPipes>(in, out, blame);
  auto loop = std::make_unique<ServerLoop>(*pipes, blame, calls);
  using Next = ServerLoop::Next;
  using server_detail::Forked;
  loop->hello(calls.name);
  int done_fd = -1;  // in a child: the pipe to say it is done on
  // How a child ends; the server returns its status.
  const auto end = [&](int status) {
    if (done_fd >= 0) {
      pipes->flush();
      _exit(status);
    }
    return status;
  };
  uint32_t op = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  while (pipes->next(op, first, second)) {
    if (op == protocol::kStart && (first & protocol::kForkComponent) != 0 && done_fd < 0 &&
        server_detail::forkForComponent(*pipes, second, done_fd) == Forked::kResumed) {
      continue;
    }
    const Next next =
        protocol::isCall(op) ? loop->command(op, first, second) : loop->control(op, first);
    if (next == Next::kExit) return end(0);
    if (next == Next::kRefuse) return end(2);
    if (op == protocol::kFinish && done_fd >= 0) {
      const char byte = 'd';
      while (::write(done_fd, &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
  }
  pipes->flush();
  return end(0);
}

}  // namespace ordtest
