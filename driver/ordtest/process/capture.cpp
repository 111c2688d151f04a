#include "ordtest/process/capture.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ordtest/core/signals.h"

namespace ordtest {

namespace {

// Reads process's standard output (whole) and error (its first 64 KiB)
// from their pipes into run until both end or the program ends, a limit
// passes (true) or, when interruptible, the tool is sent a signal.
bool capture(Subprocess& process, Pipe& out, Pipe& err, const Limits& limits, bool interruptible,
             CapturedRun& run) {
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
      if (i == 0) {
        run.out.append(block, static_cast<size_t>(got));
      } else if (run.messages.size() < (size_t{64} << 10)) {
        run.messages.append(block, static_cast<size_t>(got));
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
        (limits.cpu_seconds > 0 && process.cpuSeconds() >= limits.cpu_seconds)) {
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

}  // namespace

CapturedRun runCapturing(const std::string& path, const std::vector<std::string>& arguments,
                         const Limits& limits, bool interruptible) {
  CapturedRun run;
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    run.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  const DescendantScope scope;
  SpawnRequest request;
  request.path = path;
  request.search_path = true;
  request.arguments = arguments;
  request.descriptors = {{-1, 0}, {out.write(), 1}, {err.write(), 2}};
  request.limits = limits;
  Subprocess process;
  const bool spawned = process.spawn(request);
  out.closeWrite();
  err.closeWrite();
  if (!spawned) {
    run.error = process.error();
    return run;
  }
  run.spawned = true;
  run.timed_out = capture(process, out, err, limits, interruptible, run);
  run.interrupted = interruptible && Interrupts::signal() != 0;
  if (run.timed_out || run.interrupted) process.kill();
  process.wait(-1);
  run.cpu_seconds = process.cpuSeconds();
  run.status = process.status();
  return run;
}

}  // namespace ordtest
