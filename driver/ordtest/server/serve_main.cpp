// <name>-serve: the component server, the one program besides <name> that
// holds the component: this loop, compiled once, and the component's
// adapter (component.h). See protocol.h and ordtest-serve(1).
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "ordtest/server/server.h"

namespace ordtest {
namespace {

namespace p = protocol;

// Where a stack overflow would fault: the stack's reserve below its top.
uintptr_t stack_top = 0;
uintptr_t stack_reserve = 0;
protocol::SharedPage* shared_page = nullptr;
// The SIGSEGV handler's own stack (sanitizers need more than the usual size).
alignas(64) char alternate_stack[size_t{256} << 10];

uintptr_t stackPointer(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

// Notes whether the fault lies where the stack grows, then lets the signal
// end the process as it would have (SA_RESETHAND restored the default: the
// access faults again).
void onSegv(int /*signal*/, siginfo_t* info, void* context) {
  if (info->si_code <= 0) {
    ::raise(SIGSEGV);  // sent, not a fault: ends the server by the default action
    return;
  }
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t sp = stackPointer(context);
  constexpr uintptr_t kNear = uintptr_t{64} << 10;
  const bool in_reserve = address < stack_top && address + stack_reserve >= stack_top;
  const bool near_sp = sp != 0 && address + kNear >= sp && address <= sp + kNear;
  if (address >= 4096 && (in_reserve || near_sp)) shared_page->stack_overflow = p::kStackOverflow;
}

}  // namespace

// Has a SIGSEGV say in page whether it was a stack overflow.
void noteStackOverflows(protocol::SharedPage* page) {
  if (page == nullptr) return;
  shared_page = page;
  stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  rlimit stack_limit{};
  stack_reserve = uintptr_t{8} << 20;
  if (::getrlimit(RLIMIT_STACK, &stack_limit) == 0 && stack_limit.rlim_cur != RLIM_INFINITY) {
    stack_reserve = static_cast<uintptr_t>(stack_limit.rlim_cur) + (uintptr_t{1} << 20);
  }
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onSegv;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);
}

}  // namespace ordtest

int main() {
  // What the component writes to a terminal must not stop it.
  std::signal(SIGTTOU, SIG_IGN);
  namespace p = ordtest::protocol;
  void* page = ::mmap(nullptr, p::kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, p::kBlameFd, 0);
  ::close(p::kBlameFd);
  auto* shared = page == MAP_FAILED ? nullptr : static_cast<p::SharedPage*>(page);
  ordtest::noteStackOverflows(shared);
  return ordtest::serve(p::kRequestFd, p::kReplyFd, shared, ordtest::componentCalls());
}
