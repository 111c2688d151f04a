#include "ordtest/run/server_run.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/signals.h"
#include "ordtest/core/summary.h"
#include "ordtest/process/proc.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/conversation.h"
#include "ordtest/run/supervision.h"
#include "ordtest/run/transport.h"
#include "ordtest/server/protocol.h"

namespace ordtest {

namespace {

namespace p = protocol;

constexpr uint64_t kBatch = 4096;         // commands between two SYNCs
constexpr uint64_t kWindow = 8 * kBatch;  // commands in flight at most
constexpr double kQuietSeconds = 0.05;    // the longest wait between looks at the server
constexpr double kEndingSeconds = 1.0;    // how long a server that closed its pipe may take to end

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

// What a run on a kept server does with its snapshots: goes on from one
// (from), takes one before the first command numbered above take_after
// (take_id its id), drops others first; and what came of the one taken.
struct SnapshotJob {
  const WarmServer::Held* from = nullptr;
  uint64_t take_after = 0;
  uint32_t take_id = 0;
  std::vector<uint32_t> drop;
  bool taken = false;  // made, and its holder found
  bool made = false;   // made (found or not: one not found is dropped)
  pid_t holder = 0;
  Command search;
  std::vector<uint32_t> result;
};

// The name a snapshot's holder takes (see server.h).
constexpr std::string_view kHolderName = "ordtest-holder";

// One run: the commands of source sent to the server on channel in
// batches, what comes back checked and handed to the observer, the limits
// watched, and how the run ended told in an Outcome. It joins three parts:
//  - the transport (transport_, transport.h): the bytes over the pipes;
//  - the conversation (talk_, conversation.h): what was sent and what came
//    back, and the rules a reply must keep; a reply that breaks one is a
//    protocol failure;
//  - the supervision (meter_, blameOf and endedBy, supervision.h): the
//    limits and what the run is charged, where a failure lies, how the
//    server ended.
// What is left here is the run's course, in its stages (outcome_.stage),
// with flags that say how far it got: constructed_ (CONSTRUCTED came),
// source_done_ (no command left to send), destroyed_ (DESTROYED came),
// bye_ (BYE sent), completed_ (the server then ended with status 0),
// exception_ (an EXCEPTION came), read_stopped_ (a limited reader stopped);
// kept_, that the server waits for the next run's START.
class ServerRun final : public ReadingLimit::Run {
 public:
  // A run on channel, which it starts when it has not been; with keep, a
  // server that can fork is left running for the next run when this one
  // completes.
  ServerRun(const RunSettings& settings, CommandSource* source, RunObserver* observer,
            ServerChannel& channel, bool keep = false, SnapshotJob* snapshots = nullptr)
      : settings_(settings),
        source_(source),
        observer_(observer),
        channel_(channel),
        keep_(keep),
        snapshots_(snapshots),
        meter_(settings, observer, channel.server) {
    outcome_.limits = settings.limits;
    if (snapshots_ != nullptr) take_after_ = snapshots_->take_after;
  }

  // Whether the server is left running, for the next run on the channel.
  bool kept() const { return kept_; }

  // The real time left before the limit (the tool's reading counts, its
  // blocked output does not); a day without a limit.
  double wallLeft() const override { return meter_.wallLeft(); }
  // A limited reader stopped.
  void stopReading() override { read_stopped_ = true; }
  // How long since the run last looked at its server.
  double heldFor() const override { return monotonicSeconds() - last_exchange_; }

  Outcome run(ServerHello* hello);

 private:
  bool start();
  bool course(ServerHello* hello);
  void keepAfterStop();
  void end(bool ran);
  // Waits until done() or the run must end; false then, with outcome_ set.
  template <class Done>
  bool until(Done done);
  bool exchange();
  void fill();
  bool readReplies();
  bool handleParsed();
  bool lastReplies();
  void salvageTimes();
  bool handle(const p::Reply& reply);
  bool handleResult(const p::Reply& reply);
  bool handleTime(const p::Reply& reply);
  bool handleSynced(const p::Reply& reply);
  bool handleSnapped(const p::Reply& reply);
  template <bool kTakes>
  void send(size_t got);
  bool protocolFailure(const std::string& why);
  bool timesHold();
  bool readStopped();
  bool interrupted();
  bool serverEnded();
  bool limitPassed();
  void blame();
  bool forking() const {
    return keep_ && !settings_.timed && !settings_.one_process &&
           (channel_.hello.flags & p::kForks) != 0;
  }
  bool resuming() const { return snapshots_ != nullptr && snapshots_->from != nullptr; }
  Subprocess& server() { return channel_.server; }

  const RunSettings& settings_;
  CommandSource* source_;
  RunObserver* observer_;
  Outcome outcome_;
  ServerChannel& channel_;  // outlives the run
  bool keep_;
  SnapshotJob* snapshots_;         // null: none
  uint64_t take_after_ = 0;        // a snapshot is due before the first command numbered above it
  bool snapshot_pending_ = false;  // SNAPSHOT sent, SNAPPED not yet come
  bool gone_ = false;              // GONE came: the snapshot to go on from is gone
  bool kept_ = false;
  bool constructed_ = false;
  bool destroyed_ = false;
  bool bye_ = false;
  bool source_done_ = false;
  bool exception_ = false;
  bool completed_ = false;
  bool read_stopped_ = false;
  uint64_t exception_sequence_ = 0;

  std::vector<Command> commands_ = std::vector<Command>(kBatch);  // read, not yet sent
  // Room for the window's commands and the SYNC after each batch, and the
  // requests around them.
  ServerTransport transport_{channel_, kWindow + 2 * kBatch + 16};
  std::vector<uint32_t> incoming_;  // the values of the reply being read
  Conversation talk_{observer_, outcome_.counts, settings_.timed};
  uint64_t number_ = 0;  // the line of the last command read
  RunMeter meter_;
  double last_exchange_ = 0;
};

Outcome ServerRun::run(ServerHello* hello) {
  ReadingLimit* const reading = settings_.reading;
  ReadingLimit::Run* const outer = reading != nullptr ? reading->run : nullptr;
  if (reading != nullptr) reading->run = this;
  meter_.begin(channel_.started, channel_.tree_after);
  meter_.notComponent(channel_.last_component);
  last_exchange_ = meter_.startedAt();
  if (channel_.started || start()) end(course(hello));
  if (reading != nullptr) {
    reading->run = outer;
    reading->deadline =
        settings_.limits.wall_seconds > 0 ? monotonicSeconds() + std::max(0.0, wallLeft()) : 0;
  }
  return outcome_;
}

// The run's stages, from the hello to DESTROYED; false when it must end
// before, with outcome_ set.
bool ServerRun::course(ServerHello* hello) {
  outcome_.stage = Stage::kStarting;
  if (!until([&] { return channel_.has_hello; })) return false;
  if (hello != nullptr) *hello = channel_.hello;
  if (settings_.timed && (channel_.hello.flags & p::kTimes) == 0) {
    outcome_.kind = Outcome::Kind::kNotStarted;
    outcome_.error =
        "the component server " + settings_.server + " cannot time calls (its hello says so)";
    return false;
  }
  if (source_ == nullptr) {
    destroyed_ = true;  // nothing was constructed
    return true;
  }
  if (snapshots_ != nullptr && forking()) {
    for (const uint32_t id : snapshots_->drop) transport_.request(p::kDrop, id, 0);
  }
  if (resuming() && forking()) {
    const WarmServer::Held& from = *snapshots_->from;
    transport_.request(p::kResume, from.id, settings_.limits.backstopSeconds());
    meter_.componentUnder(from.holder);
    talk_.resumeWith(from.search, from.result);
  } else {
    transport_.request(p::kStart,
                       (settings_.timed ? p::kTimeCalls : 0) | (forking() ? p::kForkComponent : 0),
                       forking() ? settings_.limits.backstopSeconds() : 0);
  }
  if (forking()) meter_.forkBegins();
  outcome_.stage = Stage::kConstructor;
  if (!until([&] { return constructed_ || gone_; })) return false;
  if (gone_) {
    destroyed_ = true;  // nothing was made: the server waits for the next run
    return true;
  }
  // A snapshot is taken only in a forked run, of a server that keeps them.
  if (!forking() || (channel_.hello.flags & p::kSnapshots) == 0) take_after_ = 0;
  meter_.callsBegin(forking());
  outcome_.stage = Stage::kBetween;
  if (!until([&] {
        fill();
        return talk_.stopped() || (source_done_ && talk_.settled() && !snapshot_pending_);
      })) {
    return false;
  }
  if (talk_.stopped()) {
    if (forking() && talk_.confirmed() == talk_.sent()) keepAfterStop();
    return true;
  }
  if (settings_.timed && !timesHold()) return false;
  transport_.request(p::kFinish, 0, 0);
  outcome_.stage = Stage::kDestructor;
  if (!until([&] { return destroyed_; })) return false;
  outcome_.stage = Stage::kDone;
  return true;
}

// A run stopped at a check with nothing in flight but a SYNC (a candidate
// that fails at its last check, say): the component is ended as usual, so
// that the server is kept for the next run. What goes wrong on the way (its
// destructor crashes, a limit passes) is not the run's: the run stays as it
// stopped, and the server is made to end.
void ServerRun::keepAfterStop() {
  const Outcome stopped = outcome_;
  if (until([&] { return talk_.settled() && !snapshot_pending_; })) {
    transport_.request(p::kFinish, 0, 0);
    outcome_.stage = Stage::kDestructor;
    if (until([&] { return destroyed_; })) {
      outcome_.stage = stopped.stage;
      return;
    }
  }
  ComponentOutput output = std::move(outcome_.output);  // what it wrote is kept
  outcome_ = stopped;
  outcome_.output = std::move(output);
  destroyed_ = false;
}

// The server kept for the next run, or made to end; what the run used.
void ServerRun::end(bool ran) {
  meter_.lookForChild();
  // A forked child that ended may be gone before its clock was read to the
  // end: what it said of its own CPU time as it ended counts too.
  const double cpu_before = std::max(
      meter_.componentSeconds(),
      forking() && destroyed_ ? static_cast<double>(channel_.shared.read().component_cpu_ns) * 1e-9
                              : 0.0);
  // What every process of the sandbox used since the calls began: work the
  // component gave a process of its own is its work too.
  double tree_before = meter_.treeSeconds();
  // A run that went through DESTROYED leaves a forking server waiting for
  // the next START (a run stopped at a check too, when keepAfterStop()
  // ended its component).
  if (ran && destroyed_ && forking() && channel_.parser.pending() == 0) {
    kept_ = true;  // the server waits for the next START
    outcome_.kind = Outcome::Kind::kCompleted;
  } else if (ran && !talk_.stopped()) {
    // The server must end by itself, and with status 0.
    transport_.request(p::kBye, 0, 0);
    transport_.endRequests();
    bye_ = true;
    if (until([&] { return completed_; })) outcome_.kind = Outcome::Kind::kCompleted;
  } else if (ran) {
    outcome_.kind = Outcome::Kind::kCompleted;
  }
  channel_.tree_after = kept_ ? meter_.treeStart() + tree_before : -1;
  if (meter_.componentPid() != 0) channel_.last_component = meter_.componentPid();
  if (!kept_ && server().running()) server().kill();
  // What is left in the output pipe, when the server is gone (a kept one's
  // next run reads on).
  if (!kept_) {
    while (transport_.readOutput(outcome_.output)) {
    }
  }
  outcome_.tmp_peak_bytes = server().tmpPeakBytes();
  if (!kept_) tree_before = std::max(tree_before, meter_.treeSeconds());
  if (gone_ && kept_) {
    outcome_.kind = Outcome::Kind::kNotStarted;
    outcome_.snapshot_gone = true;
    outcome_.error = "the snapshot to go on from is gone";
  }
  if (outcome_.kind == Outcome::Kind::kCompleted) outcome_.stage = Stage::kDone;
  outcome_.wall_seconds = monotonicSeconds() - meter_.startedAt();
  outcome_.cpu_seconds =
      std::max(meter_.hasComponentClock() ? cpu_before : meter_.serverSeconds(), tree_before);
  // What the sandbox's /tmp and /dev/shm held is memory too.
  outcome_.peak_rss_kib =
      static_cast<uint64_t>(server().usage().ru_maxrss) + outcome_.tmp_peak_bytes / 1024;
  if (settings_.limits.memory_mib > 0) {
    const bool bad_alloc =
        outcome_.kind == Outcome::Kind::kException && outcome_.exception_type == "std::bad_alloc";
    const bool near_limit = outcome_.kind == Outcome::Kind::kSignalled &&
                            outcome_.peak_rss_kib * 10 >= settings_.limits.memory_mib * 1024 * 9;
    outcome_.memory_limit_reached = bad_alloc || near_limit || server().overMemory();
    // A run that ended by itself, but held more than the limit in a form
    // its address space does not count (files in /tmp, /dev/shm).
    if (outcome_.kind == Outcome::Kind::kCompleted && !kept_ &&
        (server().overMemory() || outcome_.peak_rss_kib > settings_.limits.memory_mib * 1024)) {
      outcome_.kind = Outcome::Kind::kMemory;
      outcome_.memory_limit_reached = false;
    }
  }
}

bool ServerRun::start() {
  channel_.started = true;
  if (!channel_.pipesMade()) {
    outcome_.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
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
  request.environment = serverEnvironment(settings_.env);
  // A timed or counted run's figures are one process's: it starts no other.
  request.refuse_processes = settings_.timed || settings_.one_process;
  request.descriptors = settings_.descriptors;
  if (transport_.start(std::move(request))) return true;
  outcome_.error = "cannot start the component server " + server().error();
  return false;
}

// Reads commands into requests up to the window; checks with no search
// pending before them are done at once.
void ServerRun::fill() {
  if (!source_done_ && !talk_.stopped() && talk_.roomFor(kWindow)) {
    const size_t got = source_->read(commands_.data(), commands_.size(), number_);
    if (got < commands_.size()) source_done_ = true;
    if (take_after_ != 0) [[unlikely]] {
      send<true>(got);
    } else {
      send<false>(got);
    }
    if (got > 0) number_ = commands_[got - 1].number;
  }
  if (talk_.syncDue()) {
    transport_.request(p::kSync, 0, 0);
    talk_.syncSent();
  }
}

// Sends the first got commands read; kTakes: the snapshot asked for goes
// before the first numbered above take_after_.
template <bool kTakes>
void ServerRun::send(size_t got) {
  for (size_t i = 0; i < got && !talk_.stopped(); ++i) {
    const Command& command = commands_[i];
    if constexpr (kTakes) {
      if (command.number > take_after_ && take_after_ != 0) {
        transport_.request(p::kSnapshot, snapshots_->take_id, 0);
        snapshot_pending_ = true;
        take_after_ = 0;
      }
    }
    if (talk_.add(command)) {
      transport_.request(opOf(command.keyword), command.first, command.second);
    }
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
bool waitToRead(void* context, int fd) {
  constexpr double kHeldSeconds = 0.2;
  const ReadingLimit& limit = *static_cast<const ReadingLimit*>(context);
  for (bool blocked = false;; blocked = true) {
    ReadingLimit::Run* const run = limit.run;
    const double left = run != nullptr       ? run->wallLeft()
                        : limit.deadline > 0 ? limit.deadline - monotonicSeconds()
                                             : 86400;
    const bool held = run == nullptr || blocked || run->heldFor() > kHeldSeconds;
    if (held && (Interrupts::signal() != 0 || left <= 0)) {
      if (run != nullptr) run->stopReading();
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
  server().kill();
  outcome_.kind = Outcome::Kind::kReadTimeout;
  outcome_.error =
      "reading the test case or its answers did not end within the real-time "
      "limit of " +
      formatNumber(settings_.limits.wall_seconds) + " s";
  return false;
}

// One round: writes what it can, reads what came, looks at the server and
// the limits. False when the run must end.
bool ServerRun::exchange() {
  double wait = kQuietSeconds;
  if (settings_.limits.wall_seconds > 0) wait = std::min(wait, std::max(0.0, wallLeft()));
  const ServerTransport::Ready ready =
      transport_.wait(wait, settings_.uninterruptible ? -1 : Interrupts::wakeFd());
  if (ready.failed) return protocolFailure(std::string("poll: ") + std::strerror(errno));
  if (Interrupts::signal() != 0 && !settings_.uninterruptible) return interrupted();
  if (ready.output) transport_.readOutput(outcome_.output);
  if (ready.replies && !readReplies()) return false;
  if (exception_ || transport_.repliesEnded() || server().poll()) return serverEnded();
  if (limitPassed()) return false;
  last_exchange_ = monotonicSeconds();
  return true;
}

// A signal came to the tool: from the component, a failure of its; else an
// interruption.
bool ServerRun::interrupted() {
  server().kill();
  read_stopped_ = false;
  if (!lastReplies()) return false;
  blame();
  outcome_.signal = Interrupts::signal();
  const bool from_component =
      isDescendant(Interrupts::sender(), server().pid()) || Interrupts::sender() == server().pid();
  outcome_.kind = from_component ? Outcome::Kind::kSignalledTool : Outcome::Kind::kInterrupted;
  if (from_component) Interrupts::clear();
  return false;
}

// The replies there now, a block at a time, each handled as it comes.
bool ServerRun::readReplies() {
  for (int rounds = 0; rounds < 64; ++rounds) {
    const size_t n = transport_.readReplies();
    if (n == 0) break;
    if (!handleParsed()) return false;
    if (exception_ || n < ServerTransport::kReplyBlock) break;
  }
  return true;
}

// After the server ended: what it wrote before, and what it had not
// written yet.
bool ServerRun::lastReplies() {
  if (!transport_.repliesEnded() && !readReplies()) return false;
  if ((channel_.hello.flags & p::kSharedReplies) != 0) {
    transport_.salvage();
    if (!handleParsed()) return false;
  }
  if ((channel_.hello.flags & p::kSharedTimes) != 0 && settings_.timed) salvageTimes();
  return true;
}

// The times of the calls the server had not sent: taken only where they go
// on from the times that came (the page is the server's word, and it may
// hold some of them twice), and for commands sent.
void ServerRun::salvageTimes() {
  const server_channel::OpenTimes open = channel_.shared.openTimes();
  const uint64_t next = talk_.nextTime();
  if (open.first == 0 || next < open.first || next - open.first >= open.count ||
      next > talk_.sent()) {
    return;
  }
  const uint64_t from = next - open.first;
  const uint64_t count = std::min(open.count - from, talk_.sent() - next + 1);
  std::vector<uint32_t> words;
  words.reserve(count * 2);
  for (uint64_t i = from; i < from + count; ++i) {
    const uint64_t nanoseconds = open.nanoseconds[i];
    words.push_back(static_cast<uint32_t>(nanoseconds));
    words.push_back(static_cast<uint32_t>(nanoseconds >> 32));
  }
  talk_.times(static_cast<uint32_t>(next), words.data(), count);
}

bool ServerRun::handleParsed() {
  p::ReplyParser& parser = channel_.parser;
  p::Reply reply;
  for (;;) {
    const p::ReplyParser::Status status = parser.next(reply, incoming_);
    if (status == p::ReplyParser::Status::kMore) return true;
    if (status == p::ReplyParser::Status::kMalformed) {
      const uint32_t culprit = parser.culprit();
      protocolFailure(parser.why());
      // A result over the bound names its search, when it was in flight.
      if (talk_.unconfirmed(culprit)) {
        outcome_.stage = Stage::kCall;
        outcome_.command = talk_.commandAt(culprit);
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
      if (channel_.has_hello) return unexpected("a second hello");
      if (reply.a != p::kVersion) {
        return protocolFailure("the server speaks protocol version " + std::to_string(reply.a) +
                               ", not " + std::to_string(p::kVersion));
      }
      channel_.has_hello = true;
      channel_.hello = {reply.a, reply.b, reply.text};
      return true;
    case p::kConstructed:
      if (outcome_.stage != Stage::kConstructor || constructed_) return unexpected("CONSTRUCTED");
      constructed_ = true;
      return true;
    case p::kDestroyed:
      if (outcome_.stage != Stage::kDestructor || destroyed_) return unexpected("DESTROYED");
      destroyed_ = true;
      // A forked component's child ends once it said so: its clock is read
      // while it can be.
      meter_.componentSeconds();
      return true;
    case p::kResult:
      return handleResult(reply);
    case p::kTime:
      return handleTime(reply);
    case p::kTimeBlock:
      return talk_.times(reply.a, incoming_.data(), reply.b) || protocolFailure(talk_.why());
    case p::kSynced:
      return handleSynced(reply);
    case p::kSnapped:
      return handleSnapped(reply);
    case p::kGone:
      if (outcome_.stage != Stage::kConstructor || !resuming() || constructed_ || gone_ ||
          reply.a != snapshots_->from->id) {
        return unexpected("GONE");
      }
      gone_ = true;
      return true;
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
  return talk_.result(reply.a, incoming_) || protocolFailure(talk_.why());
}

// A call's time: for the next command, in order, when timing was asked for.
bool ServerRun::handleTime(const p::Reply& reply) {
  return talk_.time(reply.a, reply.nanoseconds) || protocolFailure(talk_.why());
}

// SYNCED: for the oldest SYNC waiting, every search before it answered (and
// timed, when timing was asked for).
bool ServerRun::handleSynced(const p::Reply& reply) {
  return talk_.synced(reply.a | uint64_t{reply.b} << 32) || protocolFailure(talk_.why());
}

// SNAPPED: for the SNAPSHOT sent, after the results of every search before
// it. The snapshot's holder is the child the component's process has by
// that name (it ends only when the server drops it, or ends).
bool ServerRun::handleSnapped(const p::Reply& reply) {
  if (!snapshot_pending_ || reply.a != snapshots_->take_id || reply.b > 1) {
    return protocolFailure("the server sent SNAPPED it was not asked for");
  }
  snapshot_pending_ = false;
  if (reply.b == 0) return true;
  snapshots_->made = true;
  meter_.lookForChild();
  const pid_t run = meter_.componentPid();
  if (run == 0) return true;
  for (const pid_t child : childrenOfThread("/proc", run, run)) {  // it forks in its main thread
    std::string name = readSmall("/proc/" + std::to_string(child) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != kHolderName) continue;
    snapshots_->taken = true;
    snapshots_->holder = child;
    snapshots_->search = talk_.latestSearch();
    snapshots_->result = talk_.latestResult();
    break;
  }
  return true;
}

// Where the run stood when the server failed, when it failed between the
// constructor and the destructor.
void ServerRun::blame() {
  if (outcome_.stage != Stage::kBetween) return;
  const p::SharedPage page = channel_.shared.read();
  outcome_.stack_overflow = page.stack_overflow == p::kStackOverflow;
  const Blame where =
      blameOf(page, (channel_.hello.flags & p::kWritesBlame) != 0, talk_.confirmed(), talk_.sent(),
              exception_ ? std::optional(exception_sequence_) : std::nullopt);
  outcome_.stage = where.stage;
  outcome_.command = talk_.commandAt(where.first);
  if (where.last != 0) outcome_.command_last = talk_.commandAt(where.last);
}

// The times the server sent are its own word; its CPU clock is the tool's
// reading. Times that add up to much less than the CPU it used in its calls
// (beyond what its loop costs a command) were forged.
bool ServerRun::timesHold() {
  constexpr double kLoopSeconds = 2e-6;  // the most the server's loop costs a command
  constexpr double kSlack = 0.05;
  const double used = meter_.callsSeconds();
  const double timed = static_cast<double>(talk_.timedNanoseconds()) * 1e-9;
  const double calls = used - static_cast<double>(talk_.sent()) * kLoopSeconds - kSlack;
  if (calls <= 0 || timed * 4 >= calls) return true;
  return protocolFailure("the server's times add up to " + formatNumber(timed) +
                         " s, but it used " + formatNumber(used) + " s of CPU time in its calls");
}

bool ServerRun::protocolFailure(const std::string& why) {
  server().kill();
  blame();
  outcome_.kind = Outcome::Kind::kProtocol;
  outcome_.error = "protocol: " + why;
  return false;
}

// The server has ended, or closed its pipe, or sent an exception: says how
// the run ended.
bool ServerRun::serverEnded() {
  if (!server().wait(kEndingSeconds)) {
    if (!exception_) {
      return protocolFailure(transport_.repliesEnded() ? "the server closed its pipes"
                                                       : "the server went silent");
    }
    server().kill();
  }
  if (!exception_ && !lastReplies()) return false;
  blame();
  const bool clean = bye_ && destroyed_ && channel_.parser.pending() == 0;
  completed_ = endedBy(server().status(), exception_, clean, settings_.limits, outcome_) ==
               Outcome::Kind::kCompleted;
  return completed_;
}

bool ServerRun::limitPassed() {
  const std::optional<Outcome::Kind> kind = meter_.passed(outcome_.stage);
  if (!kind) return false;
  outcome_.kind = *kind;
  meter_.explainTimeout(outcome_);
  server().kill();
  if (lastReplies()) {
    outcome_.kind = *kind;
    blame();
  }
  return true;
}

}  // namespace

void limitReading(TokenReader& reader, ReadingLimit& limit) { reader.setWait(waitToRead, &limit); }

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

Outcome WarmServer::run(CommandSource& source, RunObserver& observer, const Limits* limits,
                        const PrefixPlan* plan) {
  if (!channel_) channel_ = std::make_unique<ServerChannel>();
  RunSettings settings = settings_;
  if (limits != nullptr) settings.limits = *limits;
  SnapshotJob job;
  job.drop = std::move(drop_);
  drop_.clear();
  auto from = held_.end();
  if (plan != nullptr && plan->from > 0) {
    from = std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
      return h.at == plan->from && h.key == plan->from_key;
    });
    // A holder's CPU limit is its run's: a copy cannot be given more.
    const uint32_t backstop = settings.limits.backstopSeconds();
    if (from != held_.end() && from->backstop != 0 &&
        (backstop == 0 || from->backstop < backstop)) {
      drop_.push_back(from->id);
      reap_.push_back(from->holder);
      held_.erase(from);
      from = held_.end();
    }
    if (from == held_.end()) {
      drop_.insert(drop_.end(), job.drop.begin(), job.drop.end());
      Outcome gone;
      gone.limits = settings.limits;
      gone.snapshot_gone = true;
      gone.error = "the snapshot to go on from is gone";
      return gone;
    }
    from->used = ++uses_;
    job.from = &*from;
  }
  // (A server not started yet says whether it keeps them in its hello.)
  if (plan != nullptr && plan->take > plan->from && (keepsSnapshots() || !channel_->has_hello) &&
      !settings.timed && !settings.one_process && !holds(plan->take, plan->take_key)) {
    job.take_after = plan->take;
    job.take_id = ++next_id_;
  }
  ServerRun run(settings, &source, &observer, *channel_, true, &job);
  Outcome outcome = run.run(nullptr);
  // A holder whose run ended is the child of whoever adopts orphans: out
  // of a sandbox, this tool, which reaps the ones dropped.
  std::erase_if(reap_, [](pid_t pid) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
  });
  const auto dropped = [&](const Held& h) {
    drop_.push_back(h.id);
    reap_.push_back(h.holder);
  };
  if (!run.kept()) {
    channel_.reset();
    for (const Held& h : held_) reap_.push_back(h.holder);  // they end with the server
    held_.clear();
    drop_.clear();
    return outcome;
  }
  if (outcome.snapshot_gone && from != held_.end()) {  // the server forgot it
    reap_.push_back(from->holder);
    held_.erase(from);
  }
  if (job.taken) {
    held_.push_back({job.take_id, plan->take, plan->take_key, job.holder,
                     settings.limits.backstopSeconds(), job.search, std::move(job.result),
                     ++uses_});
    if (held_.size() > kMostSnapshots) {
      const auto oldest = std::min_element(
          held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.used < b.used; });
      dropped(*oldest);
      held_.erase(oldest);
    }
  } else if (job.made) {
    drop_.push_back(job.take_id);  // made, but its holder not found: of no use
  }
  return outcome;
}

bool WarmServer::keepsSnapshots() const {
  if (!channel_ || !channel_->has_hello || settings_.timed || settings_.one_process) return false;
  const uint32_t needs = p::kForks | p::kSnapshots;
  return (channel_->hello.flags & needs) == needs;
}

bool WarmServer::holds(size_t at, uint64_t key) const {
  return std::any_of(held_.begin(), held_.end(),
                     [&](const Held& h) { return h.at == at && h.key == key; });
}

std::vector<std::pair<size_t, uint64_t>> WarmServer::snapshots() const {
  std::vector<std::pair<size_t, uint64_t>> where;
  for (const Held& h : held_) where.emplace_back(h.at, h.key);
  return where;
}

PrefixPlan planPrefix(const std::vector<const WarmServer*>& servers, const CaseCommands& commands,
                      size_t shared) {
  PrefixPlan plan;
  if (servers.empty()) return plan;
  for (const std::pair<size_t, uint64_t>& held : servers.front()->snapshots()) {
    const size_t at = held.first;
    const uint64_t key = held.second;
    if (at > shared || at <= plan.from || key != prefixKey(commands, at)) continue;
    const bool everywhere = std::all_of(servers.begin() + 1, servers.end(),
                                        [&](const WarmServer* s) { return s->holds(at, key); });
    if (!everywhere) continue;
    plan.from = at;
    plan.from_key = key;
  }
  if (shared < commands.size() && shared >= plan.from + kSnapshotGain &&
      shared >= plan.from + commands.size() / 16) {
    plan.take = shared;
    plan.take_key = prefixKey(commands, shared);
  }
  return plan;
}

uint64_t prefixKey(const CaseCommands& commands, size_t at) {
  uint64_t key = 0x9e3779b97f4a7c15ULL ^ at;
  const auto mix = [&key](uint64_t v) {
    uint64_t z = key ^ (v + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    key = z ^ (z >> 31);
  };
  for (size_t i = 0; i < at && i < commands.size(); ++i) {
    const CaseCommand& c = commands[i];
    mix(static_cast<uint64_t>(c.keyword) << 32 | c.first);
    mix(c.second);
  }
  return key;
}

std::vector<std::string> serverEnvironment(const std::vector<std::string>& passed) {
  std::vector<std::string> env = {std::string("PATH=") + kServerPath, "HOME=/tmp", "TMPDIR=/tmp",
                                  "LANG=C.UTF-8"};
  // What a program needs to load, and a sanitized build's own settings.
  for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                           "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& variable : passed) {
    const std::string_view name = std::string_view(variable).substr(0, variable.find('='));
    std::erase_if(env, [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
    env.push_back(variable);
  }
  return env;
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
