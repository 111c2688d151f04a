/*
 * Generates a random test case, and on request a file of random answer entries, from a seed.
 * runGen parses the options and opens the answer file, then generateCase runs a Generator, which
 * draws everything from one random engine and writes as it goes. Since all draws come from that
 * one sequence, adding, dropping or reordering a draw changes everything generated after it for
 * the same seed. Write errors are not handled entry by entry: they surface when the outputs are
 * flushed and closed at the end.
 */
#include "ordtest/cases/gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/keyword.h"
#include "ordtest/core/report.h"

namespace ordtest {

namespace {

constexpr ProgramInfo kGen = {
    "ordtest-gen",
    "[--seed N] [--commands N] [--mix add=A,delete=D,search=S,ordered=O,check=C]"
    " [--keys K] [--range W] [--wide] [--junk PERMILLE] [--spacing plain|odd]"
    " [--answers FILE [--force]]",
    "Writes a random test case to standard output, the same for the same options\n"
    "and seed.\n"
    "\n"
    "  --seed N        the seed (default 1)\n"
    "  --commands N    how many commands (default 1000)\n"
    "  --mix ...       the weights of AddOrder, DeleteOrders, SearchByDate,\n"
    "                  SearchByDateOrdering and CheckCorrectness (default\n"
    "                  add=35,delete=10,search=15,ordered=10,check=30); names\n"
    "                  left out weigh 0\n"
    "  --keys K        dates and ids from 1 to K (default: the number of\n"
    "                  commands, at least 1000): a smaller K makes orders share\n"
    "                  dates and ids\n"
    "  --range W       searches and deletes over ranges from a date d to d + W\n"
    "                  at most (default 100): results stay small, and the store\n"
    "                  grows, deletes taking out less than adds put in\n"
    "  --wide          operands over the whole 32-bit range instead, some\n"
    "                  negative, ranges either way round (for the reader)\n"
    "  --junk P        a line of words that are not keywords after P commands\n"
    "                  in a thousand (default 1)\n"
    "  --spacing odd   tabs, runs of blanks, CR LF, vertical tabs and form feeds\n"
    "                  between tokens instead of one blank and one line feed\n"
    "  --answers FILE  also write an answer file of random entries, one for\n"
    "                  each check (for timing the checker; these are not the\n"
    "                  answers of any component: ordtest-record writes those)\n"
    "  --force         replace the answer file if it exists\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 when the case was written, 2 for a usage error or a file\n"
    "or output that failed."};

// The names of the weights in --mix, in the order of the keywords.
constexpr std::array<std::string_view, 5> kMixNames = {"add", "delete", "search", "ordered",
                                                       "check"};

using Options = GenOptions;

// The largest weight: the sum of five stays far from overflowing.
constexpr uint64_t kMaxWeight = uint64_t{1} << 32;

}  // namespace

// Returns an empty string on success, otherwise the error text. The mix is cleared first, so names
// left out weigh 0, and it may be partly filled when an error is returned. An empty text fails for
// want of a weight above 0, while a single trailing comma is accepted.
std::string parseMix(std::string_view text, std::array<uint64_t, 5>& mix) {
  mix = {};
  uint64_t total = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = item.find('=');
    size_t k = 0;
    while (k < kMixNames.size() && item.substr(0, equals) != kMixNames[k]) ++k;
    uint64_t weight = 0;
    // parseWhole takes a C string, and a string_view into the middle of the text has no terminator
    // of its own, hence the copy. The test for a missing '=' comes first, so the weight is parsed
    // only when there is one.
    if (equals == std::string_view::npos || k == kMixNames.size() ||
        !parseWhole(std::string(item.substr(equals + 1)).c_str(), weight)) {
      return "takes name=weight pairs (add, delete, search, ordered, check), not '" +
             std::string(item) + "'";
    }
    if (weight > kMaxWeight) {
      return "takes weights up to " + std::to_string(kMaxWeight) + ", not '" + std::string(item) +
             "'";
    }
    // A name given twice: the last weight holds.
    mix[k] = weight;
  }
  // The total must be above 0 because pick() takes a remainder by it. Five weights of at most 2^32
  // add up to less than 2^35, well within 64 bits.
  for (const uint64_t w : mix) total += w;
  return total == 0 ? "needs a weight above 0" : "";
}

namespace {

// Writes the test case (and the answer file, when one is open).
class Generator {
 public:
  // Keeps references to the options and outputs, which must outlive the Generator. A keys value of
  // 0 selects the default: 5000 commands give keys up to 5000, 20 commands give 1000. The standard
  // fixes the output of mt19937_64 exactly, and the draws use plain remainders, so a seed gives
  // the same case with any standard library.
  Generator(const Options& options, Output& out, Output* answers)
      : options_(options),
        out_(out),
        answers_(answers),
        rng_(options.seed),
        keys_(options.keys != 0 ? options.keys : std::max<uint64_t>(1000, options.commands)) {
    for (size_t k = 0; k < options.mix.size(); ++k) total_ += options.mix[k];
  }

  // Writes a heading line that the reader skips as words that are not keywords, then one line for
  // each command. Stops early once the output has failed.
  void run() {
    out_ << "generated test case, " << options_.commands << " commands";
    lineEnd();
    uint64_t checks = 0;
    for (uint64_t i = 0; i < options_.commands && !out_.failed(); ++i) {
      const Keyword keyword = pick();
      out_ << keywordName(keyword);
      if (keyword == Keyword::kCheckCorrectness) {
        space();
        out_ << '0';
        space();
        out_ << '0';
        entry(++checks);
      } else {
        // Two separate statements fix the order of the draws; as arguments of one call their order
        // would be unspecified.
        int64_t first = operand();
        int64_t second = operand();
        if (!options_.wide && keyword != Keyword::kAddOrder) {
          // A range from first, of bounded width, within the keys.
          const uint64_t width = rng_() % (options_.range + 1);
          // Replaces the second operand already drawn, so such a command takes three operand
          // draws. With 1000 keys, first 950 and width 80, the sum 1030 is cut to 1000, so the
          // range never runs backwards. A range of 0 gives width 0, a single date.
          second =
              static_cast<int64_t>(std::min<uint64_t>(keys_, static_cast<uint64_t>(first) + width));
        }
        space();
        number(out_, first);
        space();
        number(out_, second);
      }
      lineEnd();
      // Drawn after every command whatever the setting, so with plain spacing a different --junk
      // leaves the commands themselves unchanged. 0 never adds a line, 1000 adds one each time.
      if (rng_() % 1000 < options_.junk) {
        out_ << "note: junk words are skipped";
        lineEnd();
      }
    }
  }

 private:
  Keyword pick() {
    // With weights summing to 100, rng() % 100 against their running sums.
    uint64_t r = rng_() % total_;
    // With weights 35, 10, 15, 10, 30 and r = 50: 50 - 35 = 15, 15 - 10 = 5, and 5 is below 15, so
    // k is 2, SearchByDate. r starts below the total, so the loop ends within the array, and a
    // weight of 0 is never picked.
    size_t k = 0;
    while (r >= options_.mix[k]) r -= options_.mix[k++];
    // Relies on the weights standing in the order of the Keyword values; a change to either order
    // must be made in both.
    return static_cast<Keyword>(k);
  }

  // In wide mode the low four bits of one draw choose the kind of value and higher bits supply the
  // value, so the two do not influence each other.
  int64_t operand() {
    const uint64_t r = rng_();
    if (!options_.wide) return static_cast<int64_t>(1 + r % keys_);
    // Ranges from -2147483647 to 0, so the sign can be lost on a zero.
    if (r % 16 == 0) return -static_cast<int64_t>((r >> 8) % 2147483648ULL);  // negative
    if (r % 16 == 1) return static_cast<int64_t>((r >> 8) % 1000);            // small
    return static_cast<int64_t>(static_cast<uint32_t>(r >> 16));              // full range
  }

  // Writes the sign apart from the magnitude. Negating is free of overflow here, as operands stay
  // within 32-bit magnitudes held in 64 bits.
  static void number(Output& out, int64_t v) {
    if (v < 0) {
      out << '-' << static_cast<uint64_t>(-v);
    } else {
      out << static_cast<uint64_t>(v);
    }
  }

  void space() {
    if (!options_.odd_spacing) {
      out_ << ' ';
      return;
    }
    static constexpr std::string_view kSpaces[] = {" ", "  ", "\t", " \t ", "\v", "\f", "   "};
    // Odd spacing takes its choices from the same engine as the commands, so with the same seed it
    // yields different commands from plain spacing, not just different blanks.
    out_ << kSpaces[rng_() % std::size(kSpaces)];
  }

  void lineEnd() {
    if (!options_.odd_spacing) {
      out_ << '\n';
      return;
    }
    static constexpr std::string_view kEnds[] = {"\n", "\r\n", "\n\n", " \n", "\t\r\n"};
    out_ << kEnds[rng_() % std::size(kEnds)];
  }

  // One answer entry, mostly empty, one in ten with values; the draws are
  // made with or without an answer file, so the case is the same.
  void entry(uint64_t check) {
    const bool values = rng_() % 10 == 0;
    if (!values) {
      if (answers_ != nullptr) *answers_ << "> ;\n";
      return;
    }
    if (answers_ != nullptr) *answers_ << "case " << check << "\n>";
    // One to eight values, drawn like command operands and so following --wide and --keys too.
    const uint64_t count = 1 + rng_() % 8;
    for (uint64_t v = 0; v < count; ++v) {
      const int64_t value = operand();
      if (answers_ != nullptr) number(*answers_ << ' ', value);
    }
    if (answers_ != nullptr) *answers_ << " ;\n";
  }

  const Options& options_;
  Output& out_;
  Output* answers_;
  std::mt19937_64 rng_;
  uint64_t keys_;  // operands are from 1 to keys_ (but with --wide)
  uint64_t total_ = 0;
};

}  // namespace

void generateCase(const GenOptions& options, Output& out, Output* answers) {
  Generator(options, out, answers).run();
}

int runGen(int argc, const char* const* argv, Output& out) {
  Options options;
  // The rules write straight into options through references, so options must outlive the parsing.
  const std::vector<OptionRule> table = {
      wholeOption("seed", options.seed),
      wholeOption("commands", options.commands),
      {"mix", 0, true, [&options](const char* value) { return parseMix(value, options.mix); }},
      // Operands are 32-bit values.
      wholeOption("keys", options.keys, 1, UINT32_MAX),
      wholeOption("range", options.range, 0, UINT32_MAX),
      flagOption("wide", options.wide),
      wholeOption("junk", options.junk, 0, 1000),
      {"spacing", 0, true,
       [&options](const char* value) {
         options.odd_spacing = std::string_view(value) == "odd";
         return options.odd_spacing || std::string_view(value) == "plain"
                    ? std::string()
                    : "takes plain or odd, not '" + std::string(value) + "'";
       }},
      textOption("answers", 0, options.answers),
      flagOption("force", options.force)};
  CommandLine line = parseCommandLine(argc, argv, table);
  // Tested only when parsing found no error, so the first message is the one kept.
  if (line.error.empty() && options.force && options.answers.empty()) {
    line.error = "--force goes with --answers";
  }
  Output err(STDERR_FILENO);
  const int settled = settleCommandLine(line, kGen, 0, out, err, false, kGenOk, kGenTrouble);
  // A negative result means go on; anything else is the final exit status. The answer file is
  // opened only after this point, so a usage error leaves an existing one untouched.
  if (settled >= 0) return settled;
  if (options.answers.empty()) {
    generateCase(options, out, nullptr);
    return afterFlush(out, kGenOk, kGenTrouble);
  }
  // Like ordtest-record: an existing file is replaced only with --force.
  const int fd = ::open(options.answers.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (options.force ? O_TRUNC : O_EXCL), 0666);
  // Without --force, O_CREAT with O_EXCL makes the existence test and the creation one step, and
  // an existing file fails with EEXIST.
  if (fd < 0) {
    return writeFailure(err, line.program,
                        options.answers + (errno == EEXIST ? " exists (--force replaces it)"
                                                           : ": cannot be written"),
                        kGenTrouble);
  }
  bool answers_ok = false;
  {
    // The inner scope ends this Output before its descriptor is closed below; the explicit flush
    // is what tells whether the entries were written.
    Output answers(fd);
    generateCase(options, out, &answers);
    answers_ok = answers.flush();
  }
  // Some file systems report a write error only at close. Unlike &&, the &= operator closes the
  // descriptor even when the flush has already failed.
  answers_ok &= ::close(fd) == 0;
  // A failed answer file makes the status kGenTrouble even when the test case itself was written
  // in full.
  return afterFlush(out, answers_ok ? kGenOk : kGenTrouble, kGenTrouble);
}

}  // namespace ordtest
