/*
 * Turns argv into settings and operands, then decides whether the program runs on. Each option is
 * a rule whose callback writes straight into the caller's variable; parseCommandLine builds a
 * getopt_long table from the rules, runs the matching callback for each option met and stops at
 * the first error. settleCommandLine takes that result and prints help, the version or a usage
 * error, or returns -1. Parsing uses getopt's process-wide variables, so two threads must not
 * parse at once.
 */
#include "ordtest/core/cli.h"

#include <getopt.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "ordtest/core/report.h"
#include "ordtest/core/version.h"

namespace ordtest {

namespace {

// Above every value an unsigned char can hold, so the code of a long option never equals a short
// letter.
constexpr int kFirstCode = 0x100;

}  // namespace

void printHelp(Output& out, std::string_view usage, std::string_view help) {
  out << usage;
  out.endLine() << help;
  out.endLine();
}

void printVersion(Output& out, std::string_view name) {
  out << name << ' ' << kVersion;
  out.endLine();
}

// The rule keeps a reference, so target must outlive it; the same holds for the other rule makers
// below.
OptionRule flagOption(const char* name, bool& target) {
  return {name, 0, false, [&target](const char* /*value*/) {
            target = true;
            return std::string();
          }};
}

OptionRule wholeOption(const char* name, uint64_t& target, uint64_t min, uint64_t max) {
  return {name, 0, true,
          [&target, min, max](const char* value) { return wholeValue(value, target, min, max); }};
}

OptionRule secondsOption(const char* name, double& target) {
  return {name, 0, true, [&target](const char* value) {
            if (parseSeconds(value, target)) return std::string();
            return "takes a number of seconds above 0 and up to " + std::to_string(int{1000000}) +
                   ", not '" + value + "'";
          }};
}

OptionRule textOption(const char* name, char short_name, std::string& target) {
  return {name, short_name, true, [&target](const char* value) {
            target = value;
            return target.empty() ? std::string("needs a value") : std::string();
          }};
}

namespace {

// The table of options as getopt_long takes it: option i has the code
// kFirstCode + i (or its short letter), then --help and --version.
struct GetoptTable {
  std::vector<option> long_options;
  // The leading colon makes getopt_long return ':' for a missing value, which it would otherwise
  // report as '?' like an unknown option.
  std::string optstring = ":";
  int help_code = 0;
  int version_code = 0;
};

int codeOf(const std::vector<OptionRule>& options, size_t i) {
  return options[i].short_name != 0 ? options[i].short_name : kFirstCode + static_cast<int>(i);
}

GetoptTable getoptTable(const std::vector<OptionRule>& options) {
  GetoptTable table;
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionRule& o = options[i];
    table.long_options.push_back(
        {o.name, o.takes_value ? required_argument : no_argument, nullptr, codeOf(options, i)});
    if (o.short_name != 0) {
      table.optstring += o.short_name;
      if (o.takes_value) table.optstring += ':';
    }
  }
  // The two built-in options take the codes after the last rule's: with three rules, 0x103 and
  // 0x104.
  table.help_code = kFirstCode + static_cast<int>(options.size());
  table.version_code = table.help_code + 1;
  table.long_options.push_back({"help", no_argument, nullptr, table.help_code});
  table.long_options.push_back({"version", no_argument, nullptr, table.version_code});
  table.long_options.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// The option getopt_long just returned code for, as it was written.
std::string writtenName(const GetoptTable& table, int code, int index, char* const* args) {
  if (index >= 0) return std::string("--") + table.long_options[static_cast<size_t>(index)].name;
  if (code != '?' && code != ':') return std::string("-") + static_cast<char>(code);
  if (optopt != 0 && optopt < kFirstCode) return std::string("-") + static_cast<char>(optopt);
  // optind has moved past the faulty argument, so the one before it is the option: --count=5 gives
  // --count.
  const char* arg = args[optind - 1];  // a long option as written, up to its '='
  return std::string(arg, std::strcspn(arg, "="));
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionRule>& options) {
  CommandLine line;
  const std::string_view invoked = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const size_t slash = invoked.rfind('/');
  line.program = std::string(slash == std::string_view::npos ? invoked : invoked.substr(slash + 1));
  const GetoptTable table = getoptTable(options);

  // getopt_long reorders the array it is given.
  std::vector<char*> args;
  args.reserve(static_cast<size_t>(argc) + 1);
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  optind = 0;  // start afresh (getopt keeps its place between calls)
  opterr = 0;  // errors are ours to print
  for (;;) {
    // Both are reset each round: getopt_long sets index for long options only, and a value left
    // from an earlier option would make writtenName name the wrong one.
    int index = -1;
    optopt = 0;
    const int code =
        getopt_long(argc, args.data(), table.optstring.c_str(), table.long_options.data(), &index);
    if (code == -1) break;
    const std::string name = writtenName(table, code, index, args.data());
    // optopt holds a known option's code when it was given a value it does not take, as in
    // --help=yes; for an unknown long option it stays 0.
    if (code == '?' && optopt >= kFirstCode) {
      line.error = "option '" + name + "' takes no value";
    } else if (code == '?') {
      line.error = "unknown option '" + name + "'";
    } else if (code == ':') {
      line.error = "option '" + name + "' needs a value";
    } else if (code == table.help_code) {
      line.help = true;
    } else if (code == table.version_code) {
      line.version = true;
    } else {
      for (size_t i = 0; i < options.size(); ++i) {
        if (codeOf(options, i) != code) continue;
        const std::string why = options[i].set(optarg);
        if (!why.empty()) {
          line.error = "option '";
          line.error += name;
          line.error += "' ";
          line.error += why;
        }
        break;
      }
    }
    if (!line.error.empty()) return line;
  }
  // getopt_long has moved the operands behind the options, so they run from optind to the end.
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(args[i]);
  return line;
}

// from_chars stores what it read before a character it can't use: 12x leaves 12 in value and
// returns false. A caller that must keep its old value parses into another variable, as wholeValue
// does. A sign, a leading space or an empty text fails.
bool parseWhole(const char* text, uint64_t& value) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, value);
  return result.ec == std::errc() && result.ptr == end && end != text;
}

bool parseSeconds(const char* text, double& seconds) {
  const char* end = text + std::strlen(text);
  double value = 0;
  const auto result = std::from_chars(text, end, value);
  // from_chars accepts inf and nan, and nan would slip through both comparisons, hence isfinite.
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds) {
    return false;
  }
  seconds = value;
  return true;
}

// Both bounds are inclusive, and value changes only on success. In the message a min of 1 reads
// "above 0" without a max and "from 1 to 8" with a max of 8.
std::string wholeValue(const char* text, uint64_t& value, uint64_t min, uint64_t max) {
  uint64_t parsed = 0;
  if (parseWhole(text, parsed) && parsed >= min && parsed <= max) {
    value = parsed;
    return "";
  }
  std::string why = "takes a whole number";
  if (min > 0 && max == UINT64_MAX) {
    why += " above " + std::to_string(min - 1);
  } else if (min > 0) {
    why += " from " + std::to_string(min) + " to " + std::to_string(max);
  } else if (max != UINT64_MAX) {
    why += " up to " + std::to_string(max);
  }
  return why + ", not '" + text + "'";
}

std::string usageLine(const CommandLine& line, const ProgramInfo& program) {
  const std::string_view name = line.program.empty() ? program.name : line.program;
  return "usage: " + std::string(name) + " " + std::string(program.synopsis);
}

int settleCommandLine(const CommandLine& line, const ProgramInfo& program, size_t operand_count,
                      Output& out, Output& messages, bool json, int ok_status, int trouble_status) {
  // Help and version come before the error: in --help --bogus, help is already set when parsing
  // stops, so help is printed. In --bogus --help, parsing ends first and the error is shown.
  if (line.help) {
    printHelp(out, usageLine(line, program), program.help);
    return afterFlush(out, ok_status, trouble_status);
  }
  if (line.version) {
    printVersion(out, program.name);
    return afterFlush(out, ok_status, trouble_status);
  }
  std::string error = line.error;
  // After a parse error operands was never filled, so its count says nothing and the first error
  // stands.
  if (error.empty() && line.operands.size() != operand_count) {
    error = operand_count == 0      ? "takes no test case operand"
            : line.operands.empty() ? "no test case given"
                                    : "more than one test case given";
  }
  if (error.empty()) return -1;
  const std::string_view name = line.program.empty() ? program.name : line.program;
  writeError(messages, json, ErrorKind::kUsage, std::string(name) + ": " + error,
             usageLine(line, program));
  messages.flush();
  return trouble_status;
}

}  // namespace ordtest
