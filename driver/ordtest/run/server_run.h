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
