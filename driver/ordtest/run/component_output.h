// What the component writes to its standard output and standard error. The
// server's descriptors 1 and 2 are a pipe of the tool's; the tool keeps the
// first 64 KiB and the last 16 lines of what comes through it, counts the
// rest and drops it, and shows it after its report, every line marked as
// the component's and its control characters and angle brackets escaped, so
// that nothing the component prints can pass for a line of the tool's or
// for markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ordtest/core/case_command.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output.h"

namespace ordtest {

class ComponentOutput {
 public:
  static constexpr size_t kHeadBytes = size_t{64} << 10;
  static constexpr size_t kTailLines = 16;
  static constexpr size_t kTailBytes = size_t{16} << 10;  // the last lines are cut to this

  void add(std::string_view bytes);
  bool empty() const { return bytes_ == 0; }
  uint64_t bytes() const { return bytes_; }
  // Lines, a last one without its newline counted.
  uint64_t lines() const { return lines_ + (last_open_ ? 1 : 0); }
  // Whether everything written is kept.
  bool whole() const { return bytes_ <= kHeadBytes; }
  const std::string& head() const { return head_; }
  // The last lines after the head (up to kTailLines, at most kTailBytes).
  std::string tail() const;

 private:
  uint64_t bytes_ = 0;
  uint64_t lines_ = 0;
  bool last_open_ = false;
  std::string head_;
  std::string tail_;  // a window on the last bytes after the head
};

// What the component wrote in the latest runs that failed, by the commands
// they ran up to their failure: a shrink shows the output of the case it
// ends with once, after its summary, without running it again. Keeps the
// last `keep` runs (a shrink trying that many candidates at once keeps the
// one it ends with among them). Safe to use from several threads.
class FailingOutputs {
 public:
  explicit FailingOutputs(size_t keep) : keep_(keep < 1 ? 1 : keep) {}
  // A run of commands that failed at position.
  void add(const CaseCommands& commands, size_t position, const ComponentOutput& output);
  // The output of a run of exactly commands; false when none is kept.
  bool find(const CaseCommands& commands, ComponentOutput& output) const;

 private:
  size_t keep_;
  mutable std::mutex mutex_;
  std::deque<std::pair<CaseCommands, ComponentOutput>> runs_;
};

// Writes text with its control characters (but tab), bytes that are not
// printable ASCII, and '<' and '>' escaped as \n, \r, \e or \xHH: one line,
// whatever it holds, that no reader of the tool's output (CTest's, which
// takes tags such as <CTestMeasurement> from a test's output, an XML or
// JUnit reader, a terminal) takes for markup of its own.
std::string escapeControls(std::string_view text);

// After a report: "component output: 1,073,741,824 bytes in 10,737,418
// lines; the first 64 KiB and the last 16 lines follow", then those lines,
// each after "| ". Nothing when it is empty.
void writeComponentOutput(Output& out, const ComponentOutput& output);
// The same as the field "component_output" of line:
// {"bytes":N,"lines":N,"head":"...","tail":"..."} (the tail "" when the head
// holds it all). Nothing when it is empty.
void addComponentOutput(JsonLine& line, const ComponentOutput& output);

}  // namespace ordtest
