// What every tool that runs the component shares: the options of a run (the
// limits and --server), finding the server, the message for a file that
// cannot be opened, and the start and end of a tool's main.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/output.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/outcome.h"
#include "ordtest/run/server_run.h"

namespace ordtest {

// The options of a run: --timeout S (CPU time), --wall-timeout S (real
// time; Limits::wallFor(S) when only --timeout is given), --memory-limit MIB,
// --server PATH, --sandbox, --no-sandbox and --env.
struct RunOptions {
  double timeout = 0;
  double wall_timeout = 0;
  uint64_t memory_mib = 0;
  std::string server;
  // --sandbox (required) and --no-sandbox; the last given holds.
  SandboxMode sandbox = SandboxMode::kAuto;
  // --env: the variables the server gets beside its own (NAME=value).
  std::vector<std::string> env;

  void addTo(std::vector<OptionRule>& options);
  Limits limits() const;
  // How long the tool waits for a FIFO's writer: the real-time limit, or
  // without one for good (-1).
  double fileWaitSeconds() const {
    const double wall = limits().wall_seconds;
    return wall > 0 ? wall : -1;
  }
  // The settings of a run of the tool whose name ends in suffix
  // ("-explain"), writing to output: its server and limits. False, with
  // why, when no server is found.
  bool settingsFor(std::string_view suffix, const Output* output, RunSettings& settings,
                   std::string& why) const;
};

// --sandbox, --no-sandbox and --env NAME[=VALUE] (repeatable: NAME passes
// the tool's variable on, when it has one; NAME=VALUE sets one), for a tool
// that takes the other run options its own way.
void addSandboxOptions(std::vector<OptionRule>& options, SandboxMode& sandbox,
                       std::vector<std::string>& env);

// The run options in a usage line (a literal, to stand inside one).
#define ORDTEST_RUN_OPTIONS_SYNOPSIS \
  "[--timeout S] [--wall-timeout S] [--memory-limit MIB] [--server PATH] [--env NAME[=VALUE]]"

// The help text of the run options, for a program's --help (a literal, to
// stand inside one).
#define ORDTEST_RUN_OPTIONS_HELP                                                 \
  "  --timeout S        end the run after S seconds of CPU time\n"               \
  "  --wall-timeout S   ... or of real time (default: 2 S + 1 with --timeout)\n" \
  "  --memory-limit M   limit the component's address space to M MiB\n"          \
  "  --server PATH      the component server (default: the -serve beside this\n" \
  "                     program)\n"                                              \
  "  --sandbox          refuse to run the server without its sandbox\n"          \
  "  --no-sandbox       run the server with the tool's own rights\n"             \
  "  --env NAME[=VALUE] give the server the tool's variable NAME, or set it\n"

// The server to run: --server's, or the one beside the program, whose name
// ends in suffix ("-explain"); "" with why in error.
std::string findServer(const RunOptions& options, std::string_view suffix, std::string& error);

// The path of the program name: as given when it holds a '/', else found
// on PATH; "" with why in error ("cannot find <what> <name> on PATH").
std::string findProgram(const std::string& name, std::string_view what, std::string& error);

// What --trusted names (a path, or a name on PATH), told apart by its
// hello: the trusted build's component server, or else a program that
// prints the answer file of the case whose path it is given (the trusted
// build's -record).
struct TrustedProgram {
  std::string path;
  bool server = false;
  std::string not_server;  // why it is not taken for a server
};
// what names it in a message ("the trusted program").
bool findTrusted(const std::string& name, std::string_view what, TrustedProgram& trusted,
                 std::string& error);

// The server beside a trusted build's -record (its name ending in -record
// made -serve), when it answers its hello; "" otherwise.
std::string serverBesideRecord(const std::string& record);

// The trusted server that name stands for: the server itself, or for the
// trusted build's -record the -serve beside it; "" with why in error.
std::string findTrustedServer(const std::string& name, std::string& error);

// For a command line that asks for --version (and not --help): writes
// "<name> <version> (component: <what the server's hello names>)" and
// returns the status (ok, or trouble when out failed); else -1.
int writeToolVersion(const CommandLine& line, const ProgramInfo& program, const RunOptions& options,
                     std::string_view suffix, Output& out, int ok, int trouble);

// The start of a tool's run once its command line is read: --version
// answered with the component's name (from the hello of its server, found
// as the tool's name ending in suffix says), then --help, a usage error or
// the wrong number of operands (the tool takes operands). --help and
// --version go to out, usage errors to messages (JSON with json). Returns
// -1 to go on, else the status to end with.
int beginTool(const CommandLine& line, const ProgramInfo& program, const RunOptions& options,
              std::string_view suffix, size_t operands, Output& out, Output& messages, bool json);

// A test case and its answers opened for a run: both files, a reader of
// each (its reads limited by the run, as limitReading() says), and the
// run's settings.
struct CaseRun {
  std::unique_ptr<CaseFiles> files;
  std::unique_ptr<ReadingLimit> reading = std::make_unique<ReadingLimit>();  // settings.reading
  std::unique_ptr<TokenReader> cases;
  std::unique_ptr<TokenReader> answers;
  RunSettings settings;
};

// What a tool that reads a test case and its answers opens before its run:
// both files, at path (waited for as long as the limits allow), read in
// blocks of block_bytes, into run. Returns -1 to go on, else the status to
// end with, why written to out (JSON with json).
int openCaseRun(const RunOptions& options, std::string_view suffix, const std::string& path,
                size_t block_bytes, Output& out, bool json, CaseRun& run);

// Returns the message for a test case or answer file that cannot be opened:
// "<path>: no such file" and the like.
std::string openErrorLine(const CaseFiles& files);
std::string openErrorLine(const InputFile& file);

// Shows what the component wrote, on standard error, once the report on
// out has gone out: as the scope ends, after the tool's last line. Nothing
// in JSON mode, where it is a field of the summary or the failure.
class ShownAfter {
 public:
  ShownAfter(Output& report, const Outcome& outcome, bool json)
      : report_(report), outcome_(outcome), json_(json) {}
  ShownAfter(const ShownAfter&) = delete;
  ShownAfter& operator=(const ShownAfter&) = delete;
  ~ShownAfter();

 private:
  Output& report_;
  const Outcome& outcome_;
  bool json_;
};

// The start of a tool: its standard descriptors open, its signals caught,
// its descendants its own. Then run(); then, when the status says the tool
// was interrupted, the end by that signal.
int toolMain(int (*run)(int argc, const char* const* argv, Output& out), int argc,
             const char* const* argv, int out_fd = 1);
int toolMain(int (*run)(int argc, const char* const* argv, Output& out, Output& err), int argc,
             const char* const* argv);

}  // namespace ordtest
