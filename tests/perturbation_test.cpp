// The same test case written differently must give the same result: more or
// other white space, CRLF line ends, no final line end, commands split over
// lines or joined on one, numbers with leading zeros and '+' signs.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "echo_component.h"
#include "ordtest/core/interpreter.h"
#include "ordtest/core/ordtest.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using namespace ordtest;

// The two texts of one run. A variant rewrites both with the same function, so the case and its
// answers change together.
struct Files {
  std::string commands;
  std::string answers;
};

// Applies f to every run of white space.
std::string mapSpaces(const std::string& text,
                      const std::function<std::string(const std::string&)>& f) {
  // The six bytes are spelled out, and the '+' makes a whole run one match, so f sees "\r\n" once
  // and not twice.
  static const std::regex kSpaces("[ \\t\\n\\v\\f\\r]+");
  std::string out;
  std::sregex_iterator it(text.begin(), text.end(), kSpaces);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    out += text.substr(last, static_cast<size_t>(it->position()) - last);
    out += f(it->str());
    last = static_cast<size_t>(it->position() + it->length());
  }
  // What follows the last run is copied unchanged; without any match last is still 0 and the whole
  // text comes back.
  return out + text.substr(last);
}

std::string replaceAll(const std::string& text, char from, const std::string& to) {
  std::string out;
  // One pass over the input, so the '\n' inside an inserted "\r\n" is not replaced again.
  for (const char c : text) out += c == from ? to : std::string(1, c);
  return out;
}

// Rewrites every token that is a plain number with leading zeros and a sign.
std::string padNumbers(const std::string& text) {
  // The look-ahead leaves the following white space unread, so in "1 2" the blank can still serve
  // as $1 of the second number. "1;" does not match and stays as it is.
  static const std::regex kNumber("(^|[ \\t\\n\\v\\f\\r])(-?)([0-9]+)(?=[ \\t\\n\\v\\f\\r]|$)");
  // "$2000" would name group 20: put a mark in, then the zeros.
  static const std::regex kMark("#");
  // "7" becomes "+#7" and then "+0007"; "-12" becomes "+-#12" and then "+-00012", which fixSigns
  // turns into "-00012". The text itself must hold no '#', since that would become zeros too.
  return std::regex_replace(std::regex_replace(text, kNumber, "$1+$2#$3"), kMark, "000");
}

std::string fixSigns(const std::string& text) {
  // "+-0007" is not a number; a negative one keeps its '-' in front.
  static const std::regex kPlusMinus("\\+-");
  return std::regex_replace(text, kPlusMinus, "-");
}

struct Variant {
  const char* name;
  // Gets the whole text of one file and returns the rewritten text.
  std::function<std::string(const std::string&)> rewrite;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> kVariants = {
      {"white space multiplied",
       [](const std::string& t) {
         return mapSpaces(t, [](const std::string& s) { return s + " \t " + s; });
       }},
      {"tabs and vertical tabs for blanks",
       [](const std::string& t) {
         std::string out = t;
         bool tab = true;
         for (char& c : out) {
           // Only blanks alternate between the two bytes; line ends stay.
           if (c == ' ') {
             c = tab ? '\t' : '\v';
             tab = !tab;
           }
         }
         return out;
       }},
      {"CRLF line ends", [](const std::string& t) { return replaceAll(t, '\n', "\r\n"); }},
      {"no final line end",
       [](const std::string& t) { return t.substr(0, t.find_last_not_of(" \t\n\v\f\r") + 1); }},
      {"every blank a line end", [](const std::string& t) { return replaceAll(t, ' ', "\n"); }},
      {"all on one line", [](const std::string& t) { return replaceAll(t, '\n', " "); }},
      {"leading zeros and signs", [](const std::string& t) { return fixSigns(padNumbers(t)); }},
  };
  return kVariants;
}

// Each case needs a blank, a final line end and a plain number, or some variant would leave it
// unchanged and fail the test. In the last case the glued "1;" does not end its list: by the
// reference model the list runs on to the lone ";" and reads as 1 0.
const Files kCases[] = {
    {"SearchByDate 10 20\nCheckCorrectness 0 0\n", "> ;\n"},
    {"title 3\nAddOrder 1 2\nSearchByDate 1 2\nCheckCorrectness 0 0\nCheckCorrectness 0 0\n"
     "CheckCorrectness 0 0\n",
     "case 1\n> ;\ncase 2\n> 5 ;\ncase 3\n> ;\n"},
    {"SearchByDateOrdering 4 9\nCheckCorrectness 0 0\nSearchByDate 7 3\nCheckCorrectness 0 0\n",
     "> 4 9 ;\n> ;\n"},
    {"AddOrder -1 7\nDeleteOrders 5 -12\nSearchByDate -5 -1\nCheckCorrectness 0 0\n",
     "> ;\n> 1 ;\n"},
    {"AddOrder 1 2\nDeleteOrders 3 4\n", "> 1 ;\n"},
    {"CheckCorrectness 0 0\nCheckCorrectness 0 0\n", "> 1; > ;\n> ;\n"},
};

// Returns everything after the first line end of the output, so the first line takes no part in
// the comparison. Without a line end, npos + 1 wraps to 0 and the whole output is returned.
std::string secondLine(const Files& files) {
  const TempDir dir;
  const std::string path = dir.writeCase("t", files.commands, files.answers);
  const RunResult got = runInProcess(runOrdtest, "ordtest", {path});
  EXPECT_EQ(got.status, 0);
  const std::string& text = got.out;
  const size_t first_end = text.find('\n');
  return text.substr(first_end + 1);
}

// The leading :: is needed: inside this namespace the plain name finds this function first, which
// hides the global one.
EchoOutcome runEcho(const Files& files) { return ::runEcho(files.commands, files.answers, 3); }

TEST(Perturbation, EveryVariantGivesTheSameResult) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Files& original = kCases[i];
    const std::string want = secondLine(original);
    const EchoOutcome want_echo = runEcho(original);
    for (const Variant& v : variants()) {
      const Files changed = {v.rewrite(original.commands), v.rewrite(original.answers)};
      // Guards against a rewrite that does nothing, which would make the two comparisons below
      // pass without testing anything.
      EXPECT_NE(changed.commands + changed.answers, original.commands + original.answers)
          << "case " << i << ", " << v.name << " changed nothing";
      EXPECT_EQ(secondLine(changed), want) << "case " << i << ", " << v.name;
      EXPECT_EQ(runEcho(changed), want_echo) << "case " << i << ", " << v.name;
    }
  }
}

}  // namespace
