/*
 * Copies commands out of a list in memory, using one cursor for position, line and place.
 */
#include "ordtest/core/command_source.h"

namespace ordtest {

bool ListSource::next(Command& command) {
  if (at_ >= commands_.size()) return false;
  const CaseCommand& c = commands_[at_++];
  command.keyword = c.keyword;
  command.first = c.first;
  command.second = c.second;
  // at_ has already moved on, so commands_[0] gets 1.
  command.line = at_;
  command.number = at_;
  return true;
}

}  // namespace ordtest
