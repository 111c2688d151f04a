// The run skeleton of the supervised tools (explain, profile, record and the
// tools built on them): the options every one of them takes (the limits),
// the shared memory of a run with the tool's own data in it, and the child's
// work: construct the component, carry out the commands, destroy it, each
// stage under supervision. A tool is then its options, an observer that runs
// in the child and writes into the tool's shared data, and what the parent
// writes from that data once it knows how the run ended.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ordtest/cli.h"
#include "ordtest/input_file.h"
#include "ordtest/interpreter.h"
#include "ordtest/supervisor.h"
#include "ordtest/token_reader.h"

namespace ordtest {

// The limit options: --timeout S (CPU time), --wall-timeout S (real time;
// 2 S + 1 when only --timeout is given), --memory-limit MIB.
struct LimitOptions {
  double timeout = 0;
  double wall_timeout = 0;
  uint64_t memory_mib = 0;

  void addTo(std::vector<OptionRule>& options);
  Limits limits() const;
};

// The help text of the limit options, for a program's --help (a literal, to
// stand inside one).
#define ORDTEST_LIMIT_OPTIONS_HELP                                               \
  "  --timeout S        end the run after S seconds of CPU time\n"               \
  "  --wall-timeout S   ... or of real time (default: 2 S + 1 with --timeout)\n" \
  "  --memory-limit M   limit the component's address space to M MiB\n"

// Returns the message for a test case or answer file that cannot be opened:
// "<path>: no such file" and the like.
std::string openErrorLine(const CaseFiles& files);

// One supervised run with Data, the tool's own data, in shared memory
// (zeroed, then value-initialised; it must be trivially destructible).
template <class Data>
class Session {
  static_assert(std::is_trivially_destructible_v<Data>);

 public:
  Session() : region_(sizeof(Data)) {
    if (region_.ok()) new (region_.payload()) Data();
  }

  Data& data() { return *static_cast<Data*>(region_.payload()); }
  ChildState& state() { return region_.state(); }

  // Runs work(child, data) in the child; see supervise().
  Outcome run(Output& out, const Limits& limits, const std::function<void(Child&, Data&)>& work) {
    return supervise(region_, out, limits, [&](Child& child) { work(child, data()); });
  }

 private:
  SharedRegion region_;
};

// In the child: constructs the component, carries out the commands of cases
// against it with observer (timed as ordtest times them), notes a read
// error, and destroys the component, the child's stage following.
template <class Component, class Observer>
void runComponent(Child& child, TokenReader& cases, TokenReader& answers, Observer& observer) {
  std::optional<Component> order;
  child.enter(Stage::kConstructor);
  order.emplace();
  child.enter(Stage::kBetween);
  const std::clock_t start = std::clock();
  runCommands(cases, answers, *order, observer, child.counts());
  const std::clock_t end = std::clock();
  child.state().run_cpu_seconds = static_cast<double>(end - start) / CLOCKS_PER_SEC;
  child.state().read_error = cases.failed() || answers.failed();
  child.enter(Stage::kDestructor);
  order.reset();
  child.enter(Stage::kBetween);
}

}  // namespace ordtest
