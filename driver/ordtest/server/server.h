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
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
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
#include <utility>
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

  void hello(std::string_view name, bool snapshots) {
    name = name.substr(0, protocol::kMaxNameBytes);
    pipes_.reply<protocol::kHello>(
        protocol::kVersion,
        (blame_ != nullptr ? protocol::kWritesBlame | protocol::kSharedReplies : 0) |
            protocol::kTimes | protocol::kForks | (blame_ != nullptr ? protocol::kSharedTimes : 0) |
            (snapshots ? protocol::kSnapshots : 0),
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

  // A copy of a run's child made at a snapshot goes on with a run of its
  // own: its commands are numbered from 1 again, untimed.
  void resumed() {
    sequence_ = 0;
    timed_ = false;
    noteBegun(0);
    noteFinished(0);
    noteOwnCpu(0);
    pipes_.reply<protocol::kConstructed>();
    pipes_.flush();
  }
  // Whether a component is held (START was carried out).
  bool holding() const { return static_cast<bool>(order_); }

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

// Takes seconds, when not 0, as this process's RLIMIT_CPU (never above
// the hard limit it has, nor a hard limit above seconds + 1).
inline void limitCpu(uint32_t seconds) {
  rlimit cpu{};
  if (seconds == 0 || ::getrlimit(RLIMIT_CPU, &cpu) != 0) return;
  const rlim_t hard = rlim_t{seconds} + 1;
  if (cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max > hard) cpu.rlim_max = hard;
  cpu.rlim_cur = std::min<rlim_t>(seconds, cpu.rlim_max);
  ::setrlimit(RLIMIT_CPU, &cpu);
}

// The processes of a server that keeps snapshots: the server, the child
// that serves each run, the holders (a copy of a run's child, made at a
// SNAPSHOT, that waits) and the copies a holder makes for the runs resumed
// from it. A holder is not the server's child, so what the server cannot
// see for itself it is told in notes of four words on one pipe, each
// written whole; the server's death reaches the holders as the end of a
// pipe whose writing end only the server holds.
struct Note {
  uint32_t what;
  uint32_t id;  // the snapshot's
  int32_t pid;
  int32_t status;  // kRunEnded: as waitpid() gave it, or kRunNotMade
};
enum : uint32_t {
  kHolderMade = 1,  // holder id is pid
  kRunDone = 2,     // the copy from holder id served its run to the end
  kRunEnded = 3,    // the copy from holder id ended with status
};
inline constexpr int32_t kRunNotMade = -1;  // the holder could not make a copy

struct Family {
  struct Holder {
    uint32_t id;
    pid_t pid;
    int pidfd;  // -1 where the kernel has none
  };
  pid_t server = 0;
  int notes_in = -1;            // the server's
  int notes_out = -1;           // every process's
  int life_in = -1;             // every process's: ends when the server does
  int life_out = -1;            // the server's alone
  std::vector<Holder> holders;  // the server's
  bool ok() const { return notes_out >= 0 && life_in >= 0; }
};
inline Family& family() {
  static Family f;
  return f;
}

// The server's pipes for its family; false when they cannot be made (the
// server then keeps no snapshots).
inline bool makeFamily() {
  Family& f = family();
  f.server = ::getpid();
  int notes[2];
  int life[2];
  if (::pipe2(notes, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (::pipe2(life, O_CLOEXEC) != 0) {
    ::close(notes[0]);
    ::close(notes[1]);
    return false;
  }
  f.notes_in = notes[0];
  f.notes_out = notes[1];
  f.life_in = life[0];
  f.life_out = life[1];
  return true;
}

// In the server's child: what is the server's alone goes.
inline void leaveServer() {
  Family& f = family();
  for (int* fd : {&f.life_out, &f.notes_in}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (const Family::Holder& h : f.holders) {
    if (h.pidfd >= 0) ::close(h.pidfd);
  }
  f.holders.clear();
}

inline void note(const Note& n) {
  while (::write(family().notes_out, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

// The server reads the notes there are, each to on.
template <class On>
void readNotes(On on) {
  Note n{};
  for (;;) {
    const ssize_t got = ::read(family().notes_in, &n, sizeof n);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof n)) return;
    on(n);
  }
}

inline void addHolder(uint32_t id, pid_t pid) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  family().holders.push_back({id, pid, pidfd < 0 ? -1 : pidfd});
}
inline void takeNote(const Note& n) {
  if (n.what == kHolderMade && n.pid > 0) addHolder(n.id, n.pid);
}
inline bool holderAlive(const Family::Holder& h) {
  if (h.pidfd >= 0) {
    pollfd fd{h.pidfd, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
  }
  return ::kill(h.pid, 0) == 0;
}
// Holder id, taken out of the server's list; pid 0 when it has none.
inline Family::Holder takeHolder(uint32_t id) {
  readNotes(takeNote);
  std::vector<Family::Holder>& holders = family().holders;
  for (auto it = holders.begin(); it != holders.end(); ++it) {
    if (it->id != id) continue;
    const Family::Holder h = *it;
    holders.erase(it);
    return h;
  }
  return {id, 0, -1};
}

// DROP id: the holder ends (whoever its parent is now reaps it).
inline void dropHolder(uint32_t id) {
  const Family::Holder h = takeHolder(id);
  if (h.pid > 0) ::kill(h.pid, SIGKILL);
  if (h.pidfd >= 0) ::close(h.pidfd);
}

// Whether this process has no thread but the one that asks: a copy of a
// process keeps only the thread that made it, so a component with threads
// of its own is not copied. False where /proc cannot tell.
// (The server reads its stat line itself: the process layer lies above
// it.)
inline bool onlyThread() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* p = std::strrchr(text, ')');  // the end of the name, which may hold anything
  if (p == nullptr) return false;
  // The fields after the name are separated by single blanks: the number
  // of threads is the 20th field, the name the 2nd.
  for (int field = 2; *p != '\0'; ++p) {
    if (*p == ' ' && ++field == 20) return std::strtol(p + 1, nullptr, 10) == 1;
  }
  return false;
}

enum class Snapshot : uint8_t {
  kMade,
  kNotMade,
  kCopy,  // in a copy the holder made for a run resumed from it
};

// SNAPSHOT id, in a run's child: a holder of the child as it stands. The
// holder waits for the server's signal to make a copy that serves a run
// (and returns kCopy there, its run's id in copy_of), or for the server's
// end. done_fd, the child's pipe to say it is done on, is not the
// holder's.
inline Snapshot takeSnapshot(ServerPipes& pipes, uint32_t id, int& done_fd, uint32_t& copy_of) {
  Family& f = family();
  if (!f.ok() || !onlyThread()) return Snapshot::kNotMade;
  pipes.flush();
  sigset_t usr1;
  sigset_t old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &old);
  char name[17] = {};
  ::prctl(PR_GET_NAME, name);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return Snapshot::kNotMade;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (done_fd >= 0) ::close(done_fd);
    done_fd = -1;
    ::prctl(PR_SET_NAME, "ordtest-holder");
    const int signals = ::signalfd(-1, &usr1, SFD_CLOEXEC);
    const char said = signals >= 0 ? 'r' : 'x';
    while (::write(ready[1], &said, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[1]);
    if (signals < 0) _exit(0);
    const pid_t self = ::getpid();
    for (;;) {
      pollfd fds[2] = {{f.life_in, POLLIN, 0}, {signals, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        _exit(0);
      }
      if (fds[0].revents != 0) _exit(0);  // the server is gone
      signalfd_siginfo asked{};
      if ((fds[1].revents & POLLIN) == 0 ||
          ::read(signals, &asked, sizeof asked) != static_cast<ssize_t>(sizeof asked) ||
          static_cast<pid_t>(asked.ssi_pid) != f.server) {
        continue;
      }
      const pid_t copy = ::fork();
      if (copy == 0) {
        ::close(signals);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) _exit(0);
        ::prctl(PR_SET_NAME, name);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        limitCpu(static_cast<uint32_t>(asked.ssi_int));
        copy_of = id;
        return Snapshot::kCopy;
      }
      int status = kRunNotMade;
      if (copy > 0) {
        while (::waitpid(copy, &status, 0) < 0) {
          if (errno != EINTR) {
            status = SIGKILL;
            break;
          }
        }
      }
      note({kRunEnded, id, copy, status});
    }
  }
  ::close(ready[1]);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  char said = 0;
  ssize_t got = 0;
  do {
    got = holder > 0 ? ::read(ready[0], &said, 1) : 0;
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  if (holder < 0 || got != 1 || said != 'r') {
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    return Snapshot::kNotMade;
  }
  note({kHolderMade, id, holder, 0});
  return Snapshot::kMade;
}

// RESUME id, in the server: holder id makes a copy that serves the run.
// Returns true once the copy served it to the end (the server reads on);
// false when there is no such holder, or it could make no copy, after
// GONE. A copy that ended any other way (or died with its holder) ends the
// server the same way.
inline bool resumeFrom(ServerPipes& pipes, uint32_t id, uint32_t cpu_seconds) {
  const Family::Holder h = takeHolder(id);
  const auto gone = [&] {
    if (h.pidfd >= 0) ::close(h.pidfd);
    if (h.pid > 0) ::kill(h.pid, SIGKILL);
    pipes.reply<protocol::kGone>(id);
    pipes.flush();
    return false;
  };
  if (h.pid <= 0 || !holderAlive(h)) return gone();
  pipes.flush();
  sigval value{};
  value.sival_int = static_cast<int>(cpu_seconds);
  if (::sigqueue(h.pid, SIGUSR1, value) != 0) return gone();
  bool done = false;
  bool ended = false;
  int status = 0;
  const auto take = [&](const Note& n) {
    if (n.id == id && n.what == kRunDone) {
      done = true;
    } else if (n.id == id && n.what == kRunEnded) {
      ended = true;
      status = n.status;
    } else {
      takeNote(n);
    }
  };
  for (;;) {
    pollfd fds[2] = {{family().notes_in, POLLIN, 0}, {h.pidfd, POLLIN, 0}};
    if (::poll(fds, 2, h.pidfd >= 0 ? -1 : 20) < 0 && errno != EINTR)
      _exit(protocol::kPipeLostStatus);
    readNotes(take);
    if (!ended && !holderAlive(h)) {
      readNotes(take);
      if (!ended) {
        ended = true;
        status = SIGKILL;  // its copy died with it
      }
    }
    if (!ended) continue;
    if (status == kRunNotMade) return gone();
    // The holder stays for the next run from it.
    family().holders.push_back(h);
    if (done && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      pipes.resumeAfterChild();
      return true;
    }
    endAs(status);
  }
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
    leaveServer();
    limitCpu(cpu_seconds);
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
  readNotes(takeNote);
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
  using server_detail::Snapshot;
  loop->hello(calls.name, server_detail::makeFamily());
  int done_fd = -1;      // in a forked child: the pipe to say it is done on
  uint32_t copy_of = 0;  // in a copy made from a snapshot: its id
  const auto in_child = [&] { return done_fd >= 0 || copy_of != 0; };
  // How a child ends; the server returns its status.
  const auto end = [&](int status) {
    if (in_child()) {
      pipes->flush();
      _exit(status);
    }
    return status;
  };
  uint32_t op = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  while (pipes->next(op, first, second)) {
    Next next = Next::kGoOn;
    if (protocol::isCall(op)) [[likely]] {
      next = loop->command(op, first, second);
    } else if (op == protocol::kStart && (first & protocol::kForkComponent) != 0 && !in_child() &&
               server_detail::forkForComponent(*pipes, second, done_fd) == Forked::kResumed) {
      continue;
    } else if (op == protocol::kSnapshot) {
      Snapshot made = Snapshot::kNotMade;
      if (in_child() && loop->holding()) {
        made = server_detail::takeSnapshot(*pipes, first, done_fd, copy_of);
      }
      if (made == Snapshot::kCopy) {
        pipes->resumeAfterChild();
        loop->resumed();
      } else {
        pipes->reply<protocol::kSnapped>(first, made == Snapshot::kMade ? 1 : 0);
        pipes->flush();
      }
      continue;
    } else if (op == protocol::kResume || op == protocol::kDrop) {
      if (in_child()) return end(2);  // between runs only
      if (op == protocol::kResume) {
        server_detail::resumeFrom(*pipes, first, second);
      } else {
        server_detail::dropHolder(first);
      }
      continue;
    } else {
      next = loop->control(op, first);
      if (next == Next::kGoOn && op == protocol::kFinish && in_child()) {
        // Says it served its run to the end, and ends.
        if (done_fd >= 0) {
          const char byte = 'd';
          while (::write(done_fd, &byte, 1) < 0 && errno == EINTR) {
          }
        } else {
          server_detail::note({server_detail::kRunDone, copy_of, 0, 0});
        }
        _exit(0);
      }
    }
    if (next == Next::kExit) return end(0);
    if (next == Next::kRefuse) return end(2);
  }
  pipes->flush();
  return end(0);
}

}  // namespace ordtest
