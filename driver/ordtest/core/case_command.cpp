/*
 * Turns a case's commands into its text form, and counts those of them that call the component.
 */
#include "ordtest/core/case_command.h"

#include <algorithm>

namespace ordtest {

std::string caseText(const CaseCommands& commands) {
  std::string text;
  text.reserve(commands.size() * 24);
  char number[16];
  for (const CaseCommand& c : commands) {
    text += keywordName(c.keyword);
    for (const uint32_t v : {c.first, c.second}) {
      text += ' ';
      char* end = number + sizeof number;
      char* p = end;
      uint32_t n = v;
      // Digits come out last first, so they fill the buffer from its end: 305 stores 5, 0, 3. The
      // do-while writes one digit even for 0.
      do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n != 0);
      text.append(p, end);
    }
    text += '\n';
  }
  return text;
}

uint64_t callsIn(const CaseCommands& commands) {
  return static_cast<uint64_t>(
      std::count_if(commands.begin(), commands.end(),
                    [](const CaseCommand& c) { return c.keyword != Keyword::kCheckCorrectness; }));
}

}  // namespace ordtest
