// What one run on a kept server costs, the unit of hunt's and shrink's
// work: runs of a case of 1 command and of 3,000 adds (and a search) on the
// server named, a few hundred times each, and the real time and the tool's
// own CPU time a run.
//
//   kept-run SERVER [RUNS] [--no-sandbox]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ordtest/core/case_command.h"
#include "ordtest/core/command_source.h"
#include "ordtest/core/timing.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/server_run.h"

namespace {

using namespace ordtest;

struct PassAll : RunObserver {
  bool check(const Command&, const Command&, const std::vector<uint32_t>&) override { return true; }
};

double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kept-run SERVER [RUNS] [--no-sandbox]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 500;
  const DescendantScope scope;
  RunSettings settings;
  settings.server = argv[1];
  if (argc > 3 && std::strcmp(argv[3], "--no-sandbox") == 0) settings.sandbox = SandboxMode::kOff;
  WarmServer server(settings);
  for (const uint32_t adds : {0U, 3000U}) {
    CaseCommands commands;
    for (uint32_t i = 0; i < adds; ++i) commands.push_back({Keyword::kAddOrder, i, i});
    commands.push_back({Keyword::kSearchByDate, 0, 10});
    PassAll observer;
    for (int i = 0; i < 20; ++i) {  // the server started, its pages warm
      ListSource source(commands);
      if (!server.run(source, observer).completed()) {
        std::fprintf(stderr, "kept-run: a run did not complete\n");
        return 1;
      }
    }
    const double wall = monotonicSeconds();
    const double cpu = cpuNow();
    for (int i = 0; i < runs; ++i) {
      ListSource source(commands);
      server.run(source, observer);
    }
    std::printf("%5zu commands: %.3f ms a run, of which the tool's CPU %.3f ms\n", commands.size(),
                (monotonicSeconds() - wall) / runs * 1e3, (cpuNow() - cpu) / runs * 1e3);
  }
  return 0;
}
