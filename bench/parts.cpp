// ordtest's two necessary parts, timed apart on one test case: reading the
// case as ordtest reads it (its tokens, keywords and operands) with no call
// into the component, and the calls alone into the shipped component,
// through the adapter as ordtest makes them, on commands read beforehand.
// The calls run over the case's first 65,536 commands again and again, so
// that what is timed is the calls and not the streaming of a list from
// memory. Prints both CPU times in seconds, one per line:
//
//   reading 0.091
//   calls 0.033
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ordtest/core/component.h"
#include "ordtest/core/interpreter.h"

namespace {

using namespace ordtest;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parts CASE\n");
    return 2;
  }
  constexpr size_t kKept = size_t{1} << 16;
  std::vector<Command> kept;
  kept.reserve(kKept);
  uint64_t commands = 0;
  uint64_t sum = 0;  // what was read, so that no part of the reading is left out
  // Reads the case; keeps up to kKept commands when keep is set.
  const auto read = [&](bool keep) {
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    TokenReader cases(fd);
    Token token;
    Command command;
    if (keep) {
      while (kept.size() < kKept && readCommand<false>(cases, token, command)) {
        kept.push_back(command);
      }
    } else {
      while (readCommand<false>(cases, token, command)) {
        sum += command.first ^ command.second ^ static_cast<uint32_t>(command.keyword);
        ++commands;
      }
    }
    ::close(fd);
    return true;
  };
  const double read_start = cpuSeconds();
  if (!read(false)) {
    std::perror(argv[1]);
    return 2;
  }
  const double reading = cpuSeconds() - read_start;
  read(true);
  if (kept.empty()) {
    std::fprintf(stderr, "parts: no commands in %s\n", argv[1]);
    return 2;
  }

  CalledComponent order(componentCalls());
  FoundValues result{};
  uint64_t found = 0;
  const double call_start = cpuSeconds();
  for (uint64_t left = commands; left > 0;) {
    const size_t n = left < kept.size() ? static_cast<size_t>(left) : kept.size();
    left -= n;
    for (size_t i = 0; i < n; ++i) {
      const Command& command = kept[i];
      callComponent(order, command, result);
      if (command.keyword == Keyword::kCheckCorrectness) found += result.size;
    }
  }
  const double calls = cpuSeconds() - call_start;
  std::printf("reading %.3f\ncalls %.3f\n", reading, calls);
  std::fprintf(stderr, "%llu commands (%llu, %llu)\n", static_cast<unsigned long long>(commands),
               static_cast<unsigned long long>(sum), static_cast<unsigned long long>(found));
  return 0;
}
