/*
 * Moves one run's bytes between the tool and its server through non-blocking pipes and a poll().
 * After start(), the caller loops on wait(), which itself sends queued requests but only reports
 * replies and output as ready; readReplies() and readOutput() then fetch them. The channel's count
 * of reply bytes read ties the pipe to the shared page: salvage() uses it to skip what already
 * arrived.
 */
#include "ordtest/run/transport.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace ordtest {

bool ServerTransport::start(SpawnRequest request) {
  ServerChannel& c = channel_;
  // Room for a few batches each way.
  ::fcntl(c.requests.write(), F_SETPIPE_SZ, 1 << 20);
  ::fcntl(c.replies.write(), F_SETPIPE_SZ, 1 << 20);
  std::vector<std::pair<int, int>> descriptors = {{-1, 0},
                                                  {c.output.write(), 1},
                                                  {c.output.write(), 2},
                                                  {c.requests.read(), protocol::kRequestFd},
                                                  {c.replies.write(), protocol::kReplyFd}};
  if (c.shared.fd() >= 0) descriptors.emplace_back(c.shared.fd(), protocol::kBlameFd);
  descriptors.insert(descriptors.end(), request.descriptors.begin(), request.descriptors.end());
  request.descriptors = std::move(descriptors);
  if (!c.server.spawn(request)) return false;
  // The tool drops its copies of the server's ends; with its own write ends open, the reply and
  // output pipes would never reach end of file when the server dies.
  c.requests.closeRead();
  c.replies.closeWrite();
  c.output.closeWrite();
  setNonBlocking(c.requests.write());
  setNonBlocking(c.replies.read());
  setNonBlocking(c.output.read());
  return true;
}

ServerTransport::Ready ServerTransport::wait(double seconds, int wake_fd) {
  Pipe& requests = channel_.requests;
  // Closing waits for an empty queue, so a request queued before endRequests() is still sent.
  if (out_at_ == out_end_ && ending_ && requests.write() >= 0) requests.closeWrite();
  const bool writing = out_at_ < out_end_ && requests.write() >= 0;
  // poll() skips negative descriptors, so an idle request pipe, an absent wake_fd or a closed
  // output pipe needs no special case.
  pollfd fds[4] = {{channel_.replies.read(), POLLIN, 0},
                   {writing ? requests.write() : -1, POLLOUT, 0},
                   {wake_fd, POLLIN, 0},
                   {channel_.output.read(), POLLIN, 0}};
  Ready ready;
  // The added millisecond makes up for truncation: 0.0004 s waits 1 ms instead of spinning at 0,
  // and 0.25 s waits 251 ms.
  if (::poll(fds, 4, static_cast<int>(seconds * 1000) + 1) < 0 && errno != EINTR) {
    ready.failed = true;
    return ready;
  }
  constexpr short kAny = POLLIN | POLLHUP | POLLERR;
  // Errors and hang-ups also go to writeRequests(), whose failing write closes the pipe.
  if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) writeRequests();
  ready.replies = (fds[0].revents & kAny) != 0;
  ready.output = (fds[3].revents & kAny) != 0;
  return ready;
}

void ServerTransport::writeRequests() {
  Pipe& requests = channel_.requests;
  while (out_at_ < out_end_) {
    const ssize_t n = ::write(requests.write(), out_.get() + out_at_, out_end_ - out_at_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The server no longer reads: it has ended, or closed its pipe.
      requests.closeWrite();
      out_at_ = out_end_ = 0;
      replies_ended_ = true;
      return;
    }
    out_at_ += static_cast<size_t>(n);
  }
  // What is left moves to the front, so that the window's requests fit.
  if (out_at_ > 0) {
    // With 36 bytes queued and 20 written, the last 16 move to offset 0, and request() appends
    // after them even if a request was cut midway.
    std::memmove(out_.get(), out_.get() + out_at_, out_end_ - out_at_);
    out_end_ -= out_at_;
    out_at_ = 0;
  }
}

size_t ServerTransport::readReplies() {
  for (;;) {
    const ssize_t n =
        ::read(channel_.replies.read(), channel_.parser.room(kReplyBlock), kReplyBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) {
      replies_ended_ = true;
      return 0;
    }
    channel_.parser.added(static_cast<size_t>(n));
    channel_.replies_read += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

bool ServerTransport::readOutput(ComponentOutput& output) {
  const int fd = channel_.output.read();
  if (fd < 0) return false;
  char block[size_t{64} << 10];
  // At most 16 blocks of 64 KiB (1 MiB) a call, so a server that prints endlessly cannot keep the
  // caller from its other work.
  for (int rounds = 0; rounds < 16; ++rounds) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // Left open, a pipe at its end would make each poll() return at once.
      channel_.output.closeRead();
      return false;
    }
    output.add({block, static_cast<size_t>(n)});
  }
  return true;
}

void ServerTransport::salvage() {
  // Drain the reply pipe first, or these bytes overtake those still in it. With base 1000, start
  // 0, used 300 and 1200 bytes read, the last 100 are fed.
  const std::string_view rest = channel_.shared.unwritten(channel_.replies_read);
  channel_.parser.feed(rest.data(), rest.size());
}

}  // namespace ordtest
