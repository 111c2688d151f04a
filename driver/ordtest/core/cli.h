// The command lines of the programs: --help and --version, and option parsing
// from a table of options, with errors that say which option is wrong and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/core/output.h"

namespace ordtest {

// What --help and --version print for a program.
struct ProgramInfo {
  std::string_view name;      // as in "ordtest-explain 1.0.0"
  std::string_view synopsis;  // the usage line after the program's name
  std::string_view help;      // what follows the usage line under --help
};

// Prints the usage line and the help.
void printHelp(Output& out, std::string_view usage, std::string_view help);
// Prints "<name> <version>".
void printVersion(Output& out, std::string_view name);

// One option of a program: --name (and -c when short_name is not 0), with a
// value when takes_value. set() is given the value (null for a flag) and
// returns "", or why the value is wrong ("takes a whole number, not 'x'").
struct OptionRule {
  const char* name;
  char short_name;
  bool takes_value;
  std::function<std::string(const char* value)> set;
};

// The usual kinds of option.
OptionRule flagOption(const char* name, bool& target);
OptionRule wholeOption(const char* name, uint64_t& target, uint64_t min = 0,
                       uint64_t max = UINT64_MAX);
OptionRule secondsOption(const char* name, double& target);
OptionRule textOption(const char* name, char short_name, std::string& target);

struct CommandLine {
  std::string program;  // the program's name as invoked, without its folder
  std::string error;    // why the command line is wrong; empty when it is not
  bool help = false;
  bool version = false;
  std::vector<std::string> operands;  // the arguments that are not options
};

// Parses argv with getopt_long: the options of the table (--help and
// --version are added), "--name=value" and "--name value" alike, "--" ends
// the options. argv is not changed.
CommandLine parseCommandLine(int argc, const char* const* argv,
                             const std::vector<OptionRule>& options);

// Parses a whole decimal number; false when text is anything else.
bool parseWhole(const char* text, uint64_t& value);
// The longest time any limit may be: about eleven days.
inline constexpr double kMaxSeconds = 1e6;
// Parses a positive number of seconds up to kMaxSeconds.
bool parseSeconds(const char* text, double& seconds);

// Parses a whole number from min to max into value and returns "", or why it
// is wrong ("takes a whole number up to 1000, not 'x'").
std::string wholeValue(const char* text, uint64_t& value, uint64_t min = 0,
                       uint64_t max = UINT64_MAX);

// Returns "usage: <program> <synopsis>".
std::string usageLine(const CommandLine& line, const ProgramInfo& program);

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
