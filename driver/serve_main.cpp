// <name>-serve: the component server, the one program besides <name> that
// holds the component. See protocol.h and ordtest-serve(1).
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>

#include "OrderMGMT.h"
#include "ordtest/server.h"

#ifndef ORDTEST_COMPONENT_NAME
#define ORDTEST_COMPONENT_NAME "OrderMGMT"
#endif

int main() {
  // What the component writes to a terminal must not stop it.
  std::signal(SIGTTOU, SIG_IGN);
  void* page = ::mmap(nullptr, sizeof(ordtest::protocol::BlamePage), PROT_READ | PROT_WRITE,
                      MAP_SHARED, ordtest::protocol::kBlameFd, 0);
  ::close(ordtest::protocol::kBlameFd);
  auto* blame = page == MAP_FAILED ? nullptr : static_cast<ordtest::protocol::BlamePage*>(page);
  return ordtest::serve<OrderMGMT>(ordtest::protocol::kRequestFd, ordtest::protocol::kReplyFd,
                                   blame, ORDTEST_COMPONENT_NAME);
}
