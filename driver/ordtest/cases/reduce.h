// The reduction of a failing test case: from a list of commands that fails,
// the smallest list found that still fails the same way, each command and
// each operand as small as it can be.
//
// What "fails the same way" means is the caller's (a test run under
// supervision, or in tests a plain predicate): it is asked about candidates,
// shorter ones first where there is a choice, and answers with the position
// of the failing command (or check) when the candidate fails, so that what
// comes after it can go at no cost. The passes:
//  1. cut everything after the failing command;
//  2. remove every command of one keyword at once, for each keyword; then
//     renumber the dates 0, 1, 2 ... in their order, and the ids (one
//     candidate each); set each operand position of each keyword to 0 at
//     once (twice over); then remove chunks of the commands before the
//     failing one, halving the chunk size down to one command, then single
//     commands again until none can go;
//  3. lower operands: each operand position of each keyword to 0 at once;
//     each distinct value, all its occurrences at once, toward 0 by
//     bisection, then each occurrence alone, until none can be lowered;
//     then the commands once more.
// The first passes cost a few candidates and take most of a case whose
// failure needs many commands (65,536 adds, say) at once; the chunks are
// then tried coarsest first, so that a shrink stopped by its time bound
// has done the most that was cheap. A chunk that holds the same commands
// as the one just tried is not tried again (the case without it is the
// same): a run of equal commands costs one candidate at each chunk size.
// The result is 1-minimal: removing any one command, or lowering any one
// operand by one, makes it stop failing. Candidates are tried in a fixed
// order, so the result depends only on the answers. A candidate asked about
// once is never asked about again: its answer is remembered (by two
// independent 64-bit hashes of its commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ordtest/core/case_command.h"

namespace ordtest {

struct ReduceProgress {
  uint64_t candidates = 0;  // candidates tried
  uint64_t remembered = 0;  // candidates met again, answered from the first time
  bool stopped = false;     // should_stop() said so
  const char* pass = "";    // the pass under way, for a progress line
};

// Returns the failing position in candidate when it fails the same way.
using FailsSameWay = std::function<std::optional<size_t>(const CaseCommands& candidate)>;
// The same, told which of the reduction's jobs asks: 0 on the caller's own
// thread, 1 to jobs - 1 each on a thread of its own that lasts the whole
// reduction (so that what a caller keeps for a job, a warm server, lasts);
// and how many of the candidate's first commands are those of the best case
// so far, which it was made from (so that what a caller kept of a run of
// those, a snapshot, serves the candidate too).
using FailsOnJob =
    std::function<std::optional<size_t>(const CaseCommands& candidate, size_t job, size_t shared)>;

// Reduces commands, which fail the same way with the failing command at
// failing. Stops early (with the best so far) when should_stop() returns
// true; on_step is told of every candidate that was kept. With jobs above 1,
// up to jobs candidates of the chunk pass are tried at once (fails is then
// called from this thread and jobs - 1 others); the result is the same.
CaseCommands reduce(CaseCommands commands, size_t failing, const FailsOnJob& fails,
                    const std::function<bool()>& should_stop, ReduceProgress& progress,
                    const std::function<void(const CaseCommands&)>& on_step = {}, size_t jobs = 1);
CaseCommands reduce(CaseCommands commands, size_t failing, const FailsSameWay& fails,
                    const std::function<bool()>& should_stop, ReduceProgress& progress,
                    const std::function<void(const CaseCommands&)>& on_step = {}, size_t jobs = 1);

}  // namespace ordtest
