#include "ordtest/process/capture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/signals.h"

namespace ordtest {

namespace {

// How a capture reads.
struct Reading {
  bool interruptible = false;
  bool tree = false;                        // the CPU time of the whole tree counts
  size_t out_bytes = SIZE_MAX;              // kept of the standard output
  size_t message_bytes = size_t{64} << 10;  // kept of the standard error
};

// Reads process's standard output and error from their pipes into run,
// each up to what reading keeps, until both end or the program ends, a
// limit passes (true) or, when interruptible, the tool is sent a signal.
bool capture(Subprocess& process, Pipe& out, Pipe& err, const Limits& limits,
             const Reading& reading, CapturedRun& run) {
  const bool interruptible = reading.interruptible;
  setNonBlocking(out.read());
  setNonBlocking(err.read());
  Pipe* pipes[2] = {&out, &err};
  // Reads what is there on pipe i; closes it at its end.
  const auto take = [&](int i) {
    char block[64 << 10];
    for (;;) {
      const ssize_t got = ::read(pipes[i]->read(), block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      if (got <= 0) return pipes[i]->closeRead();
      std::string& kept = i == 0 ? run.out : run.messages;
      const size_t most = i == 0 ? reading.out_bytes : reading.message_bytes;
      if (kept.size() < most) {
        kept.append(block, std::min(static_cast<size_t>(got), most - kept.size()));
      }
    }
  };
  const double start = monotonicSeconds();
  while (out.read() >= 0 || err.read() >= 0) {
    pollfd fds[3] = {
        {out.read(), POLLIN, 0}, {err.read(), POLLIN, 0}, {Interrupts::wakeFd(), POLLIN, 0}};
    ::poll(fds, interruptible ? 3 : 2, 50);
    if (interruptible && Interrupts::signal() != 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) take(i);
    }
    if ((limits.wall_seconds > 0 && monotonicSeconds() - start >= limits.wall_seconds) ||
        (limits.cpu_seconds > 0 &&
         (reading.tree ? process.treeCpuSeconds() : process.cpuSeconds()) >= limits.cpu_seconds)) {
      return true;
    }
    // A descendant may hold the pipes after the program ended: what the
    // program wrote is in them by then.
    if (process.poll()) {
      for (int i = 0; i < 2; ++i) {
        if (pipes[i]->read() >= 0) take(i);
      }
      return false;
    }
  }
  return false;
}

// Runs request, its standard input /dev/null and its output read as reading
// says, to its end; the limits are the request's.
CapturedRun runReading(SpawnRequest request, const Reading& reading) {
  CapturedRun run;
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  const DescendantScope scope;
  request.descriptors = {{-1, 0}, {out.write(), 1}, {err.write(), 2}};
  Subprocess process;
  const bool spawned = process.spawn(request);
  out.closeWrite();
  err.closeWrite();
  if (!spawned) {
    run.error = process.error();
    return run;
  }
  run.spawned = true;
  run.timed_out = capture(process, out, err, request.limits, reading, run);
  run.interrupted = reading.interruptible && Interrupts::signal() != 0;
  // What the program leaves behind goes with it (and with its sandbox).
  if (run.timed_out || run.interrupted) process.kill();
  const double tree = reading.tree ? process.treeCpuSeconds() : 0;
  process.wait(-1);
  run.cpu_seconds =
      reading.tree ? std::max(tree, process.sandboxCpuSeconds()) : process.cpuSeconds();
  run.status = process.status();
  run.over_memory = process.overMemory();
  return run;
}

}  // namespace

CapturedRun runCapturing(const std::string& path, const std::vector<std::string>& arguments,
                         const Limits& limits, bool interruptible) {
  SpawnRequest request;
  request.path = path;
  request.search_path = true;
  request.arguments = arguments;
  request.limits = limits;
  Reading reading;
  reading.interruptible = interruptible;
  return runReading(std::move(request), reading);
}

CapturedRun runSandboxedCapturing(SpawnRequest request, size_t keep_bytes, bool interruptible) {
  request.sandbox = SandboxMode::kRequired;
  Reading reading;
  reading.interruptible = interruptible;
  reading.tree = true;
  reading.out_bytes = keep_bytes;
  reading.message_bytes = keep_bytes;
  return runReading(std::move(request), reading);
}

}  // namespace ordtest
