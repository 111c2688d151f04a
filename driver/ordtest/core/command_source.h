// Where a run's commands come from: a test case read as ordtest reads it,
// or a list of commands in memory (a candidate of a shrink, a hunt's
// stream). A run on a server, ordtest-explain's and the lockstep run all
// read their commands through a CommandSource.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ordtest/core/case_command.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

// Where a run's commands come from.
class CommandSource {
 public:
  virtual ~CommandSource() = default;
  // The next command, with its line and place; false at the end.
  virtual bool next(Command& command) = 0;
  // Up to max commands into commands, numbered on from last (the place of
  // the last command read); fewer only at the end. A check's operands may
  // be left 0 (the batches go to a server, which never sees a check).
  virtual size_t read(Command* commands, size_t max, uint64_t last) {
    size_t n = 0;
    for (; n < max; ++n) {
      commands[n].number = n == 0 ? last : commands[n - 1].number;
      if (!next(commands[n])) break;
    }
    return n;
  }
  // Whether reading failed (rather than ended).
  virtual bool failed() const { return false; }
};

// Is told of the tokens in command position that are not keywords.
class SkippedWords {
 public:
  virtual ~SkippedWords() = default;
  virtual void skipped(const Token& token, uint64_t line) = 0;
};

// The commands of a test case, read as ordtest reads them; skipped, when
// given, is told of the words skipped.
class CaseSource final : public CommandSource {
 public:
  explicit CaseSource(TokenReader& cases, SkippedWords* skipped = nullptr)
      : cases_(cases), skipped_(skipped) {
    cases_.trackLines();
  }
  bool next(Command& command) override {
    return readCommand<true>(cases_, token_, command, Skipped{this});
  }
  size_t read(Command* commands, size_t max, uint64_t last) override {
    Command command;
    command.number = last;
    size_t n = 0;
    while (n < max && readCommand<true, false>(cases_, token_, command, Skipped{this})) {
      commands[n++] = command;
    }
    return n;
  }
  bool failed() const override { return cases_.failed(); }

 private:
  struct Skipped {
    CaseSource* source;
    void operator()(const Token& token) const {
      if (source->skipped_ != nullptr) source->skipped_->skipped(token, source->cases_.line());
    }
  };

  TokenReader& cases_;
  SkippedWords* skipped_;
  Token token_;
};

// A list of commands, as caseText() writes them: one a line; from the
// command at from on (its line and number are still its place in the list).
class ListSource final : public CommandSource {
 public:
  explicit ListSource(const CaseCommands& commands, size_t from = 0)
      : commands_(commands), at_(from) {}
  bool next(Command& command) override;

 private:
  const CaseCommands& commands_;
  size_t at_ = 0;
};

}  // namespace ordtest
