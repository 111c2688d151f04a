// The supervision of a run, alone: where a failure is said to lie, what a
// server's end makes of the run, and what is read back of the replies a
// dead server left in its shared page. Each row names itself.
#include "ordtest/run/supervision.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

#include "ordtest/run/transport.h"

namespace {

namespace p = ordtest::protocol;
using ordtest::Outcome;
using ordtest::Stage;

// Each counter is followed by its bitwise complement, which serves as its check word, so a page
// built here passes the check until a test alters one of the two. The remaining words stay zero.
p::SharedPage pageOf(uint64_t began, uint64_t finished) {
  return {began, ~began, finished, ~finished, 0, 0, 0, 0, 0, 0, 0};
}

// The rows fix an order of evidence: an exception's command if it is in flight, then the page if
// the server writes one and its words hold up, and last the whole span of commands in flight.
TEST(Supervision, BlameLiesWhereTheRunCanTell) {
  struct Row {
    const char* name;
    p::SharedPage page;
    bool writes_blame;
    // Commands confirmed + 1 to sent are in flight. With 3 and 8 that is 4 to 8, so an exception
    // for 6 counts and one for 2 is ignored.
    uint64_t confirmed, sent;
    std::optional<uint64_t> exception;
    Stage stage;
    // A last of 0 means that first alone is named; the fallback span sets both, as 4 and 8, unless
    // one command is in flight (7 and 8 give 8 and 0).
    uint64_t first, last;
  };
  p::SharedPage forged = pageOf(5, 4);
  // began still reads 5, but its check word is no longer ~5, so the page must be passed over.
  forged.began_check = 0;
  const Row rows[] = {
      {"the page names the call it began", pageOf(5, 4), true, 3, 8, {}, Stage::kCall, 5, 0},
      {"the page says between two calls", pageOf(6, 6), true, 3, 8, {}, Stage::kBetween, 6, 0},
      {"a page whose check word is wrong", forged, true, 3, 8, {}, Stage::kCall, 4, 8},
      {"a page from a server that writes none", pageOf(5, 4), false, 3, 8, {}, Stage::kCall, 4, 8},
      {"a page naming a command not sent", pageOf(10, 9), true, 3, 8, {}, Stage::kCall, 4, 8},
      {"a page from before the last confirmed", pageOf(2, 2), true, 3, 8, {}, Stage::kCall, 4, 8},
      {"a page that began two calls ahead", pageOf(7, 5), true, 3, 8, {}, Stage::kCall, 4, 8},
      {"the exception's command, over the page", pageOf(5, 4), true, 3, 8, 6, Stage::kCall, 6, 0},
      {"an exception for a command not in flight: the page", pageOf(5, 4), true, 3, 8, 2,
       Stage::kCall, 5, 0},
      {"an exception not in flight, no page", pageOf(5, 4), false, 3, 8, 2, Stage::kCall, 4, 8},
      {"nothing in flight, no page", p::SharedPage{}, false, 8, 8, {}, Stage::kBetween, 8, 0},
      {"one command in flight", p::SharedPage{}, false, 7, 8, {}, Stage::kCall, 8, 0},
  };
  for (const Row& row : rows) {
    const ordtest::Blame got =
        ordtest::blameOf(row.page, row.writes_blame, row.confirmed, row.sent, row.exception);
    EXPECT_EQ(got.stage, row.stage) << row.name;
    EXPECT_EQ(got.first, row.first) << row.name;
    EXPECT_EQ(got.last, row.last) << row.name;
  }
}

TEST(Supervision, TheServersEndSaysHowTheRunEnded) {
  // A wait status holds the exit code in its second byte and a fatal signal in its low bits, which
  // is why the signal rows pass the bare signal number.
  const auto exited = [](int code) { return code << 8; };
  struct Row {
    const char* name;
    int status;
    // clean matters for exit 0 but does not excuse exit 3, and an exception outranks even a clean
    // exit 0.
    bool exception, clean, cpu_limit, stack_overflow;
    Outcome::Kind kind;
    int code, signal;
    bool stack_overflow_after;
  };
  const Row rows[] = {
      {"exit 0 after a clean finish", exited(0), false, true, false, false,
       Outcome::Kind::kCompleted, 0, 0, false},
      {"exit 0 before the finish", exited(0), false, false, false, false, Outcome::Kind::kExited, 0,
       0, false},
      {"exit 3", exited(3), false, true, false, false, Outcome::Kind::kExited, 3, 0, false},
      {"the pipes lost", exited(p::kPipeLostStatus), false, false, false, false,
       Outcome::Kind::kProtocol, 0, 0, false},
      {"SIGXCPU under a CPU limit: the backstop", SIGXCPU, false, false, true, false,
       Outcome::Kind::kCpuTimeout, 0, 0, false},
      {"SIGXCPU without a limit: the component's", SIGXCPU, false, false, false, false,
       Outcome::Kind::kSignalled, 0, SIGXCPU, false},
      {"SIGSEGV where the stack grows", SIGSEGV, false, false, false, true,
       Outcome::Kind::kSignalled, 0, SIGSEGV, true},
      {"SIGABRT is no stack overflow", SIGABRT, false, false, false, true,
       Outcome::Kind::kSignalled, 0, SIGABRT, false},
      {"an exception, then exit 0", exited(0), true, true, false, false, Outcome::Kind::kException,
       0, 0, false},
  };
  for (const Row& row : rows) {
    Outcome outcome;
    // The outcome goes in as well as out: endedBy keeps this flag for SIGSEGV and must clear it
    // for SIGABRT.
    outcome.stack_overflow = row.stack_overflow;
    ordtest::Limits limits;
    // Zero stands for no CPU limit, which makes SIGXCPU an ordinary signal.
    limits.cpu_seconds = row.cpu_limit ? 1 : 0;
    EXPECT_EQ(ordtest::endedBy(row.status, row.exception, row.clean, limits, outcome), row.kind)
        << row.name;
    EXPECT_EQ(outcome.kind, row.kind) << row.name;
    EXPECT_EQ(outcome.exit_code, row.code) << row.name;
    EXPECT_EQ(outcome.signal, row.signal) << row.name;
    EXPECT_EQ(outcome.stack_overflow, row.stack_overflow_after) << row.name;
    EXPECT_EQ(outcome.error.empty(), row.kind != Outcome::Kind::kProtocol) << row.name;
  }
}

// The words of the page are the server's: bounds that do not hold give
// nothing, and what came through the pipe already is not read twice.
TEST(Supervision, TheRepliesLeftInTheSharedPageAreReadWithinBounds) {
  const ordtest::server_channel::SharedMap shared;
  ASSERT_GE(shared.fd(), 0);
  // MAP_SHARED is needed: writes to a private mapping would stay in this copy and never reach the
  // memory that shared reads.
  void* at = ::mmap(nullptr, p::kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared.fd(), 0);
  ASSERT_NE(at, MAP_FAILED);
  auto* page = static_cast<p::SharedPage*>(at);
  char* buffer = static_cast<char*>(at) + p::kPageBytes;
  const std::string_view digits = "0123456789";
  std::copy(digits.begin(), digits.end(), buffer);
  struct Row {
    const char* name;
    // start and used are offsets into the buffer, while base and read count bytes of the whole
    // reply stream. With base 100 and read 102, two bytes already came through the pipe, so the
    // rest begins at "2".
    uint64_t start, used, base, read;
    std::string_view left;
  };
  const Row rows[] = {
      {"all unwritten", 0, 10, 0, 0, "0123456789"},
      {"from start to used", 2, 6, 0, 0, "2345"},
      {"the first two came through the pipe", 0, 10, 100, 102, "23456789"},
      {"the pipe had them all", 0, 10, 100, 200, ""},
      {"the pipe is behind the buffer", 0, 10, 100, 50, "0123456789"},
      {"start past used", 7, 3, 0, 0, ""},
      {"used past the buffer", 0, p::kReplyBufferBytes + 1, 0, 0, ""},
  };
  for (const Row& row : rows) {
    // Only these words change between rows; the digits are written once and must survive each
    // call.
    page->start = row.start;
    page->used = row.used;
    page->base = row.base;
    EXPECT_EQ(shared.unwritten(row.read), row.left) << row.name;
  }
  ::munmap(at, p::kSharedBytes);
}

}  // namespace
