// Fuzzes the interpreter and the answer checker: the input is split at its
// first NUL-free marker "\n====\n" (or in the middle) into a test case and an
// answer file, run in memory with a small block size, against the shipped
// OrderMGMT and against EchoComponent. Both runs must agree with the plain
// reference model on checks run, checks passed and every component call, and
// the commands read as the tools read them must not depend on the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "OrderMGMT.h"
#include "echo_component.h"
#include "ordtest/core/interpreter.h"
#include "reference_model.h"

namespace {

using namespace ordtest;

void check(bool ok) {
  if (!ok) std::abort();
}

// Runs the files against component and returns whether checks run and passed
// match the model's (echo: the model's component returns operands, as
// EchoComponent does).
template <class Component>
bool agreesWithModel(std::string_view commands, std::string_view answers, size_t block,
                     Component& component, bool echo) {
  TokenReader cases(commands, block);
  TokenReader answer_reader(answers, block);
  PlainObserver checker;
  const CheckCounts counts = runCommands(cases, answer_reader, component, checker);
  const ReferenceRun want = referenceRun(commands, answers, echo);
  return counts.run == want.run && counts.passed == want.passed;
}

// The commands of text as the tools read them (their lines and places
// tracked, a check's operands converted or not), and the words skipped.
template <bool kCheckOperands>
std::vector<uint64_t> trackedCommands(std::string_view text, size_t block) {
  TokenReader reader(text, block);
  reader.trackLines();
  std::vector<uint64_t> out;
  Token token;
  Command command;
  const auto skipped = [&](const Token& /*word*/) { out.push_back(reader.line()); };
  while (readCommand<true, kCheckOperands>(reader, token, command, skipped)) {
    out.insert(out.end(), {static_cast<uint64_t>(command.keyword), command.first, command.second,
                           command.line, command.number});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the block size; the rest is split into two files.
  // 128 and 200: the fast lane, which needs 128 bytes ahead, goes on and off.
  static constexpr size_t kBlocks[] = {1,   2,   7,    64,
                                       128, 200, 4096, TokenReader::kDefaultBlockBytes};
  const size_t block = kBlocks[data[0] % 8];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t marker = input.find("\n====\n");
  const std::string_view commands =
      input.substr(0, marker == std::string_view::npos ? input.size() / 2 : marker);
  const std::string_view answers =
      marker == std::string_view::npos ? input.substr(input.size() / 2) : input.substr(marker + 6);

  EchoComponent echo;
  check(agreesWithModel(commands, answers, block, echo, true));
  check(echo.calls == referenceRun(commands, answers, true).calls);
  OrderMGMT order;
  check(agreesWithModel(commands, answers, block, order, false));
  // Read as the tools read it, the same in any block (in blocks of one
  // byte no command is read whole in place).
  if (block != 1) {
    check(trackedCommands<true>(commands, block) == trackedCommands<true>(commands, 1));
    check(trackedCommands<false>(commands, block) == trackedCommands<false>(commands, 1));
  }
  return 0;
}
