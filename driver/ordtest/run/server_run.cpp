#include "ordtest/run/server_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/signals.h"
#include "ordtest/core/summary.h"
#include "ordtest/run/conversation.h"
#include "ordtest/run/proc.h"
#include "ordtest/run/server_channel.h"
#include "ordtest/run/subprocess.h"
#include "ordtest/server/protocol.h"

namespace ordtest {

namespace {

namespace p = protocol;

constexpr uint64_t kBatch = 4096;         // commands between two SYNCs
constexpr uint64_t kWindow = 8 * kBatch;  // commands in flight at most
constexpr double kQuietSeconds = 0.05;    // the longest wait between looks at the server
constexpr double kEndingSeconds = 1.0;    // how long a server that closed its pipe may take to end
constexpr double kLimitLookSeconds = 0.01;  // how often the CPU clock is read
constexpr double kTreeLookSeconds = 0.1;    // how often the descendants' CPU is read

using server_channel::Pipe;
using server_channel::SharedMap;

uint32_t opOf(Keyword keyword) {
  switch (keyword) {
    case Keyword::kAddOrder:
      return p::kAddOrder;
    case Keyword::kDeleteOrders:
      return p::kDeleteOrders;
    case Keyword::kSearchByDate:
      return p::kSearchByDate;
    default:
      return p::kSearchByDateOrdering;
  }
}

class ServerRun;
thread_local ServerRun* reading_run = nullptr;  // the run a limited reader answers to
// After a run with a real-time limit, the monotonic time its limit would
// have been reached: a reader that reads on after it (the rest of the
// answers) stops there.
thread_local double reading_deadline = 0;

// One run: the commands of source sent to the server on channel in
// batches, what comes back checked and handed to the observer, the limits
// watched, and how the run ended told in an Outcome. Three parts:
//  - the transport (exchange, writeRequests, readReplies, readOutput,
//    lastReplies, over server_channel.h): the poll loop over the request,
//    reply and output pipes, and the salvage of the replies the server left
//    in its shared page;
//  - the conversation (talk_, a Conversation, fed by fill and handle): what
//    was sent and what came back, and the rules a reply must keep (see
//    conversation.h); a reply that breaks one is a protocol failure;
//  - the supervision (until, limitPassed, serverEnded, interrupted, blame,
//    readScheduling): the limits, charged as chargedSeconds() and
//    componentSeconds() say, and the classification of how the server
//    ended. The flags say how far the run got: constructed_ (CONSTRUCTED
//    came), source_done_ (no command left to send), destroyed_
//    (DESTROYED came), bye_ (BYE sent), completed_ (the server then ended
//    with status 0), replies_ended_ (the reply pipe reached its end),
//    exception_ (an EXCEPTION came), read_stopped_ (a limited reader
//    stopped); kept_, that the server waits for the next run's START.
// The references alias the channel's members, which outlive the run.
class ServerRun {
 public:
  // A run on channel, which it starts when it has not been; with keep, a
  // server that can fork is left running for the next run when this one
  // completes.
  ServerRun(const RunSettings& settings, CommandSource* source, RunObserver* observer,
            ServerChannel& channel, bool keep = false)
      : settings_(settings),
        source_(source),
        observer_(observer),
        channel_(channel),
        server_(channel.server),
        requests_(channel.requests),
        replies_(channel.replies),
        shared_(channel.shared),
        hello_(channel.hello),
        has_hello_(channel.has_hello),
        keep_(keep),
        parser_(channel.parser),
        replies_read_(channel.replies_read) {
    outcome_.limits = settings.limits;
  }

  // Whether the server is left running, for the next run on the channel.
  bool kept() const { return kept_; }

  // The real time left before the limit (the tool's reading counts, its
  // blocked output does not); a day without a limit.
  double wallLeft() const {
    return settings_.limits.wall_seconds > 0 ? settings_.limits.wall_seconds - chargedSeconds()
                                             : 86400;
  }
  // A limited reader stopped.
  void stopReading() { read_stopped_ = true; }
  // How long since the run last looked at its server.
  double heldFor() const { return monotonicSeconds() - last_exchange_; }

  Outcome run(ServerHello* hello);

 private:
  Outcome runHere(ServerHello* hello);
  bool start();
  // Waits until done() or the run must end; false then, with outcome_ set.
  template <class Done>
  bool until(Done done);
  bool exchange();
  void fill();
  void request(uint32_t op, uint32_t first, uint32_t second) {
    char* at = out_.data() + out_end_;
    p::putBytes(at, op);
    p::putBytes(at + 4, first);
    p::putBytes(at + 8, second);
    out_end_ += p::kRequestBytes;
  }
  bool writeRequests();
  bool readReplies();
  bool readOutput();
  bool handleParsed();
  bool lastReplies();
  bool handle(const p::Reply& reply);
  bool handleResult(const p::Reply& reply);
  bool handleTime(const p::Reply& reply);
  bool handleSynced(const p::Reply& reply);
  bool protocolFailure(const std::string& why);
  bool timesHold();
  bool readStopped();
  bool interrupted();
  bool serverEnded();
  bool limitPassed();
  void blame();
  Command commandAt(uint64_t sequence) const { return talk_.commandAt(sequence); }
  double chargedSeconds() const {
    const double waited =
        (settings_.output != nullptr ? settings_.output->writeSeconds() - output_start_ : 0) +
        (observer_ != nullptr ? observer_->waitedSeconds() : 0);
    return monotonicSeconds() - start_ - waited - queued_;
  }
  // Reads how the server's processes were scheduled: the time they waited
  // for a CPU, which the real-time limit does not count, and whether any
  // is running.
  void readScheduling();
  bool forking() const { return keep_ && (hello_.flags & p::kForks) != 0; }
  double componentSeconds() const;
  void findComponent();

  const RunSettings& settings_;
  CommandSource* source_;
  RunObserver* observer_;
  Outcome outcome_;
  ServerChannel& channel_;
  Subprocess& server_;
  Pipe& requests_;
  Pipe& replies_;
  SharedMap& shared_;
  ServerHello& hello_;
  bool& has_hello_;
  bool keep_;
  bool kept_ = false;
  clockid_t component_clock_{};  // the child's, when the component runs in one
  bool has_component_clock_ = false;
  bool constructed_ = false;
  bool destroyed_ = false;
  bool bye_ = false;
  bool replies_ended_ = false;
  bool source_done_ = false;
  bool exception_ = false;
  bool completed_ = false;
  bool read_stopped_ = false;
  uint64_t exception_sequence_ = 0;

  std::vector<Command> commands_ = std::vector<Command>(kBatch);  // read, not yet sent
  // Requests not yet written: [out_at_, out_end_); room for the window's
  // commands and the SYNC after each batch, and the requests around them.
  std::vector<char> out_ = std::vector<char>((kWindow + 2 * kBatch + 16) * p::kRequestBytes);
  size_t out_at_ = 0;
  size_t out_end_ = 0;
  p::ReplyParser& parser_;
  uint64_t& replies_read_;  // bytes read from the reply pipe
  std::vector<uint32_t> incoming_;

  Conversation talk_{observer_, outcome_.counts, settings_.timed};
  uint64_t number_ = 0;

  double calls_cpu_start_ = 0;  // the component's CPU clock as the calls began
  double tree_cpu_start_ = 0;   // the CPU of the server and all beneath it, then (before
                                // that, as the run began)
  double next_tree_look_ = 0;

  // The time the server's processes waited for a CPU in this run: a busy
  // machine's, not the component's. Read when the real-time limit looks
  // passed, and as a run fails by a limit.
  double queued_base_ = 0;      // what a server kept from the last run had waited before
  double server_cpu_base_ = 0;  // ... and the CPU time it had used before
  double queued_ = 0;
  int running_threads_ = 0;  // at the last reading, the threads in state R
  bool scheduling_read_ = false;

  double start_ = 0;
  double last_exchange_ = 0;
  double output_start_ = 0;
  double next_limit_look_ = 0;
};

Outcome ServerRun::run(ServerHello* hello) {
  ServerRun* const outer = reading_run;
  reading_run = this;
  Outcome outcome = runHere(hello);
  reading_run = outer;
  reading_deadline =
      settings_.limits.wall_seconds > 0 ? monotonicSeconds() + std::max(0.0, wallLeft()) : 0;
  return outcome;
}

Outcome ServerRun::runHere(ServerHello* hello) {
  start_ = last_exchange_ = monotonicSeconds();
  output_start_ = settings_.output != nullptr ? settings_.output->writeSeconds() : 0;
  if (!channel_.started) {
    channel_.started = true;
    if (!start()) return outcome_;
  } else if (server_.running()) {
    queued_base_ = schedulingOf("/proc", server_.pid()).queued_seconds;
    server_cpu_base_ = server_.cpuSeconds();
    tree_cpu_start_ = server_.treeCpuSeconds();
  }
  const bool ran = [&] {
    outcome_.stage = Stage::kStarting;
    if (!until([&] { return has_hello_; })) return false;
    if (hello != nullptr) *hello = hello_;
    if (settings_.timed && (hello_.flags & p::kTimes) == 0) {
      outcome_.kind = Outcome::Kind::kNotStarted;
      outcome_.error =
          "the component server " + settings_.server + " cannot time calls (its hello says so)";
      return false;
    }
    if (source_ == nullptr) {
      destroyed_ = true;  // nothing was constructed
      return true;
    }
    request(p::kStart, (settings_.timed ? p::kTimeCalls : 0) | (forking() ? p::kForkComponent : 0),
            forking() ? settings_.limits.backstopSeconds() : 0);
    outcome_.stage = Stage::kConstructor;
    if (!until([&] { return constructed_; })) return false;
    if (forking()) findComponent();
    calls_cpu_start_ = componentSeconds();
    tree_cpu_start_ = server_.treeCpuSeconds();
    outcome_.stage = Stage::kBetween;
    if (!until([&] {
          fill();
          return talk_.stopped() || (source_done_ && talk_.settled());
        })) {
      return false;
    }
    if (talk_.stopped()) return true;
    if (settings_.timed && !timesHold()) return false;
    request(p::kFinish, 0, 0);
    outcome_.stage = Stage::kDestructor;
    if (!until([&] { return destroyed_; })) return false;
    outcome_.stage = Stage::kDone;
    return true;
  }();
  const double cpu_before = componentSeconds();
  if (ran && !talk_.stopped() && forking() && parser_.pending() == 0) {
    kept_ = true;  // the server waits for the next START
    outcome_.kind = Outcome::Kind::kCompleted;
  } else if (ran && !talk_.stopped()) {
    // The server must end by itself, and with status 0.
    request(p::kBye, 0, 0);
    bye_ = true;
    if (until([&] { return completed_; })) outcome_.kind = Outcome::Kind::kCompleted;
  } else if (ran) {
    outcome_.kind = Outcome::Kind::kCompleted;
  }
  if (!kept_ && server_.running()) server_.kill();
  // What is left in the output pipe, when the server is gone (a kept one's
  // next run reads on).
  if (!kept_) {
    while (readOutput()) {
    }
  }
  outcome_.tmp_peak_bytes = server_.tmpPeakBytes();
  if (outcome_.kind == Outcome::Kind::kCompleted) outcome_.stage = Stage::kDone;
  outcome_.wall_seconds = monotonicSeconds() - start_;
  outcome_.cpu_seconds =
      has_component_clock_ ? cpu_before : server_.cpuSeconds() - server_cpu_base_;
  // What the sandbox's /tmp and /dev/shm held is memory too.
  outcome_.peak_rss_kib =
      static_cast<uint64_t>(server_.usage().ru_maxrss) + outcome_.tmp_peak_bytes / 1024;
  if (settings_.limits.memory_mib > 0) {
    const bool bad_alloc =
        outcome_.kind == Outcome::Kind::kException && outcome_.exception_type == "std::bad_alloc";
    const bool near_limit = outcome_.kind == Outcome::Kind::kSignalled &&
                            outcome_.peak_rss_kib * 10 >= settings_.limits.memory_mib * 1024 * 9;
    outcome_.memory_limit_reached = bad_alloc || near_limit;
  }
  return outcome_;
}

// The child the server made for the component: the one child of the
// server's main thread. Its CPU clock is the one the limit is read on.
void ServerRun::findComponent() {
  const std::vector<pid_t> children = childrenOf("/proc", server_.pid());
  if (!children.empty() && ::clock_getcpuclockid(children.front(), &component_clock_) == 0) {
    has_component_clock_ = true;
  }
}

void ServerRun::readScheduling() {
  if (!server_.running()) return;
  const Scheduling now = schedulingOf("/proc", server_.pid());
  if (now.threads == 0) return;
  queued_ = std::max(queued_, now.queued_seconds - queued_base_);
  running_threads_ = now.running;
  scheduling_read_ = true;
}

double ServerRun::componentSeconds() const {
  if (has_component_clock_) {
    timespec t{};
    if (::clock_gettime(component_clock_, &t) == 0) {
      return secondsOf(t);
    }
  }
  // Until the component's child is found (and for a server that does not
  // fork), the server's own CPU time in this run.
  return server_.cpuSeconds() - server_cpu_base_;
}

bool ServerRun::start() {
  if (!requests_.ok() || !replies_.ok() || !channel_.output.ok()) {
    outcome_.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // Room for a few batches each way.
  ::fcntl(requests_.write(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(replies_.write(), F_SETPIPE_SZ, 1 << 20);
  SpawnRequest request;
  request.path = settings_.server;
  if (!settings_.runner.empty()) {
    request.path = settings_.runner.front();
    request.arguments.assign(settings_.runner.begin() + 1, settings_.runner.end());
    request.arguments.push_back(settings_.server);
    request.also_visible = {settings_.server};
  }
  request.limits = settings_.limits;
  request.sandbox = settings_.sandbox;
  request.descriptors = {{-1, 0},
                         {channel_.output.write(), 1},
                         {channel_.output.write(), 2},
                         {requests_.read(), p::kRequestFd},
                         {replies_.write(), p::kReplyFd}};
  if (shared_.fd() >= 0) request.descriptors.emplace_back(shared_.fd(), p::kBlameFd);
  request.descriptors.insert(request.descriptors.end(), settings_.descriptors.begin(),
                             settings_.descriptors.end());
  if (!server_.spawn(request)) {
    outcome_.error = "cannot start the component server " + server_.error();
    return false;
  }
  requests_.closeRead();
  replies_.closeWrite();
  channel_.output.closeWrite();
  setNonBlocking(requests_.write());
  setNonBlocking(replies_.read());
  setNonBlocking(channel_.output.read());
  return true;
}

// Reads commands into requests up to the window; checks with no search
// pending before them are done at once.
void ServerRun::fill() {
  while (!source_done_ && !talk_.stopped() && talk_.roomFor(kWindow)) {
    const size_t got = source_->read(commands_.data(), commands_.size(), number_);
    if (got < commands_.size()) source_done_ = true;
    for (size_t i = 0; i < got && !talk_.stopped(); ++i) {
      const Command& command = commands_[i];
      if (talk_.add(command)) request(opOf(command.keyword), command.first, command.second);
    }
    if (got > 0) number_ = commands_[got - 1].number;
    break;
  }
  if (talk_.syncDue()) {
    request(p::kSync, 0, 0);
    talk_.syncSent();
  }
}

template <class Done>
bool ServerRun::until(Done done) {
  while (!done()) {
    if (read_stopped_ || !exchange()) return read_stopped_ ? readStopped() : false;
  }
  return !read_stopped_ || readStopped();
}

// A limited reader's wait: until its descriptor is readable, a signal came,
// or the run's real-time limit passed (without a run, no limit). While a
// run is on, a signal or the limit stops the reading only when the reading
// is what holds the run: it waits for a writer, or the run has not got back
// to its server for a while (an endless file); else the run's own loop
// decides, with the verdict that belongs to the server.
bool waitToRead(void* /*context*/, int fd) {
  constexpr double kHeldSeconds = 0.2;
  for (bool blocked = false;; blocked = true) {
    const double left = reading_run != nullptr ? reading_run->wallLeft()
                        : reading_deadline > 0 ? reading_deadline - monotonicSeconds()
                                               : 86400;
    const bool held = reading_run == nullptr || blocked || reading_run->heldFor() > kHeldSeconds;
    if (held && (Interrupts::signal() != 0 || left <= 0)) {
      if (reading_run != nullptr) reading_run->stopReading();
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {Interrupts::wakeFd(), POLLIN, 0}};
    const double wait = blocked ? std::max(0.0, std::min(0.1, left)) : 0;
    const int ready = ::poll(fds, 2, blocked ? static_cast<int>(wait * 1000) + 1 : 0);
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

// The run's reading stopped at a signal or at the real-time limit.
bool ServerRun::readStopped() {
  if (Interrupts::signal() != 0) return interrupted();
  server_.kill();
  {
    outcome_.kind = Outcome::Kind::kReadTimeout;
    outcome_.error =
        "reading the test case or its answers did not end within the real-time "
        "limit of " +
        formatNumber(settings_.limits.wall_seconds) + " s";
  }
  return false;
}

// One round: writes what it can, reads what came, looks at the server and
// the limits. False when the run must end.
bool ServerRun::exchange() {
  if (out_at_ == out_end_ && bye_ && requests_.write() >= 0) requests_.closeWrite();
  pollfd fds[4] = {};
  fds[0] = {replies_.read(), POLLIN, 0};
  const bool writing = out_at_ < out_end_ && requests_.write() >= 0;
  fds[1] = {writing ? requests_.write() : -1, POLLOUT, 0};
  fds[2] = {settings_.uninterruptible ? -1 : Interrupts::wakeFd(), POLLIN, 0};
  fds[3] = {channel_.output.read(), POLLIN, 0};
  double wait = kQuietSeconds;
  if (settings_.limits.wall_seconds > 0) {
    wait = std::min(wait, std::max(0.0, settings_.limits.wall_seconds - chargedSeconds()));
  }
  const int ready = ::poll(fds, 4, static_cast<int>(wait * 1000) + 1);
  if (ready < 0 && errno != EINTR)
    return protocolFailure(std::string("poll: ") + std::strerror(errno));
  if (Interrupts::signal() != 0 && !settings_.uninterruptible) return interrupted();
  if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !writeRequests()) {
    return false;
  }
  if ((fds[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readOutput();
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readReplies()) return false;
  if (exception_ || replies_ended_ || server_.poll()) return serverEnded();
  if (limitPassed()) return false;
  last_exchange_ = monotonicSeconds();
  return true;
}

// A signal came to the tool: from the component, a failure of its; else an
// interruption.
bool ServerRun::interrupted() {
  server_.kill();
  read_stopped_ = false;
  if (!lastReplies()) return false;
  blame();
  outcome_.signal = Interrupts::signal();
  const bool from_component =
      isDescendant(Interrupts::sender(), server_.pid()) || Interrupts::sender() == server_.pid();
  outcome_.kind = from_component ? Outcome::Kind::kSignalledTool : Outcome::Kind::kInterrupted;
  if (from_component) Interrupts::clear();
  return false;
}

bool ServerRun::writeRequests() {
  while (out_at_ < out_end_) {
    const ssize_t n = ::write(requests_.write(), out_.data() + out_at_, out_end_ - out_at_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The server no longer reads: it has ended, or closed its pipe.
      requests_.closeWrite();
      out_at_ = out_end_ = 0;
      replies_ended_ = true;
      return true;
    }
    out_at_ += static_cast<size_t>(n);
  }
  // What is left moves to the front, so that the window's requests fit.
  if (out_at_ > 0) {
    std::memmove(out_.data(), out_.data() + out_at_, out_end_ - out_at_);
    out_end_ -= out_at_;
    out_at_ = 0;
  }
  return true;
}

bool ServerRun::readReplies() {
  constexpr size_t kBlock = size_t{256} << 10;
  for (int rounds = 0; rounds < 64; ++rounds) {
    const ssize_t n = ::read(replies_.read(), parser_.room(kBlock), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      replies_ended_ = true;
      break;
    }
    parser_.added(static_cast<size_t>(n));
    replies_read_ += static_cast<uint64_t>(n);
    if (!handleParsed()) return false;
    if (exception_ || static_cast<size_t>(n) < kBlock) break;
  }
  return true;
}

// What the server wrote to its standard output and error; a closed end
// is closed here too, so that it is not polled again. Returns whether more
// may be there at once.
bool ServerRun::readOutput() {
  const int fd = channel_.output.read();
  if (fd < 0) return false;
  char block[size_t{64} << 10];
  for (int rounds = 0; rounds < 16; ++rounds) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      channel_.output.closeRead();
      return false;
    }
    outcome_.output.add({block, static_cast<size_t>(n)});
  }
  return true;
}

// After the server ended: what it wrote before, and what it had not
// written yet.
bool ServerRun::lastReplies() {
  if (!replies_ended_ && !readReplies()) return false;
  if ((hello_.flags & p::kSharedReplies) != 0) {
    const std::string_view rest = shared_.unwritten(replies_read_);
    parser_.feed(rest.data(), rest.size());
    if (!handleParsed()) return false;
  }
  return true;
}

bool ServerRun::handleParsed() {
  p::Reply reply;
  for (;;) {
    const p::ReplyParser::Status status = parser_.next(reply, incoming_);
    if (status == p::ReplyParser::Status::kMore) return true;
    if (status == p::ReplyParser::Status::kMalformed) {
      const uint32_t culprit = parser_.culprit();
      protocolFailure(parser_.why());
      // A result over the bound names its search, when it was in flight.
      if (talk_.unconfirmed(culprit)) {
        outcome_.stage = Stage::kCall;
        outcome_.command = commandAt(culprit);
        outcome_.command_last = Command();
      }
      return false;
    }
    if (!handle(reply)) return false;
    if (exception_) return true;
  }
}

bool ServerRun::handle(const p::Reply& reply) {
  const auto unexpected = [&](const char* what) {
    return protocolFailure(std::string("the server sent ") + what + " it was not asked for");
  };
  switch (reply.tag) {
    case p::kHello:
      if (has_hello_) return unexpected("a second hello");
      if (reply.a != p::kVersion) {
        return protocolFailure("the server speaks protocol version " + std::to_string(reply.a) +
                               ", not " + std::to_string(p::kVersion));
      }
      has_hello_ = true;
      hello_ = {reply.a, reply.b, reply.text};
      return true;
    case p::kConstructed:
      if (outcome_.stage != Stage::kConstructor || constructed_) return unexpected("CONSTRUCTED");
      constructed_ = true;
      return true;
    case p::kDestroyed:
      if (outcome_.stage != Stage::kDestructor || destroyed_) return unexpected("DESTROYED");
      destroyed_ = true;
      return true;
    case p::kResult:
      return handleResult(reply);
    case p::kTime:
      return handleTime(reply);
    case p::kSynced:
      return handleSynced(reply);
    case p::kException:
      if (outcome_.stage != Stage::kConstructor && outcome_.stage != Stage::kDestructor &&
          outcome_.stage != Stage::kBetween) {
        return unexpected("an exception");
      }
      exception_ = true;
      exception_sequence_ = reply.a;
      outcome_.exception_type = reply.text;
      outcome_.exception_message = reply.detail;
      outcome_.standard_exception = (reply.b & p::kStandardException) != 0;
      return true;
    default:
      return protocolFailure("the server sent an unknown reply");
  }
}

// A search's result: for the search in flight, the oldest one waiting.
bool ServerRun::handleResult(const p::Reply& reply) {
  const std::string why = talk_.result(reply.a, incoming_);
  return why.empty() || protocolFailure(why);
}

// A call's time: for the next command, in order, when timing was asked for.
bool ServerRun::handleTime(const p::Reply& reply) {
  const std::string why = talk_.time(reply.a, reply.nanoseconds);
  return why.empty() || protocolFailure(why);
}

// SYNCED: for the oldest SYNC waiting, every search before it answered (and
// timed, when timing was asked for).
bool ServerRun::handleSynced(const p::Reply& reply) {
  const std::string why = talk_.synced(reply.a | uint64_t{reply.b} << 32);
  return why.empty() || protocolFailure(why);
}

// Where the run stood when the server failed: the one command the blame
// page names when it lies within what was in flight, else the range.
void ServerRun::blame() {
  if (outcome_.stage != Stage::kBetween) return;
  const p::SharedPage page = shared_.read();
  outcome_.stack_overflow = page.stack_overflow == p::kStackOverflow;
  const bool believed = (hello_.flags & p::kWritesBlame) != 0 && page.began_check == ~page.began &&
                        page.finished_check == ~page.finished &&
                        page.finished >= talk_.confirmed() && page.began <= talk_.sent() &&
                        (page.began == page.finished || page.began == page.finished + 1);
  if (exception_) {
    const uint64_t s = exception_sequence_;
    if (s > talk_.confirmed() && s <= talk_.sent()) {
      outcome_.stage = Stage::kCall;
      outcome_.command = commandAt(s);
      return;
    }
  } else if (believed && page.began == page.finished + 1) {
    outcome_.stage = Stage::kCall;
    outcome_.command = commandAt(page.began);
    return;
  } else if (believed) {
    outcome_.command = commandAt(page.finished);
    return;
  }
  if (talk_.confirmed() == talk_.sent()) {
    outcome_.command = commandAt(talk_.sent());  // between calls, after the last
    return;
  }
  outcome_.stage = Stage::kCall;
  outcome_.command = commandAt(talk_.confirmed() + 1);
  if (talk_.sent() > talk_.confirmed() + 1) outcome_.command_last = commandAt(talk_.sent());
}

// The times the server sent are its own word; its CPU clock is the tool's
// reading. Times that add up to much less than the CPU it used in its calls
// (beyond what its loop costs a command) were forged.
bool ServerRun::timesHold() {
  constexpr double kLoopSeconds = 2e-6;  // the most the server's loop costs a command
  constexpr double kSlack = 0.05;
  const double used = componentSeconds() - calls_cpu_start_;
  const double timed = static_cast<double>(talk_.timedNanoseconds()) * 1e-9;
  const double calls = used - static_cast<double>(talk_.sent()) * kLoopSeconds - kSlack;
  if (calls <= 0 || timed * 4 >= calls) return true;
  return protocolFailure("the server's times add up to " + formatNumber(timed) +
                         " s, but it used " + formatNumber(used) + " s of CPU time in its calls");
}

bool ServerRun::protocolFailure(const std::string& why) {
  server_.kill();
  blame();
  outcome_.kind = Outcome::Kind::kProtocol;
  outcome_.error = "protocol: " + why;
  return false;
}

// The server has ended, or closed its pipe, or sent an exception: says how
// the run ended.
bool ServerRun::serverEnded() {
  if (!server_.wait(kEndingSeconds)) {
    if (exception_) {
      server_.kill();
    } else {
      return protocolFailure(replies_ended_ ? "the server closed its pipes"
                                            : "the server went silent");
    }
  }
  if (!exception_ && !lastReplies()) return false;
  blame();
  const int status = server_.status();
  if (exception_) {
    outcome_.kind = Outcome::Kind::kException;
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU &&
             settings_.limits.cpu_seconds > 0) {
    outcome_.kind = Outcome::Kind::kCpuTimeout;  // the backstop
  } else if (WIFSIGNALED(status)) {
    outcome_.kind = Outcome::Kind::kSignalled;
    outcome_.signal = WTERMSIG(status);
    outcome_.stack_overflow = outcome_.stack_overflow && outcome_.signal == SIGSEGV;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == p::kPipeLostStatus) {
    outcome_.kind = Outcome::Kind::kProtocol;
    outcome_.error =
        "protocol: the server lost its pipes to the tool (descriptor 3 or 4 closed or replaced)";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && bye_ && destroyed_ &&
             parser_.pending() == 0) {
    completed_ = true;
    return true;
  } else {
    outcome_.kind = Outcome::Kind::kExited;
    outcome_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  return false;
}

bool ServerRun::limitPassed() {
  const Limits& limits = settings_.limits;
  const auto wallPassed = [&] {
    if (limits.wall_seconds <= 0 || chargedSeconds() < limits.wall_seconds) return false;
    readScheduling();  // what waited for a CPU does not count
    return chargedSeconds() >= limits.wall_seconds;
  };
  if (wallPassed()) {
    outcome_.kind = Outcome::Kind::kWallTimeout;
  } else if (limits.cpu_seconds > 0 && monotonicSeconds() >= next_limit_look_) {
    next_limit_look_ = monotonicSeconds() + kLimitLookSeconds;
    // What the component's descendants use counts too, read less often.
    bool passed = componentSeconds() >= limits.cpu_seconds;
    if (!passed && outcome_.stage != Stage::kStarting && monotonicSeconds() >= next_tree_look_) {
      next_tree_look_ = monotonicSeconds() + kTreeLookSeconds;
      passed = server_.treeCpuSeconds() - tree_cpu_start_ >= limits.cpu_seconds;
    }
    if (!passed) return false;
    outcome_.kind = Outcome::Kind::kCpuTimeout;
  } else {
    return false;
  }
  readScheduling();
  if (scheduling_read_) {
    outcome_.cpu_wait_seconds = queued_;
    if (outcome_.kind == Outcome::Kind::kWallTimeout) outcome_.blocked = running_threads_ == 0;
  }
  const Outcome::Kind kind = outcome_.kind;
  server_.kill();
  if (lastReplies()) {
    outcome_.kind = kind;
    blame();
  }
  return true;
}

}  // namespace

void limitReading(TokenReader& reader) { reader.setWait(waitToRead, nullptr); }

Outcome runOnServer(const RunSettings& settings, CommandSource& source, RunObserver& observer,
                    ServerHello* hello) {
  Outcome outcome;
  {
    const DescendantScope scope;
    ServerChannel channel;
    ServerRun run(settings, &source, &observer, channel);
    outcome = run.run(hello);
  }
  return outcome;
}

WarmServer::WarmServer(RunSettings settings) : settings_(std::move(settings)) {}
WarmServer::~WarmServer() = default;

Outcome WarmServer::run(CommandSource& source, RunObserver& observer, const Limits* limits) {
  if (!channel_) channel_ = std::make_unique<ServerChannel>();
  RunSettings settings = settings_;
  if (limits != nullptr) settings.limits = *limits;
  ServerRun run(settings, &source, &observer, *channel_, true);
  Outcome outcome = run.run(nullptr);
  if (!run.kept()) channel_.reset();
  return outcome;
}

bool askServer(const std::string& server, ServerHello& hello, std::string& error) {
  RunSettings settings;
  settings.server = server;
  settings.limits.wall_seconds = 10;
  Outcome outcome;
  {
    const DescendantScope scope;
    ServerChannel channel;
    ServerRun run(settings, nullptr, nullptr, channel);
    outcome = run.run(&hello);
  }
  if (outcome.kind == Outcome::Kind::kCompleted) return true;
  error = outcome.error.empty() ? "the server did not say hello" : outcome.error;
  return false;
}

}  // namespace ordtest
