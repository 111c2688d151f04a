// The command lines of the programs: --help and --version, and option parsing
// with getopt_long whose errors say which option is wrong and why.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/output.h"

namespace ordtest {

// What --help and --version print for a program.
struct ProgramInfo {
  std::string_view name;   // as in "ordtest-explain 1.0.0"
  std::string_view usage;  // the usage line
  std::string_view help;   // what follows it under --help
};

// Prints the usage line and the help.
void printHelp(Output& out, const ProgramInfo& program);
// Prints "<name> <version>".
void printVersion(Output& out, const ProgramInfo& program);

struct CommandLine {
  std::string error;  // why the command line is wrong; empty when it is not
  bool help = false;
  bool version = false;
  std::vector<std::string> operands;  // the arguments that are not options
};

// Parses argv with getopt_long: options as in long_options (--help and
// --version are added) and short_options, "--name=value" and "--name value"
// alike, "--" ends the options. For every option, on_option(val, optarg)
// returns an empty string, or why its value is wrong. argv is not changed.
CommandLine parseCommandLine(int argc, const char* const* argv, const char* short_options,
                             std::vector<option> long_options,
                             const std::function<std::string(int, const char*)>& on_option);

// Parses a whole decimal number; false when text is anything else.
bool parseWhole(const char* text, uint64_t& value);
// Parses a positive, finite number of seconds.
bool parseSeconds(const char* text, double& seconds);

// For an on_option callback: parses an option's value into value and returns
// "", or why it is wrong ("takes a whole number up to 1000, not 'x'").
std::string wholeOption(const char* text, uint64_t& value, uint64_t min = 0,
                        uint64_t max = UINT64_MAX);
std::string secondsOption(const char* text, double& seconds);

// Settles a command line that should hold operand_count operands (a test
// case, or none): prints --help or --version to out, or a usage error (with
// the program's name, then the usage line) to messages, text or JSON. Returns
// the status to exit with then (ok_status, or trouble_status for a usage error
// or output that failed); -1 when the run goes on.
int settleCommandLine(const CommandLine& line, const ProgramInfo& program, size_t operand_count,
                      Output& out, Output& messages, bool json, int ok_status, int trouble_status);

// Flushes out and returns status, or trouble_status when out has failed.
inline int afterFlush(Output& out, int status, int trouble_status) {
  return out.flush() ? status : trouble_status;
}

}  // namespace ordtest
