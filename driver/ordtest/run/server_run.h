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
#include "ordtest/run/outcome.h"
#include "ordtest/run/sandbox.h"

namespace ordtest {

// What the tool does with what comes back.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // A check against the latest search (keyword kNone before the first) and
  // its result; returns whether it passed.
  virtual bool check(const Command& check, const Command& search,
                     const std::vector<uint32_t>& result) = 0;
  // A call and its CPU time, in a timed run, in the order of the commands.
  virtual void timed(const Command& /*command*/, uint64_t /*nanoseconds*/) {}
  // Ends the run after the current check.
  virtual bool stopped() const { return false; }
  // The real time the observer spent waiting on something other than the
  // server (another run); it does not count against the run's limit.
  virtual double waitedSeconds() const { return 0; }
};

class ReadingLimit;

struct RunSettings {
  std::string server;  // the server's path
  Limits limits;
  bool timed = false;  // time every call
  // The server starts no process but threads (set for a timed run too):
  // the figures of a run are its one process's.
  bool one_process = false;
  SandboxMode sandbox = SandboxMode::kAuto;
  // The variables the server gets beside its own environment (NAME=value;
  // see serverEnvironment).
  std::vector<std::string> env;
  const Output* output = nullptr;  // the tool's output: its waits are not the run's
  // A program that runs the server (valgrind and its options): the server's
  // path follows them on its command line.
  std::vector<std::string> runner;
  // More descriptors for the server: {the tool's, the server's}.
  std::vector<std::pair<int, int>> descriptors;
  // The run goes on when the tool is sent a signal (the one that makes what
  // an interrupted tool still writes); its limits still hold.
  bool uninterruptible = false;
  // The limit of the readers of the run's files (limitReading), which the
  // run answers for while it is on; null when nothing it reads is limited.
  ReadingLimit* reading = nullptr;
};

// What the server said of itself.
struct ServerHello {
  uint32_t version = 0;
  uint32_t flags = 0;
  std::string name;
};

// Runs the commands of source on a server started for the run. The counts
// in the outcome are the tool's own.
Outcome runOnServer(const RunSettings& settings, CommandSource& source, RunObserver& observer,
                    ServerHello* hello = nullptr);

struct ServerChannel;

// A server kept running from one run to the next when its hello says it
// can fork (see protocol::kForkComponent): each run gets a fresh component
// in a child of the server, without a new exec. A server that cannot fork,
// or whose run did not complete, is started anew for the next run. The
// caller keeps a DescendantScope open for as long as the WarmServer lives.
class WarmServer {
 public:
  explicit WarmServer(RunSettings settings);
  WarmServer(const WarmServer&) = delete;
  WarmServer& operator=(const WarmServer&) = delete;
  ~WarmServer();

  // Runs the commands of source as runOnServer() does; under limits, when
  // given, instead of the settings'.
  Outcome run(CommandSource& source, RunObserver& observer, const Limits* limits = nullptr);

 private:
  RunSettings settings_;
  std::unique_ptr<ServerChannel> channel_;
};

// What a limited reader answers to: the run on a server that reads it,
// while that run is on (a run whose settings name this limit registers
// itself for its course), and after it, the moment the run's real-time
// limit would have passed (the rest of the answers is read to there).
class ReadingLimit {
 public:
  // The run's side, as the reader's wait asks it.
  class Run {
   public:
    virtual ~Run() = default;
    // The real time left before the run's limit.
    virtual double wallLeft() const = 0;
    // How long since the run last looked at its server.
    virtual double heldFor() const = 0;
    // The reader stopped: the run ends as interrupted or kReadTimeout.
    virtual void stopReading() = 0;
  };
  Run* run = nullptr;   // the run on, if any
  double deadline = 0;  // after a run with a real-time limit: the moment it passes
};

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
