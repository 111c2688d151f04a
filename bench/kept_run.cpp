// What one run on a kept server costs, the unit of hunt's and shrink's
// work: runs of a case of 1 command, of 3,000 and of 30,000 adds (and a
// search) on the server named, a few hundred times each, and the real time
// and the tool's own CPU time a run; then the same cases from a snapshot
// after 90% of their adds, where the server keeps snapshots.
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
  for (const uint32_t adds : {0U, 3000U, 30000U}) {
    CaseCommands commands;
    for (uint32_t i = 0; i < adds; ++i) commands.push_back({Keyword::kAddOrder, i, i});
    commands.push_back({Keyword::kSearchByDate, 0, 10});
    PassAll observer;
    // From the start, then from a snapshot after 90% of the adds.
    for (const bool resumed : {false, true}) {
      if (adds == 0 && resumed) continue;
      const size_t from = resumed ? size_t{adds} * 9 / 10 : 0;
      PrefixPlan plan;
      plan.take = from;
      plan.take_key = prefixKey(commands, from);
      for (int i = 0; i < 20; ++i) {  // the server started, its pages warm
        ListSource source(commands);
        if (!server.run(source, observer, nullptr, &plan).completed()) {
          std::fprintf(stderr, "kept-run: a run did not complete\n");
          return 1;
        }
      }
      if (from > 0 && !server.holds(from, plan.take_key)) {
        std::printf("%5zu commands: the server keeps no snapshots\n", commands.size());
        continue;
      }
      plan.from = from;
      plan.from_key = plan.take_key;
      plan.take = 0;
      const double wall = monotonicSeconds();
      const double cpu = cpuNow();
      for (int i = 0; i < runs; ++i) {
        ListSource source(commands, from);
        server.run(source, observer, nullptr, &plan);
      }
      std::printf("%5zu commands%s: %.3f ms a run, of which the tool's CPU %.3f ms\n",
                  commands.size(), from > 0 ? " from a snapshot at 90%" : "",
                  (monotonicSeconds() - wall) / runs * 1e3, (cpuNow() - cpu) / runs * 1e3);
    }
  }
  return 0;
}
