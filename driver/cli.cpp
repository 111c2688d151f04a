/*
 * Turns the arguments into flags, operands and at most one error text, then decides whether the
 * program goes on. parseCommandLine handles help and version itself and hands other options to the
 * caller's callback, which answers with an empty string or with the reason a value is refused;
 * wholeOption and secondsOption build such reasons. settleCommandLine comes after parsing and
 * returns an exit status, or -1 when the run should proceed.
 */
#include "ordtest/cli.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "ordtest/report.h"
#include "ordtest/version.h"

namespace ordtest {

namespace {

// Above the range of a char, so these codes cannot collide with a short option's letter.
constexpr int kHelpOption = 0x1000;
constexpr int kVersionOption = 0x1001;

}  // namespace

void printHelp(Output& out, const ProgramInfo& program) {
  out << program.usage;
  out.endLine() << program.help;
  out.endLine();
}

void printVersion(Output& out, const ProgramInfo& program) {
  out << program.name << ' ' << kVersion;
  out.endLine();
}

CommandLine parseCommandLine(int argc, const char* const* argv, const char* short_options,
                             std::vector<option> long_options,
                             const std::function<std::string(int, const char*)>& on_option) {
  long_options.push_back({"help", no_argument, nullptr, kHelpOption});
  long_options.push_back({"version", no_argument, nullptr, kVersionOption});
  long_options.push_back({nullptr, 0, nullptr, 0});
  // getopt_long reorders the array it is given.
  std::vector<char*> args;
  args.reserve(static_cast<size_t>(argc) + 1);
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  // The leading ':' makes getopt_long return ':' for a missing value and '?' for other errors,
  // which the messages below tell apart.
  const std::string optstring = std::string(":") + short_options;

  CommandLine line;
  optind = 0;  // start afresh (getopt keeps its place between calls)
  opterr = 0;  // errors are ours to print
  for (;;) {
    int index = -1;
    optopt = 0;
    const int code = getopt_long(argc, args.data(), optstring.c_str(), long_options.data(), &index);
    if (code == -1) break;
    // The option as written.
    std::string name;
    if (index >= 0) {
      name = std::string("--") + long_options[static_cast<size_t>(index)].name;
    } else if (code != '?' && code != ':') {
      name = std::string("-") + static_cast<char>(code);
    } else if (optopt != 0 && optopt < 0x100) {
      // For a long option at fault, optopt can hold that option's own code, such as 0x1000, which
      // is no character; the bound sends it to the next branch.
      name = std::string("-") + static_cast<char>(optopt);
    } else {  // a long option that getopt_long did not match
      // optind has already moved past the faulty word, so it is at optind - 1. The cut at "="
      // turns "--name=3" into "--name".
      const char* arg = args[optind - 1];
      name = std::string(arg, std::strcspn(arg, "="));
    }
    if (code == '?') {
      line.error = "unknown option '" + name + "'";
    } else if (code == ':') {
      line.error = "option '" + name + "' needs a value";
    } else if (code == kHelpOption) {
      line.help = true;
    } else if (code == kVersionOption) {
      line.version = true;
    } else {
      std::string why = on_option(code, optarg);
      if (!why.empty()) {
        line.error = "option '";
        line.error += name;
        line.error += "' ";
        line.error += why;
      }
    }
    if (!line.error.empty()) return line;
  }
  // getopt_long has moved the operands behind the options by now, so they are found wherever they
  // were written.
  for (int i = optind; i < argc; ++i) line.operands.emplace_back(args[i]);
  return line;
}

// Accepts decimal digits alone: from_chars takes no leading space or sign for an unsigned type,
// and the end test refuses "12x". A number above 2^64 - 1 fails with an error code instead of
// wrapping.
bool parseWhole(const char* text, uint64_t& value) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, value);
  return result.ec == std::errc() && result.ptr == end && end != text;
}

// from_chars also reads "inf" and "nan", hence the finite test.
bool parseSeconds(const char* text, double& seconds) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, seconds);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(seconds) && seconds > 0;
}

// Returns an empty string on success. The message follows the bounds: a min of 1 with no upper
// bound reads "above 0", and 1 with 9 reads "from 1 to 9". value may already be overwritten when a
// number out of range is refused.
std::string wholeOption(const char* text, uint64_t& value, uint64_t min, uint64_t max) {
  if (parseWhole(text, value) && value >= min && value <= max) return "";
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

std::string secondsOption(const char* text, double& seconds) {
  if (parseSeconds(text, seconds)) return "";
  return std::string("takes a number of seconds above 0, not '") + text + "'";
}

int settleCommandLine(const CommandLine& line, const ProgramInfo& program, size_t operand_count,
                      Output& out, Output& messages, bool json, int ok_status, int trouble_status) {
  // Help and version are tested before the error, so "--help" followed by an unknown option still
  // prints the help.
  if (line.help) {
    printHelp(out, program);
    return afterFlush(out, ok_status, trouble_status);
  }
  if (line.version) {
    printVersion(out, program);
    return afterFlush(out, ok_status, trouble_status);
  }
  std::string error = line.error;
  if (error.empty() && line.operands.size() != operand_count) {
    error = operand_count == 0      ? "takes no test case operand"
            : line.operands.empty() ? "no test case given"
                                    : "more than one test case given";
  }
  if (error.empty()) return -1;
  writeError(messages, json, ErrorKind::kUsage, std::string(program.name) + ": " + error,
             program.usage);
  messages.flush();
  return trouble_status;
}

}  // namespace ordtest
