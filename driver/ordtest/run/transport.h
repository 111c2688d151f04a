// The transport of a run on a server: the tool's ends of the server's pipes
// (requests, replies, its standard output and error), the page of shared
// memory where a server keeps the replies it has not written yet (read back
// after it dies), and the server process itself, kept together as a
// ServerChannel from one run to the next by a WarmServer. A ServerTransport
// moves the bytes of one run over a channel and knows nothing of what they
// mean: the conversation (conversation.h) reads them, the run decides.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/process/subprocess.h"
#include "ordtest/run/component_output.h"
#include "ordtest/run/run_settings.h"
#include "ordtest/server/protocol.h"

namespace ordtest {

namespace server_channel {

// The times a server kept in its page and had not sent: from the command
// numbered first on (0: none), count of them.
struct OpenTimes {
  uint64_t first = 0;
  uint64_t count = 0;
  const volatile uint64_t* nanoseconds = nullptr;
};

// The server's shared page, mapped in the tool and given to the server.
class SharedMap {
 public:
  SharedMap() {
    fd_ = ::memfd_create("ordtest-server", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, protocol::kSharedBytes) != 0) return;
    void* at = ::mmap(nullptr, protocol::kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (at != MAP_FAILED) base_ = static_cast<char*>(at);
  }
  SharedMap(const SharedMap&) = delete;
  SharedMap& operator=(const SharedMap&) = delete;
  ~SharedMap() {
    if (base_ != nullptr) ::munmap(base_, protocol::kSharedBytes);
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return base_ != nullptr ? fd_ : -1; }
  // A copy of the words the server wrote, read once.
  protocol::SharedPage read() const {
    protocol::SharedPage copy{};
    if (base_ != nullptr) {
      const auto* page = reinterpret_cast<const volatile protocol::SharedPage*>(base_);
      copy.began = page->began;
      copy.began_check = page->began_check;
      copy.finished = page->finished;
      copy.finished_check = page->finished_check;
      copy.stack_overflow = page->stack_overflow;
      copy.start = page->start;
      copy.used = page->used;
      copy.base = page->base;
      copy.times_first = page->times_first;
      copy.times_count = page->times_count;
      copy.component_cpu_ns = page->component_cpu_ns;
    }
    return copy;
  }
  // The times the page holds, when its bounds hold.
  OpenTimes openTimes() const {
    const protocol::SharedPage page = read();
    if (base_ == nullptr || page.times_count > protocol::kMaxBlockTimes) return {};
    return {page.times_first, page.times_count,
            reinterpret_cast<const volatile uint64_t*>(base_ + protocol::kPageBytes +
                                                       protocol::kReplyBufferBytes)};
  }
  // The replies the server had not written, when the bounds hold, but for
  // the first of them that arrived through the pipe all the same (read, the
  // bytes read from it so far).
  std::string_view unwritten(uint64_t read_bytes) const {
    const protocol::SharedPage page = read();
    const uint64_t used = page.used;
    const uint64_t base = page.base;
    uint64_t start = page.start;
    if (base_ == nullptr || start > used || used > protocol::kReplyBufferBytes) return {};
    if (read_bytes > base + start) start = std::min(used, read_bytes - base);
    return {base_ + protocol::kPageBytes + start, static_cast<size_t>(used - start)};
  }

 private:
  int fd_ = -1;
  char* base_ = nullptr;
};

}  // namespace server_channel

// A server process and the tool's ends of its pipes, kept from one run to
// the next by a WarmServer.
struct ServerChannel {
  using SharedMap = server_channel::SharedMap;
  Subprocess server;
  Pipe requests;
  Pipe replies;
  Pipe output;  // the server's standard output and error
  SharedMap shared;
  ServerHello hello;
  bool has_hello = false;
  bool started = false;
  protocol::ReplyParser parser;
  uint64_t replies_read = 0;  // bytes read from the reply pipe
  // The CPU time of the server and all beneath it as a kept server's last
  // run ended (-1: not read): where the next run's count begins.
  double tree_after = -1;
  // The process that held the last run's component: it may not have ended
  // yet as the next run looks for its own.
  pid_t last_component = 0;

  // Whether the pipes were made (errno says why not).
  bool pipesMade() const { return requests.ok() && replies.ok() && output.ok(); }
};

// The bytes of one run over channel. Its state: the requests queued and not
// yet written ([out_at_, out_end_) of out_, room for window requests and a
// few more), whether the requests' pipe closes once they are written
// (endRequests), and whether the replies' pipe has ended (repliesEnded: at
// its end of file, or when the server no longer reads its requests).
class ServerTransport {
 public:
  // The most bytes readReplies() reads at once.
  static constexpr size_t kReplyBlock = size_t{256} << 10;

  ServerTransport(ServerChannel& channel, size_t window)
      : channel_(channel),
        out_(std::make_unique_for_overwrite<char[]>(window * protocol::kRequestBytes)) {}

  // Starts the server as request says, with its standard input closed, its
  // output and error, the pipes and the shared page as protocol.h numbers
  // them (before request's own descriptors); false with why in the
  // server's error(). The pipes must have been made.
  bool start(SpawnRequest request);

  // Queues a request; there must be room for it (the caller's window).
  void request(uint32_t op, uint32_t first, uint32_t second) {
    char* at = out_.get() + out_end_;
    protocol::putBytes(at, op);
    protocol::putBytes(at + 4, first);
    protocol::putBytes(at + 8, second);
    out_end_ += protocol::kRequestBytes;
  }
  // The requests' pipe closes once what is queued is written.
  void endRequests() { ending_ = true; }

  // What a wait found ready.
  struct Ready {
    bool failed = false;  // poll() failed; errno says why
    bool replies = false;
    bool output = false;
  };
  // Waits at most seconds for a reply, the server's output, room for the
  // queued requests or wake_fd (none when < 0), and writes what the
  // server will take.
  Ready wait(double seconds, int wake_fd);
  // Reads at most kReplyBlock bytes of replies into the channel's parser;
  // the bytes read (0: none there now, or the pipe ended).
  size_t readReplies();
  bool repliesEnded() const { return replies_ended_; }
  // Reads what the server wrote to its standard output and error into
  // output; whether more may be there at once. A pipe at its end is closed.
  bool readOutput(ComponentOutput& output);
  // Feeds the parser the replies a dead server left in its shared page,
  // but for those that came through the pipe.
  void salvage();

 private:
  void writeRequests();

  ServerChannel& channel_;
  std::unique_ptr<char[]> out_;  // not cleared: a run writes only what it sends
  size_t out_at_ = 0;
  size_t out_end_ = 0;
  bool ending_ = false;
  bool replies_ended_ = false;
};

}  // namespace ordtest
