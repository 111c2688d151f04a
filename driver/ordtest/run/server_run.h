// One run of a test case against a component server: the tool reads the
// commands, sends them to the server in batches, and checks each search
// result as it comes back; the server only calls the component.
//
// Nothing the server sends is believed beyond what the tool can check: a
// result must answer the search the tool sent at that place, a time the
// command it sent, a count the commands it sent; every length is bounded.
// Anything else is a protocol failure that names the commands in flight.
// The server's blame page (see protocol.h) narrows a crash down to one
// command only when what it says lies within those.
//
// The limits are the tool's: the server's CPU time read from its CPU clock
// (with an RLIMIT_CPU backstop in the server itself), the real time the run
// waits on the server or on its files (never the time the tool's own
// output keeps it waiting), and the server's address space. When the run
// ends, the server's process group and every descendant are killed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/case_command.h"
#include "ordtest/core/command_source.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/output.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/process/sandbox.h"
#include "ordtest/run/outcome.h"
#include "ordtest/run/run_settings.h"

namespace ordtest {

// Runs the commands of source on a server started for the run. The counts
// in the outcome are the tool's own.
Outcome runOnServer(const RunSettings& settings, CommandSource& source, RunObserver& observer,
                    ServerHello* hello = nullptr);

struct ServerChannel;

// A run's place among the snapshots a kept server holds (see WarmServer):
// a snapshot is the component as it stood after the first `at` commands of
// a case, known by those commands' key (prefixKey()).
struct PrefixPlan {
  size_t from = 0;  // go on from the snapshot after the first `from` commands (0: the start)
  uint64_t from_key = 0;
  size_t take = 0;  // take a snapshot after the first `take` commands (0: none)
  uint64_t take_key = 0;
};

// The key of the first `at` commands of commands: two runs whose cases
// share that key share their first `at` commands.
uint64_t prefixKey(const CaseCommands& commands, size_t at);

// A server kept running from one run to the next when its hello says it
// can fork (see protocol::kForkComponent): each run gets a fresh component
// in a child of the server, without a new exec. A server that cannot fork,
// or whose run did not complete, is started anew for the next run. The
// caller keeps a DescendantScope open for as long as the WarmServer lives.
//
// A server whose hello says kSnapshots also keeps snapshots of its
// component at a prefix of a run's commands (at most kMostSnapshots, the
// one used least recently dropped first), and a later run can go on from
// one: its source then starts after that prefix, and its checks read the
// latest search of the prefix as it was. What a run from a snapshot counts,
// charges and reports is its own part alone. The snapshots go with the
// server.
class WarmServer {
 public:
  static constexpr size_t kMostSnapshots = 4;

  explicit WarmServer(RunSettings settings);
  WarmServer(const WarmServer&) = delete;
  WarmServer& operator=(const WarmServer&) = delete;
  ~WarmServer();

  // Runs the commands of source as runOnServer() does; under limits, when
  // given, instead of the settings'. With plan, from its snapshot (the
  // source then starts after plan->from commands), and taking the snapshot
  // it asks for. A run from a snapshot that is gone ends kNotStarted with
  // snapshot_gone, and nothing else done.
  Outcome run(CommandSource& source, RunObserver& observer, const Limits* limits = nullptr,
              const PrefixPlan* plan = nullptr);

  // Whether the server can keep snapshots (known once it has run).
  bool keepsSnapshots() const;
  // Whether it holds the snapshot after the first at commands of key.
  bool holds(size_t at, uint64_t key) const;
  // Where its snapshots stand, and their keys.
  std::vector<std::pair<size_t, uint64_t>> snapshots() const;

  // A snapshot the server holds (the run layer's; see server_run.cpp).
  struct Held {
    uint32_t id = 0;
    size_t at = 0;
    uint64_t key = 0;
    pid_t holder = 0;       // its process, as this tool sees it
    uint32_t backstop = 0;  // the CPU limit its copies can have at most (see protocol.h)
    Command search;         // the latest search before it, and its result
    std::vector<uint32_t> result;
    uint64_t used = 0;  // when it was last made or used
  };

 private:
  RunSettings settings_;
  std::unique_ptr<ServerChannel> channel_;
  std::vector<Held> held_;
  std::vector<uint32_t> drop_;  // held no more: the server is told before the next run
  std::vector<pid_t> reap_;     // holders dropped, which may have become this tool's children
  uint32_t next_id_ = 0;
  uint64_t uses_ = 0;
};

// The fewest commands a snapshot must save a run: below, the copies of the
// component's process (the holder's, each run's from it) cost more than
// running them (a 1,000-command candidate ran 10% slower from snapshots).
inline constexpr size_t kSnapshotGain = 4096;

// The plan of a run of commands on servers, each kept warm (see WarmServer):
// from the latest snapshot that every one of them holds within the first
// shared commands, taking one at shared when that saves at least
// kSnapshotGain commands (and a sixteenth of the case).
PrefixPlan planPrefix(const std::vector<const WarmServer*>& servers, const CaseCommands& commands,
                      size_t shared);

// Makes reader's reads end, while a run on a server goes on, at the run's
// real-time limit, and at once at SIGINT, SIGTERM or SIGHUP: a FIFO with no
// writer or an endless file cannot hold the tool. The run then ends as
// interrupted, or with Outcome::Kind::kReadTimeout. limit outlives the
// reader's reads, and is the settings' reading of the run.
void limitReading(TokenReader& reader, ReadingLimit& limit);

// The whole environment of a component server: a fixed one (PATH of the
// system's folders, HOME and TMPDIR its /tmp, LANG C.UTF-8), what the
// loader and the sanitizers read of the tool's (LD_LIBRARY_PATH,
// LD_PRELOAD, ASAN_OPTIONS and the like), then passed (NAME=value each,
// the last of a name holds).
std::vector<std::string> serverEnvironment(const std::vector<std::string>& passed);

// Starts the server only to read its hello; "" or why it failed in error.
bool askServer(const std::string& server, ServerHello& hello, std::string& error);

}  // namespace ordtest
