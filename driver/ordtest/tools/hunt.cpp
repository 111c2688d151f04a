/*
 * Drives the hunt from the command line to the exit status. huntMain settles the options and both
 * servers' settings, then Hunter::run replays the kept cases and goes on to one given case or to
 * generated streams. A lockstep result is judged by found, which returns -1 to go on or the status
 * to end with, and passes a divergence or a failure of mine to keepShrunk to be reduced, confirmed
 * and stored. The hunt loop fills counters such as compared_ and seeds_, and the closing reports
 * read them. The progress line goes to err_ and is cleared before a report is written to out_.
 */
#include "ordtest/tools/hunt.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ordtest/cases/hunt_stream.h"
#include "ordtest/cases/reduce.h"
#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/report.h"
#include "ordtest/core/status.h"
#include "ordtest/core/summary.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/lockstep.h"
#include "ordtest/run/server_run.h"
#include "ordtest/run/tool.h"
#include "ordtest/tools/hunt_parts.h"

namespace ordtest {
namespace hunt_parts {

// The defaults and exit statuses in this text are typed in, not computed, so a changed default or
// status has to be changed here as well.
constexpr ProgramInfo kHunt = {
    "ordtest-hunt",
    "--trusted SERVER [--seed N] [--budget S] [--shrink-time S] [--jobs N] [--commands N] "
    "[--keep DIR] "
    "[--json] " ORDTEST_RUN_OPTIONS_SYNOPSIS " [TestCase]",
    "Runs a trusted component and this one in lockstep: the same commands go\n"
    "to both servers, and after every search the two results are compared as\n"
    "ordered lists. First the cases kept in DIR (hunt-*.txt) are replayed;\n"
    "then TestCase, when given (its checks and its .ans are not used), or else\n"
    "generated streams, seeds N, N+1, ... until a divergence, a failure or the\n"
    "budget. What diverged or failed first is shrunk at once to the few\n"
    "commands that still do so the same way, and kept in DIR as hunt-<seed>.txt\n"
    "(never replacing a file), with a check after every search and the trusted\n"
    "answers in its .ans.\n"
    "\n"
    "  --trusted SERVER   the trusted component's server (a path, or a name on\n"
    "                     PATH): any program that speaks the server protocol;\n"
    "                     or the trusted build's -record, for the -serve beside\n"
    "                     it (--trusted-server is the same option)\n"
    "  --seed N           the first seed (default 1); a seed's stream depends\n"
    "                     only on it and --commands\n"
    "  --budget S         hunt for S seconds of real time (default 60); the\n"
    "                     shrink of what was found is not counted in it\n"
    "  --shrink-time S    shrink for S seconds of real time at most (default\n"
    "                     60); the best case by then is kept\n"
    "  --jobs N           shrink trying up to N candidates at once (default 1;\n"
    "                     the result is the same)\n"
    "  --commands N       the longest stream (default 1,000,000)\n"
    "  --keep DIR         where cases are kept and replayed from (default .)\n"
    "  --json             JSON Lines on standard output\n" ORDTEST_RUN_OPTIONS_HELP
    "                     (each run's limits, for both servers; default\n"
    "                     --timeout 10)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when nothing diverged, 1 for a divergence, 2 for a usage\n"
    "or file error, 3 when this component failed (a crash, an exception, an\n"
    "exit, a timeout, memory), 4 when the trusted component failed, 128+N when\n"
    "ended by signal N (the best case so far is kept)."};

// Each stage returns -1 when it found nothing to end on, and otherwise the exit status. A kept
// case that still fails therefore ends the run before the given case or any new seed is tried.
int Hunter::run(const std::string& test_case) {
  const int replayed = replayKept();
  if (replayed >= 0) return replayed;
  if (!test_case.empty()) return replayCase(test_case);
  return hunt();
}

// Cases kept from earlier hunts come first: a regression is found at once.
int Hunter::replayKept() {
  DIR* dir = ::opendir(options_.keep.c_str());
  if (dir == nullptr) {
    // A keep folder that does not exist yet is created, and holds nothing to replay. When mkdir
    // fails, say because the parent is missing too, control falls to the message below, and errno
    // then gives mkdir's reason.
    if (errno == ENOENT && options_.keep != ".") {
      if (::mkdir(options_.keep.c_str(), 0777) == 0) return -1;
    }
    return trouble("cannot open the folder " + options_.keep + ": " + std::strerror(errno));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The prefix and the suffix take 9 characters together, so at least one more must stand
    // between them: "hunt-7.txt" has 10 and is taken, "hunt-.txt" has 9 and is not. Testing the
    // size first also keeps both substr calls within the name.
    if (name.size() > 9 && name.substr(0, 5) == "hunt-" && name.substr(name.size() - 4) == ".txt") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  // readdir gives names in no set order; sorting makes which failing case is reported first the
  // same on every run. The order is by bytes, so hunt-10.txt comes before hunt-2.txt.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = options_.keep + "/" + name;
    InputFile file(path);
    struct stat info {};
    // A matching name that cannot be opened or is not a regular file, such as a folder, is passed
    // over without a message, while replayCase treats the same as an error because the user named
    // that file. The test is made on the open descriptor, so it is about the very file that is
    // then read.
    if (!file.ok() || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    bool failed = false;
    const CaseCommands commands = commandsOf(file.fd(), failed);
    if (failed) return trouble(path + ": could not be read");
    LockstepOptions lockstep;
    lockstep.stop_at_divergence = true;
    const LockstepResult result = lockstep_.run(commands, lockstep);
    // A kept case is reported but not shrunk again, so it needs no name to be kept under. The
    // first one that gives a status ends the replay, and the later ones are not run.
    const int status = found(path, "", commands, result, false);
    if (status >= 0) return status;
  }
  return -1;
}

// Runs the one case the user named and, unlike the replay of kept cases, lets found shrink and
// keep what goes wrong.
int Hunter::replayCase(const std::string& path) {
  InputFile file(path);
  if (!file.ok()) return trouble(openErrorLine(file), ErrorKind::kMissingFile);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return trouble(path + ": not a regular file");
  }
  bool failed = false;
  const CaseCommands commands = commandsOf(file.fd(), failed);
  if (failed) return trouble(path + ": could not be read");
  const LockstepResult result = lockstep_.run(commands);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the stem.
  // "cases/deep.txt" becomes "deep" and would be kept as hunt-deep; a file named just ".txt" keeps
  // its name, as the size must be above 4.
  std::string stem = path.substr(path.rfind('/') + 1);
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".txt") == 0)
    stem.resize(stem.size() - 4);
  const int status = found(path, "hunt-" + stem, commands, result, true);
  if (status >= 0) return status;
  if (options_.json) {
    JsonLine(out_)
        .field("summary", true)
        .field("case", path)
        .field("commands", commands.size())
        .field("diverged", false)
        .end();
  } else {
    out_ << path << ": no divergence in " << commandsText(commands.size());
    out_.endLine();
  }
  return afterFlush(out_, kHuntNothing, kHuntTrouble);
}

// Runs one stream per seed until the budget ends or found gives a status. Results that are no
// verdict, a timeout of the trusted component or a search costly for both, are sorted out before
// found sees them, because found would end the hunt on them.
int Hunter::hunt() {
  LockstepOptions lockstep;
  // The run watches this flag, which the callback below sets, so the budget can end a stream in
  // the middle and not only between two seeds.
  lockstep.stop = &budget_over_;
  uint64_t seed = options_.seed;
  uint64_t in_seed = 0;
  lockstep.on_compared = [&](size_t at) {
    // Positions count from 0, so the one at index at makes at + 1 commands. compared_ holds the
    // earlier streams only; the two are added wherever a total is shown while a stream is under
    // way.
    in_seed = at + 1;
    // The clock is read only at positions that are multiples of 1024 (0, 1024, 2048, ...), which
    // keeps its cost out of the other comparisons. The progress line is redrawn at most five times
    // a second.
    if ((at & 1023) != 0) return;
    const double now = monotonicSeconds();
    if (now - start_ >= options_.budget) budget_over_ = true;
    if (terminal_ && now - shown_ >= 0.2) progress(seed, compared_ + in_seed);
  };
  // A trusted component too slow for the longer streams caps them: the
  // longest that passed, and why.
  uint64_t most = options_.commands;
  uint64_t longest_passed = 0;
  std::string capped;
  uint64_t completed = 0;  // streams compared to their end
  uint64_t in_a_row = 0;   // streams passed over since the last compared
  // The latest stream passed over, and how: the verdict when every stream was.
  std::optional<std::pair<CaseCommands, LockstepResult>> last_passed_over;
  uint64_t last_passed_over_seed = 0;
  for (;; ++seed) {
    if (monotonicSeconds() - start_ >= options_.budget) break;
    // The limit passed is most, not --commands: once the streams are capped, later seeds are
    // generated under the lower limit.
    CaseCommands stream = huntStream(seed, most);
    in_seed = 0;
    const LockstepResult result = lockstep_.run(stream, lockstep);
    // The part of the stream that was compared counts as commands, but the seed is not added to
    // seeds_, so the range of seeds in the summary ends at the last one that was dealt with.
    if (result.kind == LockstepResult::Kind::kStopped) {
      compared_ += result.compared;
      break;
    }
    // A stream the trusted component runs out of time on is passed over,
    // never the verdict (its cost depends on what a stream holds, not only
    // on its length). The later streams stay at the longest it ran, and
    // halve after four passed over in a row.
    const Outcome::Kind trusted_end = result.trusted_outcome.kind;
    if (result.kind == LockstepResult::Kind::kTrustedFailed &&
        (trusted_end == Outcome::Kind::kCpuTimeout || trusted_end == Outcome::Kind::kWallTimeout)) {
      ++passed_over_;
      uint64_t below = most;
      // Say most is 1,000,000, the longest stream that passed had 200,000 commands and this one
      // had 800,000: the cap falls to 200,000. If nothing passed yet, or this stream was no longer
      // than the longest that did, length gives no new bound and most stays as it is.
      if (longest_passed > 0 && longest_passed < stream.size()) below = longest_passed;
      // Halving happens at the 4th, 8th, 12th ... stream passed over with none completed in
      // between. With a cap of 200,000 and a fourth stream of 150,000 the new cap is 75,000. The
      // floor of 1 keeps repeated halving from reaching 0.
      if (++in_a_row % 4 == 0) below = std::max<uint64_t>(1, std::min(below, stream.size()) / 2);
      // The cap only ever goes down, and the text is rewritten each time, so the summary explains
      // the latest cap. The position is printed plus 1 because it counts from 0.
      if (below < most) {
        most = below;
        capped = "streams capped at " + commandsText(most) + ": the trusted component took " +
                 secondsText(trusted_end == Outcome::Kind::kCpuTimeout
                                 ? result.trusted_outcome.limits.cpu_seconds
                                 : result.trusted_outcome.limits.wall_seconds) +
                 " s at " + groupedNumber(result.position + 1);
      }
      compared_ += result.compared;
      ++seeds_;
      // The stream is moved away here, so its size has to be read before this point. Only the
      // latest such stream is held, for the verdict after the loop.
      last_passed_over.emplace(std::move(stream), result);
      last_passed_over_seed = seed;
      continue;
    }
    // Mine out of CPU time where the trusted component was slow too is no
    // find (a stream of a million costly searches is costly for both).
    if (result.kind == LockstepResult::Kind::kMineFailed &&
        result.mine_outcome.kind == Outcome::Kind::kCpuTimeout &&
        result.mine_outcome.cpu_seconds <= kSlowerBy * result.trusted_outcome.cpu_seconds) {
      ++both_slow_;
      compared_ += result.compared;
      ++seeds_;
      continue;
    }
    // Handled here and not in found, because only this loop knows the seed to go on from. Either
    // server's outcome may carry the signal, so mine is looked at first and the trusted one
    // otherwise.
    if (result.kind == LockstepResult::Kind::kInterrupted) {
      const int signal = result.mine_outcome.kind == Outcome::Kind::kInterrupted
                             ? result.mine_outcome.signal
                             : result.trusted_outcome.signal;
      return interruptedAt(seed, compared_ + in_seed, signal);
    }
    // Here a result of -1 means the whole stream agreed. A divergence, a failure of mine or a
    // trusted failure other than a timeout gives a status and ends the hunt.
    const int status =
        found("seed " + std::to_string(seed), "hunt-" + std::to_string(seed), stream, result, true);
    if (status >= 0) return status;
    compared_ += result.compared;
    ++seeds_;
    ++completed;
    // Only a stream compared to its end breaks the row of those passed over and can raise
    // longest_passed, the length that later caps fall back to.
    in_a_row = 0;
    longest_passed = std::max<uint64_t>(longest_passed, stream.size());
    if (terminal_) progress(seed, compared_);
    if (seed == UINT64_MAX) break;
  }
  // A trusted component that ran out of time on every stream is the
  // verdict after all: nothing was compared.
  if (completed == 0 && last_passed_over) {
    return found("seed " + std::to_string(last_passed_over_seed),
                 "hunt-" + std::to_string(last_passed_over_seed), last_passed_over->first,
                 last_passed_over->second, false);
  }
  return noDivergence(most, capped);
}

// The summary of a hunt that found nothing: the seeds and commands it
// covered, and what capped its streams at most commands (none: "").
int Hunter::noDivergence(uint64_t most, const std::string& capped) {
  clearProgress();
  const double seconds = monotonicSeconds() - start_;
  const double rate = seconds > 0 ? static_cast<double>(compared_) / seconds : 0;
  // With --seed 5 and 3 seeds done the last is 7. With none done the first seed stands in, as
  // subtracting 1 would name a seed before it.
  const uint64_t last = options_.seed + (seeds_ > 0 ? seeds_ - 1 : 0);
  if (options_.json) {
    JsonLine line(out_);
    line.field("summary", true)
        .field("diverged", false)
        .field("seeds", seeds_)
        .field("first_seed", options_.seed)
        .field("commands", compared_)
        .field("seconds", seconds)
        .field("commands_per_second", rate);
    // The text tells whether a cap was set; most alone cannot, because without a cap it simply
    // equals --commands. The field is written as null then, so readers of the JSON find it in each
    // summary.
    if (!capped.empty()) {
      line.field("capped_at", most);
    } else {
      line.null("capped_at");
    }
    line.field("passed_over", passed_over_).field("both_slow", both_slow_);
    line.end();
  } else {
    out_ << "no divergence: " << groupedNumber(seeds_) << (seeds_ == 1 ? " seed" : " seeds");
    if (seeds_ > 0) out_ << " (" << options_.seed << " to " << last << ")";
    out_ << ", " << commandsText(compared_) << " compared in " << secondsText(seconds) << " s ("
         << groupedNumber(static_cast<uint64_t>(rate)) << " commands/s)";
    if (!capped.empty()) out_ << "; " << capped;
    if (passed_over_ > 0) {
      out_ << "; " << groupedNumber(passed_over_)
           << (passed_over_ == 1
                   ? " stream passed over: the trusted component ran out of time on it"
                   : " streams passed over: the trusted component ran out of time on "
                     "them");
    }
    // The tenth in this sentence is plain text, while the test in hunt uses kSlowerBy; whoever
    // changes that factor has to reword this too.
    if (both_slow_ > 0) {
      out_ << "; " << groupedNumber(both_slow_) << (both_slow_ == 1 ? " stream" : " streams")
           << " passed over: mine ran out of time where the trusted component took at least a "
              "tenth of mine's CPU time";
    }
    out_.endLine();
  }
  return afterFlush(out_, kHuntNothing, kHuntTrouble);
}

// A hunt interrupted in seed, before any divergence: what it covered, and
// the seed to go on from.
int Hunter::interruptedAt(uint64_t seed, uint64_t compared, int signal) {
  clearProgress();
  if (options_.json) {
    JsonLine(out_)
        .field("interrupted", signalName(signal))
        .field("seeds", seeds_)
        .field("first_seed", options_.seed)
        .field("commands", compared)
        .field("next_seed", seed)
        .end();
  } else {
    out_ << "interrupted by " << signalName(signal);
    // A hunt started at seed 5 and interrupted in seed 8 says "after seeds 5 to 7". With a seed
    // finished, the current one is above the first, so subtracting 1 cannot wrap below 0.
    if (seeds_ > 0) {
      out_ << " after seeds " << options_.seed << " to " << seed - 1;
    } else {
      out_ << " in seed " << seed;
    }
    out_ << " (" << commandsText(compared) << ", no divergence); --seed " << seed << " goes on";
    out_.endLine();
  }
  return afterFlush(out_, kStatusSignalled + signal, kHuntTrouble);
}

// Decides what a lockstep result means for the run: -1 to go on, or the exit status after
// reporting. The order of the tests matters, since an interrupted or stopped run and a server that
// never started must not be reported as a failure of a component.
int Hunter::found(const std::string& label, const std::string& name, const CaseCommands& commands,
                  const LockstepResult& result, bool shrink) {
  using Kind = LockstepResult::Kind;
  if (result.kind == Kind::kSame) return -1;
  clearProgress();
  if (result.kind == Kind::kInterrupted) {
    // Serves the replays, where there is no seed to go on from. A fresh outcome holding just the
    // signal is written, as either of the two servers may be the one that recorded it.
    Outcome interrupted;
    interrupted.kind = Outcome::Kind::kInterrupted;
    interrupted.signal = result.mine_outcome.kind == Outcome::Kind::kInterrupted
                             ? result.mine_outcome.signal
                             : result.trusted_outcome.signal;
    writeOutcome(out_, interrupted, options_.json);
    return afterFlush(out_, kStatusSignalled + interrupted.signal, kHuntTrouble);
  }
  if (result.kind == Kind::kStopped) return -1;
  const Outcome& failed =
      result.kind == Kind::kTrustedFailed ? result.trusted_outcome : result.mine_outcome;
  // A server that could not be started says nothing about the component's behaviour, so it ends as
  // trouble (2) and not as a component failure (3 or 4).
  if (result.kind != Kind::kDiverged && failed.kind == Outcome::Kind::kNotStarted) {
    return trouble(failed.error);
  }
  // A position past the end is drawn back to the last command: of 10 commands, position 10 becomes
  // index 9. The empty case is asked first because size() - 1 would wrap to a huge number.
  const size_t at = std::min(result.position, commands.empty() ? 0 : commands.size() - 1);
  writeFound(label, commands, result, at);
  // Shrinking can take up to --shrink-time, so the report is pushed out before it starts.
  out_.flush();
  const int status = result.kind == Kind::kDiverged     ? kHuntDiverged
                     : result.kind == Kind::kMineFailed ? kHuntMineFailed
                                                        : kHuntTrustedFailed;
  // A failure of the trusted component is never shrunk: keeping a case needs that component's
  // answers, and it is not the one under test.
  if (!shrink || status == kHuntTrustedFailed) return afterFlush(out_, status, kHuntTrouble);
  return keepShrunk(name, commands, result, at, status);
}

// The report of what went wrong first: the divergence (the command and
// both results) or the failure, text or JSON.
void Hunter::writeFound(const std::string& label, const CaseCommands& commands,
                        const LockstepResult& result, size_t at) {
  using Kind = LockstepResult::Kind;
  const Outcome& failed =
      result.kind == Kind::kTrustedFailed ? result.trusted_outcome : result.mine_outcome;
  Command command;
  // With no commands there is nothing to index, so the command keeps its default values. The line
  // number is the command's number in the stream, counted from 1.
  if (!commands.empty()) {
    command.keyword = commands[at].keyword;
    command.first = commands[at].first;
    command.second = commands[at].second;
    command.line = at + 1;
  }
  if (options_.json) {
    JsonLine line(out_);
    line.field("case", label);
    if (result.kind == Kind::kDiverged) {
      line.field("diverged", true).field("command_number", at + 1);
      writeCommandJson(line, "command", command);
      line.beginArray("trusted");
      for (const uint32_t v : result.trusted) line.item(v);
      line.endArray().beginArray("mine");
      for (const uint32_t v : result.mine) line.item(v);
      line.endArray();
      line.end();
    } else {
      line.field("failed", result.kind == Kind::kTrustedFailed ? "trusted" : "mine");
      if (result.kind == Kind::kMineFailed && failed.kind == Outcome::Kind::kCpuTimeout) {
        line.field("trusted_cpu_seconds", result.trusted_outcome.cpu_seconds);
      }
      // The failure is a JSON object of its own on the next line, so this one has to be closed
      // before writeOutcome starts it.
      line.end();
      writeOutcome(out_, failed, true);
    }
  } else {
    out_ << label << ": ";
    if (result.kind == Kind::kDiverged) {
      out_ << "diverged at command " << groupedNumber(at + 1) << " ("
           << keywordName(command.keyword) << ' ' << command.first << ' ' << command.second
           << "): trusted " << listText(result.trusted) << ", mine " << listText(result.mine);
    } else if (result.kind == Kind::kTrustedFailed) {
      out_ << "the trusted component failed: " << failureText(failed);
    } else {
      out_ << "mine failed: " << failureText(failed);
      // The trusted time beside mine shows whether the commands are costly in themselves or only
      // for mine.
      if (failed.kind == Outcome::Kind::kCpuTimeout) {
        out_ << "; the trusted component took " << secondsText(result.trusted_outcome.cpu_seconds)
             << " s of CPU time on the same commands";
      }
    }
    out_.endLine();
  }
}

// Shrinks the commands up to at, keeps the result beside the trusted answers
// and says so; the status to end with.
int Hunter::keepShrunk(const std::string& name, const CaseCommands& commands,
                       const LockstepResult& result, size_t at, int status) {
  // Taken before the shrink, so the seconds reported also cover the confirming runs and the making
  // of the answers.
  const double from = monotonicSeconds();
  CaseCommands small = shrunk(commands, result);
  // Interrupted, the best case so far is kept all the same: the signal is
  // put aside while the trusted answers are made (a second one ends that).
  if (signal_ != 0) Interrupts::clear();
  // A case is kept only once it fails again the same way, on a run of its
  // own under the hunt's limits: what failed only beside a long stream, or
  // on a machine that was busy then, would be a false failure in a suite.
  // A shrunk case may sit at the edge of what fails (a stack that overflows
  // by a few frames, which the stack's random placement moves): then the
  // commands up to the failure are kept, when they fail again twice.
  uint64_t edge = 0;  // the calls of a shrunk case that did not fail again
  // After a signal the case is taken as it is, without another run, so that the user does not wait
  // for one.
  bool again = signal_ != 0 || failsAgain(small, result.failure);
  if (!again) {
    // The end of the range is exclusive, hence the + 1: a failure at index 9 gives the 10 commands
    // 0 to 9.
    const CaseCommands prefix(commands.begin(), commands.begin() + static_cast<long>(at) + 1);
    // The prefix is tried only when it has more calls than the shrunk case; with no more, nothing
    // was reduced and there is no larger case to fall back to. Each failsAgain is a run of its
    // own, and the second is reached only when the first failed again.
    if (callsIn(prefix) > callsIn(small) && failsAgain(prefix, result.failure) &&
        failsAgain(prefix, result.failure)) {
      // The size of the shrunk case must be noted before small is overwritten. From here on small
      // is the prefix, and an edge above 0 is the sign of that for the reports below.
      edge = callsIn(small);
      small = prefix;
      again = true;
    }
  }
  if (!again) {
    clearProgress();
    const uint64_t before =
        callsIn(CaseCommands(commands.begin(), commands.begin() + static_cast<long>(at) + 1));
    if (options_.json) {
      JsonLine(out_)
          .field("shrunk", true)
          .field("from", before)
          .field("to", callsIn(small))
          .null("kept")
          .field("why", "it does not fail again on a run of its own")
          .end();
    } else {
      out_ << "shrunk " << commandsText(before) << " to " << groupedNumber(callsIn(small))
           << ": not kept, it does not fail again on a run of its own";
      out_.endLine();
    }
    // The status stays that of the find: the divergence or failure was seen and reported, even
    // though no case could be kept for it.
    return afterFlush(out_, status, kHuntTrouble);
  }
  std::string path;
  // The checks are added only for the file, so small stays the plain commands that were run. keep
  // sets path to the name it took, and when it fails it has already given the message.
  if (!keep(name, withChecks(small), path)) return kHuntTrouble;
  const double seconds = monotonicSeconds() - from;
  const uint64_t before =
      callsIn(CaseCommands(commands.begin(), commands.begin() + static_cast<long>(at) + 1));
  // What mine wrote on the kept case, once, after the summary.
  ComponentOutput output;
  // Looked up by the commands without their checks, the form in which shrunk records the output of
  // the prefix and of each candidate that failed the same way. Either version of small can thus be
  // looked up.
  outputs_.find(small, output);
  // A case kept for running out of time fails as a test only under a limit
  // no longer than the one it ran out of (ordtest_add_cases gives 600 s
  // unless told).
  const bool timed_out = result.failure.kind == Failure::Kind::kTimeout;
  const Limits limits = options_.run.limits();
  // The limit named is the one that mine ran out of, wall or CPU time, as the two can be set
  // apart.
  const double limit = result.mine_outcome.kind == Outcome::Kind::kWallTimeout ? limits.wall_seconds
                                                                               : limits.cpu_seconds;
  if (options_.json) {
    JsonLine line(out_);
    line.field("shrunk", true)
        .field("from", before)
        .field("to", callsIn(small))
        .field("seconds", seconds)
        .field("kept", path)
        .field("interrupted", signal_ != 0)
        .field("stopped_at_shrink_time", shrink_stopped_ && signal_ == 0)
        .field("one_minimal", !shrink_stopped_ && signal_ == 0 && edge == 0);
    // If a failure after 5,000 calls shrank to 3 that did not fail again, "to" says 5,000, this
    // field says 3, and "one_minimal" is false, because the kept prefix was never reduced.
    if (edge > 0) line.field("shrunk_failed_once", edge);
    if (timed_out) line.field("fails_within_seconds", limit);
    addComponentOutput(line, output);
    line.end();
  } else {
    if (edge > 0) {
      out_ << "shrunk " << commandsText(before) << " to " << groupedNumber(edge)
           << ", which does not fail again on a run of its own; kept the commands up to the "
              "failure, which do, in "
           << secondsText(seconds) << " s: " << path;
    } else {
      out_ << "shrunk " << commandsText(before) << " to " << groupedNumber(callsIn(small)) << " in "
           << secondsText(seconds) << " s: " << path;
    }
    if (signal_ != 0) {
      out_ << " (interrupted: the best so far)";
    } else if (shrink_stopped_ && edge == 0) {
      out_ << " (stopped at " << secondsText(options_.shrink_time)
           << " s, not yet 1-minimal; --shrink-time for longer)";
    }
    if (timed_out) {
      out_ << "; it runs out of time at " << secondsText(limit)
           << " s: as a test it fails only with ordtest_add_cases' TIMEOUT at most that (600 s "
              "unless given)";
    }
    out_.endLine();
    // The summary is flushed before the component's own output goes to err_, so the two appear in
    // that order. In JSON the output is part of the line instead.
    out_.flush();
    writeComponentOutput(err_, output);
    err_.flush();
  }
  // A signal during the shrink outranks the find: the exit status is then 128 + N, although the
  // divergence or failure has been reported.
  if (signal_ != 0) return afterFlush(out_, kStatusSignalled + signal_, kHuntTrouble);
  return afterFlush(out_, status, kHuntTrouble);
}

// Rewrites one line in place: the carriage return goes back to its start, and the trailing spaces
// cover what a longer text left behind. The time noted in shown_ is what the callback in hunt
// measures its 0.2 s from.
void Hunter::progress(uint64_t seed, uint64_t compared) {
  const double now = monotonicSeconds();
  shown_ = now;
  const double rate = now > start_ ? static_cast<double>(compared) / (now - start_) : 0;
  err_ << "\rseed " << seed << ": " << groupedNumber(compared) << " commands compared, "
       << groupedNumber(static_cast<uint64_t>(rate)) << " commands/s   ";
  err_.flush();
  progress_shown_ = true;
}

void Hunter::clearProgress() {
  // Without a drawn line nothing is written, which keeps control characters out of err_ when it is
  // not a terminal, as progress is only drawn on one.
  if (!progress_shown_) return;
  err_ << "\r                                                                    \r";
  err_.flush();
  progress_shown_ = false;
}

int huntMain(int argc, const char* const* argv, Output& out, Output& err) {
  Options options;
  // The rules refer to the fields of options, so parsing fills them in directly. Ranges are set
  // here as well: 1 to 256 jobs, and 1 to 2^30 (1,073,741,824) commands.
  std::vector<OptionRule> table = {textOption("trusted", 0, options.trusted),
                                   textOption("trusted-server", 0, options.trusted_server),
                                   wholeOption("seed", options.seed),
                                   secondsOption("budget", options.budget),
                                   secondsOption("shrink-time", options.shrink_time),
                                   wholeOption("jobs", options.jobs, 1, 256),
                                   wholeOption("commands", options.commands, 1, uint64_t{1} << 30),
                                   textOption("keep", 0, options.keep),
                                   flagOption("json", options.json)};
  options.run.addTo(table);
  CommandLine line = parseCommandLine(argc, argv, table);
  // Each of these checks runs only while no error is set, so the first problem is the one
  // reported. This one has to come before the two names are merged below, or --trusted-server
  // alone would look like both.
  if (line.error.empty() && !options.trusted.empty() && !options.trusted_server.empty()) {
    line.error = "give --trusted or --trusted-server, not both";
  }
  if (options.trusted.empty()) options.trusted = options.trusted_server;
  if (line.error.empty() && !line.help && !line.version && options.trusted.empty()) {
    line.error = "--trusted SERVER is needed";
  }
  if (line.error.empty() && line.operands.size() > 1) line.error = "give one test case at most";
  const size_t operands = line.operands.size() == 1 ? 1 : 0;
  // Reports any error collected above and answers --help and --version; a status of 0 or more
  // means the run is over.
  const int begun = beginTool(line, kHunt, options.run, "-hunt", operands, out, err, options.json);
  if (begun >= 0) return begun;
  const auto fail = [&](const std::string& message) {
    return huntError(out, err, options.json, line.program, ErrorKind::kUsage, message);
  };
  // A limit of 0 counts as not given. The default is set only when both are 0, so --wall-timeout
  // 30 alone does not get a CPU limit added.
  if (options.run.timeout == 0 && options.run.wall_timeout == 0) {
    options.run.timeout = kDefaultTimeout;
  }
  RunSettings mine;
  std::string why;
  if (!options.run.settingsFor("-hunt", nullptr, mine, why)) return fail(why);
  // Copied from the finished settings of mine with only the server replaced, so both components
  // run under the same limits and a difference between them does not come from the setup.
  RunSettings trusted = mine;
  trusted.server = findTrustedServer(options.trusted, why);
  if (trusted.server.empty()) return fail(why);
  Hunter hunter(options, line.program, out, err, trusted, mine);
  return hunter.run(operands == 1 ? line.operands[0] : "");
}

}  // namespace hunt_parts

int runHunt(int argc, const char* const* argv, Output& out, Output& err) {
  return hunt_parts::huntMain(argc, argv, out, err);
}

}  // namespace ordtest
