// ordtest-scale's parts, and what they share: its options, the cases it
// generates and the sizes they are run at (the commands a set of keywords
// keeps, how a run of a size ended), and what the sizes measured. The parts:
// scale.cpp (the options, the timed runs, the fit and the report),
// scale_count.cpp (the counted runs under valgrind, held against uncounted
// ones), scale_draw.cpp (the SVG drawing).
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/cases/gen.h"
#include "ordtest/core/cli.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"
#include "ordtest/tools/fit.h"
#include "ordtest/tools/profiler.h"

namespace ordtest {
namespace scale_parts {

// What a call's cost is measured in.
enum class Measure : uint8_t {
  kAuto,          // instructions where valgrind is installed, else time
  kInstructions,  // the instructions it executes, counted by valgrind
  kTime,          // its CPU time
};

// A keyword's expected class, as --expect gives it.
struct Expected {
  Keyword keyword;
  Growth growth;
};

struct Options {
  Measure measure = Measure::kAuto;
  uint64_t first_size = 4000;
  uint64_t sizes = 5;
  uint64_t repeat = 0;  // 0: 3 when the times are fitted, 1 when counts are
  GenOptions gen;
  bool json = false;
  std::string svg;
  bool force = false;
  double timeout = 10;
  double wall_timeout = 0;  // --wall-timeout; 0: as --timeout says
  uint64_t memory_mib = 0;  // --memory-limit
  std::string server;
  std::string against;             // --against: the trusted component's server
  std::vector<Expected> expected;  // --expect
  SandboxMode sandbox = SandboxMode::kAuto;
  std::vector<std::string> env;  // --env
};

// The commands of a generated case, made as they are read: a thread writes
// the case into a pipe that the reader reads, so that no size is ever held
// whole.
class GeneratedSource final : public CommandSource {
 public:
  explicit GeneratedSource(const GenOptions& options) {
    int fds[2] = {-1, -1};
    if (!makePipe(fds)) return;
    read_fd_ = fds[0];
    reader_ = std::make_unique<TokenReader>(read_fd_);
    source_ = std::make_unique<CaseSource>(*reader_);
    writer_ = std::thread([options, fd = fds[1]] {
      {
        Output text(fd);
        generateCase(options, text, nullptr);
      }
      ::close(fd);
    });
  }
  GeneratedSource(const GeneratedSource&) = delete;
  GeneratedSource& operator=(const GeneratedSource&) = delete;
  ~GeneratedSource() override {
    source_.reset();
    reader_.reset();
    if (read_fd_ >= 0) ::close(read_fd_);  // a writer still writing fails, and ends
    if (writer_.joinable()) writer_.join();
  }
  bool next(Command& command) override { return source_ != nullptr && source_->next(command); }
  bool failed() const override { return source_ == nullptr || source_->failed(); }

 private:
  int read_fd_ = -1;
  std::unique_ptr<TokenReader> reader_;
  std::unique_ptr<CaseSource> source_;
  std::thread writer_;
};
struct Series {
  Keyword keyword = Keyword::kNone;
  std::vector<double> sizes;
  std::vector<double> seconds;       // CPU time per call, at each size (0: not timed)
  std::vector<double> instructions;  // instructions per call, when counted
  // per call: the values a search returned, the orders a delete took out
  std::vector<double> values;
  const std::vector<double>& fitted() const {
    return instructions.empty() ? seconds : instructions;
  }
  bool fitted_class() const { return sizes.size() >= 3; }
  GrowthFit fit;
};

// The classes a fit leaves open: the one it names, or the two an ambiguous
// one lies between.
struct ClassSpan {
  Growth low;
  Growth high;
};
inline ClassSpan spanOf(const GrowthFit& fit) {
  return fit.ambiguous ? ClassSpan{fit.low, fit.high} : ClassSpan{fit.best, fit.best};
}

// How mine compares with a reference: "worse" only when even its least
// class is above the reference's greatest, "better" the other way round,
// else "same".
inline std::string_view compareSpans(ClassSpan mine, ClassSpan reference) {
  if (mine.low > reference.high) return "worse";
  if (mine.high < reference.low) return "better";
  return "same";
}

inline std::string className(const GrowthFit& fit) {
  if (fit.ambiguous) {
    return "ambiguous (" + std::string(growthName(fit.low)) + " or " +
           std::string(growthName(fit.high)) + ")";
  }
  return std::string(growthName(fit.best));
}

// What the sizes measured.
struct Measured {
  std::vector<double> sizes;
  // per keyword, per size, the median of the runs' mean seconds per call
  std::array<std::vector<double>, kTimedKeywords> medians;
  // per keyword, per size, each run's
  std::array<std::vector<std::vector<double>>, kTimedKeywords> runs;
  // per keyword, per size, the instructions per call, when counted (0: none)
  std::array<std::vector<double>, kTimedKeywords> counted;
  // per keyword, per size, the values a search returned per call: in the
  // timed runs, and in the counted ones (a sample of the searches)
  std::array<std::vector<double>, kTimedKeywords> values;
  std::array<std::vector<double>, kTimedKeywords> counted_values;
  bool stopped_early = false;  // a run passed --timeout
  int interrupted = 0;         // the signal that ended the tool
  bool failed = false;         // the component failed at size failed_size
  uint64_t failed_size = 0;
  Outcome failure;
  std::string uncountable;  // why the server does not run under valgrind, if it does not
  // per size, per keyword, the counted instructions per call (one value),
  // and the values returned per counted search
  std::vector<std::array<std::vector<double>, kTimedKeywords>> counted_runs;
  std::vector<std::array<double, kTimedKeywords>> counted_run_values;
  uint64_t counted_sizes = UINT64_MAX;  // the sizes below the first counted run past its limit
};

// The keywords one set of runs times: the adds and deletes, or one kind of
// search. The adds and deletes build the same store in every set; a search
// of the other kind is left out, so that what it does to the caches is not
// charged to the keyword timed.
using KeywordSet = std::array<bool, kTimedKeywords>;

inline std::vector<KeywordSet> keywordSets(const GenOptions& gen) {
  std::vector<KeywordSet> sets;
  if (gen.mix[0] + gen.mix[1] > 0) sets.push_back({true, true, false, false});
  if (gen.mix[2] > 0) sets.push_back({false, false, true, false});
  if (gen.mix[3] > 0) sets.push_back({false, false, false, true});
  return sets;
}

// A generated case with the searches a set does not time left out (and the
// checks, which call nothing), and the searches it times too up to command
// from, where the timing starts: before it, the adds and deletes only build
// the store, which no search changes.
// With a stride, only every stride-th of those searches is kept (a counted
// run needs a sample, not all of them).
class SetSource final : public CommandSource {
 public:
  // With checks, each search kept is followed by a check of its result.
  SetSource(CommandSource& source, const KeywordSet& set, uint64_t from, uint64_t stride = 1,
            bool checks = false)
      : source_(source), set_(set), from_(from), stride_(stride), checks_(checks) {}
  bool next(Command& command) override {
    if (check_pending_) {
      check_pending_ = false;
      command = check_;
      return true;
    }
    while (source_.next(command)) {
      const auto k = static_cast<size_t>(command.keyword);
      if (k < 2) {
        noteStore(command);
        return true;
      }
      if (k < kTimedKeywords && set_[k] && command.number > from_ && seen_++ % stride_ == 0) {
        if (checks_) {
          check_ = command;
          check_.keyword = Keyword::kCheckCorrectness;
          check_pending_ = true;
        }
        return true;
      }
    }
    return false;
  }
  bool failed() const override { return source_.failed(); }

  // The orders a delete took out, per delete: over the run, and after
  // command from. The case's own count, whatever the component does: a
  // delete's cost grows with what it takes out as a search's with what it
  // returns.
  double deletedPerCall() const { return perCall(deleted_[0], deletes_[0]); }
  double lateDeletedPerCall() const { return perCall(deleted_[1], deletes_[1]); }

 private:
  static double perCall(uint64_t total, uint64_t calls) {
    return calls == 0 ? 0 : static_cast<double>(total) / static_cast<double>(calls);
  }
  void noteStore(const Command& command) {
    const auto first = static_cast<uint32_t>(command.first);
    if (command.keyword == Keyword::kAddOrder) {
      ++orders_[first];
      return;
    }
    const auto second = static_cast<uint32_t>(command.second);
    uint64_t taken = 0;
    if (first <= second) {
      const auto from = orders_.lower_bound(first);
      auto to = from;
      for (; to != orders_.end() && to->first <= second; ++to) taken += to->second;
      orders_.erase(from, to);
    }
    const size_t late = command.number > from_ ? 1 : 0;
    for (size_t i = 0; i <= late; ++i) {
      ++deletes_[i];
      deleted_[i] += taken;
    }
  }

  CommandSource& source_;
  KeywordSet set_;
  uint64_t from_;
  uint64_t stride_;
  bool checks_;
  uint64_t seen_ = 0;
  bool check_pending_ = false;
  Command check_;
  std::map<uint32_t, uint64_t> orders_;  // the orders held, per date
  std::array<uint64_t, 2> deletes_ = {};
  std::array<uint64_t, 2> deleted_ = {};
};

// How one run ended, for the sizes.
enum class RunEnd : uint8_t {
  kDone,
  kTimedOut,
  kFailed,
  kInterrupted,
  kUncountable,  // the server did not start under valgrind
};

// How a run of size n ended, for the sizes; a failure or a signal is noted
// in measured.
inline RunEnd runEndOf(const Outcome& outcome, uint64_t n, Measured& measured) {
  if (outcome.kind == Outcome::Kind::kCpuTimeout || outcome.kind == Outcome::Kind::kWallTimeout) {
    return RunEnd::kTimedOut;
  }
  if (outcome.kind == Outcome::Kind::kInterrupted) {
    measured.interrupted = outcome.signal;
    return RunEnd::kInterrupted;
  }
  if (!outcome.completed()) {
    measured.failed = true;
    measured.failed_size = n;
    measured.failure = outcome;
    return RunEnd::kFailed;
  }
  return RunEnd::kDone;
}

// The drawing of the series' costs and fits, log-log, as an SVG file's text
// (counted: instructions, else seconds).
std::string svgOf(const std::vector<Series>& series, bool counted);

// The valgrind to count with; "" when there is none.
std::string findValgrind();
// One counted run at each size, before the timed runs (scale_count.cpp).
void countSizes(const Options& options, const RunSettings& settings, const std::string& valgrind,
                Measured& measured, Output* progress);

}  // namespace scale_parts
}  // namespace ordtest
