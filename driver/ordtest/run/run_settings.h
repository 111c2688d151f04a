// What the parts of a run on a server share: its settings, what the tool
// does with what comes back (RunObserver), what the server says of itself,
// and what a limited reader answers to. Below the run (server_run.h) and
// its parts (transport.h, conversation.h, supervision.h), so that none of
// them includes the run that includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/interpreter.h"
#include "ordtest/core/output.h"
#include "ordtest/process/sandbox.h"
#include "ordtest/process/subprocess.h"

namespace ordtest {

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
  // A search and how many values it returned, in the order of the searches.
  virtual void found(const Command& /*search*/, size_t /*values*/) {}
  // Ends the run after the current check.
  virtual bool stopped() const { return false; }
  // The real time the observer spent waiting on something other than the
  // server (another run); it does not count against the run's limit.
  virtual double waitedSeconds() const { return 0; }
};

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

}  // namespace ordtest
