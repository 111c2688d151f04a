// The transport of a run on a server: the tool's ends of the server's pipes
// (requests, replies, its standard output and error), the page of shared
// memory where a server keeps the replies it has not written yet (read back
// after it dies), and the server process itself, kept together as a
// ServerChannel from one run to the next by a WarmServer.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ordtest/run/server_run.h"
#include "ordtest/run/subprocess.h"
#include "ordtest/server/protocol.h"

namespace ordtest {

namespace server_channel {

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
    }
    return copy;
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

class Pipe {
 public:
  Pipe() { ok_ = makePipe(fds_); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool ok() const { return ok_; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

}  // namespace server_channel

// A server process and the tool's ends of its pipes, kept from one run to
// the next by a WarmServer.
struct ServerChannel {
  using SharedMap = server_channel::SharedMap;
  using Pipe = server_channel::Pipe;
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
};

}  // namespace ordtest
