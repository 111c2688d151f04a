/*
 * Turns the shared options of the command-line tools into run settings, finds the component server
 * that goes with a tool, and wraps a tool's work in the setup and cleanup of its process. Control
 * enters at toolMain(), whose callback can use beginTool() to deal with the command line and
 * openCaseRun() to get files, settings and readers ready. Both return -1 to go on and otherwise
 * the exit status to end with. The lookups return an empty path on failure and leave the reason in
 * a string of the caller's, which is written out or passed on.
 */
#include "ordtest/run/tool.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/status.h"
#include "ordtest/core/version.h"
#include "ordtest/process/subprocess.h"

namespace ordtest {

void RunOptions::addTo(std::vector<OptionRule>& options) {
  options.push_back(secondsOption("timeout", timeout));
  options.push_back(secondsOption("wall-timeout", wall_timeout));
  options.push_back(wholeOption("memory-limit", memory_mib, 1, uint64_t{1} << 24));
  options.push_back(textOption("server", 0, server));
  addSandboxOptions(options, sandbox, env);
}

// The component's output goes to standard error after the report, so the report is flushed first.
// With JSON, or when the component wrote nothing, nothing is added.
ShownAfter::~ShownAfter() {
  if (json_ || outcome_.output.empty()) return;
  report_.flush();
  // A report that is itself on standard error takes the output through its own Output, so that one
  // buffer keeps the order.
  if (report_.fd() == STDERR_FILENO) {
    writeComponentOutput(report_, outcome_.output);
    report_.flush();
    return;
  }
  Output err(STDERR_FILENO);
  writeComponentOutput(err, outcome_.output);
  err.flush();
}

// The handlers keep references to sandbox and env, so both must outlive options.
void addSandboxOptions(std::vector<OptionRule>& options, SandboxMode& sandbox,
                       std::vector<std::string>& env) {
  for (const auto& [name, mode] :
       {std::pair{"sandbox", SandboxMode::kRequired}, std::pair{"no-sandbox", SandboxMode::kOff}}) {
    // Both options write the same variable, so the one handled last holds. mode is copied because
    // the loop's own variable is gone by the time the handler runs.
    options.push_back({name, 0, false, [&sandbox, mode = mode](const char*) {
                         sandbox = mode;
                         return std::string();
                       }});
  }
  options.push_back({"env", 0, true, [&env](const char* value) {
                       const std::string_view text(value);
                       const size_t equals = text.find('=');
                       // A value without a name, such as "=x", is refused; "A=" passes and sets A
                       // to nothing.
                       if (text.empty() || equals == 0)
                         return std::string("needs NAME or NAME=VALUE");
                       if (equals != std::string_view::npos) {
                         // Without "=", the tool's own value is taken as the option is handled:
                         // NAME becomes NAME=value. A name the tool does not have set adds nothing
                         // and is no error.
                         env.emplace_back(text);
                       } else if (const char* set = std::getenv(value)) {
                         env.push_back(std::string(text) + "=" + set);
                       }
                       return std::string();
                     }});
}

Limits RunOptions::limits() const {
  Limits limits;
  limits.cpu_seconds = timeout;
  // A real-time limit of zero counts as not given and is derived from the CPU limit.
  limits.wall_seconds = wall_timeout > 0 ? wall_timeout : Limits::wallFor(timeout);
  limits.memory_mib = memory_mib;
  return limits;
}

// False means that no server was found, with the reason in why; the other settings are filled in
// even then. Only the pointer to output is kept, so output must outlive the run.
bool RunOptions::settingsFor(std::string_view suffix, const Output* output, RunSettings& settings,
                             std::string& why) const {
  settings.server = findServer(*this, suffix, why);
  settings.limits = limits();
  settings.sandbox = sandbox;
  settings.env = env;
  settings.output = output;
  return !settings.server.empty();
}

namespace {

// The server beside the program at path, whose name ends in suffix (such as
// "-explain"): path with suffix replaced by "-serve"; "" when it does not
// end so.
std::string serveBeside(const std::string& path, std::string_view suffix) {
  // The suffix alone is refused too, as no name would be left. With "-explain", "/opt/sum-explain"
  // gives "/opt/sum-serve"; whether that file exists is not looked at here.
  if (path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  return path.substr(0, path.size() - suffix.size()) + "-serve";
}

// The server that goes with the running tool: its own path (resolved) with
// suffix replaced by "-serve"; "" with why in error.
std::string serverBeside(std::string_view suffix, std::string& error) {
  char path[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) {
    error = std::string("cannot find the program's own path: ") + std::strerror(errno);
    return "";
  }
  // readlink() writes no terminating zero, so the length comes from its count.
  const std::string self(path, static_cast<size_t>(n));
  std::string server = serveBeside(self, suffix);
  if (server.empty()) {
    error = "cannot find the component server: " + self + " does not end in " +
            std::string(suffix) + "; give --server PATH";
  }
  return server;
}

}  // namespace

std::string findServer(const RunOptions& options, std::string_view suffix, std::string& error) {
  if (!options.server.empty()) return options.server;
  return serverBeside(suffix, error);
}

std::string findProgram(const std::string& name, std::string_view what, std::string& error) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    error = "cannot run " + std::string(what) + " " + name + ": " + std::strerror(errno);
    return "";
  }
  const char* path = std::getenv("PATH");
  // With PATH unset, a fixed list is searched; a PATH set to "" is one empty entry, the current
  // folder.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    // An empty entry, as in "/bin::/usr/bin", stands for the current folder.
    if (candidate.empty()) candidate.push_back('.');
    candidate += '/';
    candidate += name;
    struct stat info {};
    // A folder can pass the X_OK test as well, hence the look at the file type.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // The last entry has to leave the loop here: npos + 1 wraps to 0, which would remove nothing
    // and search the same entry forever.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  error = "cannot find " + std::string(what) + " " + name + " on PATH";
  return "";
}

// True says only that the program was found. Whether it is a server is in trusted.server, learnt
// by starting it for its hello, and if not, the reason is in trusted.not_server.
bool findTrusted(const std::string& name, std::string_view what, TrustedProgram& trusted,
                 std::string& error) {
  trusted = TrustedProgram{};
  trusted.path = findProgram(name, what, error);
  if (trusted.path.empty()) return false;
  ServerHello hello;
  trusted.server = askServer(trusted.path, hello, trusted.not_server);
  return true;
}

// "/opt/sum-record" leads to "/opt/sum-serve", returned only when that program answers with a
// hello.
std::string serverBesideRecord(const std::string& record) {
  std::string beside = serveBeside(record, "-record");
  ServerHello hello;
  std::string why;
  return !beside.empty() && askServer(beside, hello, why) ? beside : "";
}

std::string findTrustedServer(const std::string& name, std::string& error) {
  TrustedProgram trusted;
  if (!findTrusted(name, "the trusted server", trusted, error)) return "";
  if (trusted.server) return trusted.path;
  std::string beside = serverBesideRecord(trusted.path);
  if (!beside.empty()) return beside;
  error = trusted.path + " is not a component server (" + trusted.not_server +
          "): --trusted names the trusted build's server (its -serve), or its -record "
          "with the -serve beside it";
  return "";
}

int writeToolVersion(const CommandLine& line, const ProgramInfo& program, const RunOptions& options,
                     std::string_view suffix, Output& out, int ok, int trouble) {
  if (!line.version || line.help) return -1;
  std::string why;
  const std::string server = findServer(options, suffix, why);
  ServerHello hello;
  // From here an empty why means that hello was read. An unknown component is still printed and
  // does not by itself turn ok into trouble.
  if (!server.empty() && askServer(server, hello, why)) why.clear();
  out << program.name << ' ' << kVersion << " (component: ";
  if (why.empty()) {
    out << escapeControls(hello.name);
  } else {
    out << "unknown: " << why;
  }
  out << ')';
  out.endLine();
  return afterFlush(out, ok, trouble);
}

int beginTool(const CommandLine& line, const ProgramInfo& program, const RunOptions& options,
              std::string_view suffix, size_t operands, Output& out, Output& messages, bool json) {
  // The version is answered before settleCommandLine() is given the operands to check.
  const int version =
      writeToolVersion(line, program, options, suffix, out, kStatusOk, kStatusTrouble);
  if (version >= 0) return version;
  return settleCommandLine(line, program, operands, out, messages, json, kStatusOk, kStatusTrouble);
}

int openCaseRun(const RunOptions& options, std::string_view suffix, const std::string& path,
                size_t block_bytes, Output& out, bool json, CaseRun& run) {
  run.files = std::make_unique<CaseFiles>(path, options.fileWaitSeconds(), Interrupts::wakeFd());
  if (!run.files->ok()) {
    // A signal that came during the opening ends the tool with its own status and no message,
    // ahead of any report of a missing file.
    if (Interrupts::signal() != 0) return kStatusSignalled + Interrupts::signal();
    writeError(out, json, ErrorKind::kMissingFile, openErrorLine(*run.files));
    return afterFlush(out, kStatusTrouble, kStatusTrouble);
  }
  std::string why;
  if (!options.settingsFor(suffix, &out, run.settings, why)) {
    writeError(out, json, ErrorKind::kUsage, why);
    return afterFlush(out, kStatusTrouble, kStatusTrouble);
  }
  run.cases = std::make_unique<TokenReader>(run.files->cases.fd(), block_bytes);
  run.answers = std::make_unique<TokenReader>(run.files->answers.fd(), block_bytes);
  // Both readers and the settings share the one ReadingLimit that run owns, so run must stay alive
  // until the last read.
  limitReading(*run.cases, *run.reading);
  limitReading(*run.answers, *run.reading);
  run.settings.reading = run.reading.get();
  return -1;
}

std::string openErrorLine(const InputFile& bad) {
  const int error = bad.error();
  const char* why = error == ENOENT      ? "no such file"
                    : error == EISDIR    ? "is a directory"
                    : error == ETIMEDOUT ? "a FIFO that no writer opened within the real-time limit"
                                         : std::strerror(error);
  return bad.path() + ": " + why;
}

// For files of which at least one failed to open; when both did, the cases file is the one named.
std::string openErrorLine(const CaseFiles& files) {
  return openErrorLine(files.cases.ok() ? files.answers : files.cases);
}

namespace {

void startTool() {
  // No process of the same user may trace the tool or read its memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  openStandardDescriptors();
  Interrupts::install();
  // Orphaned descendants are then handed to the tool instead of init, which keeps them within
  // reach of endDescendants().
  becomeSubreaper();
}

}  // namespace

int toolMain(int (*run)(int argc, const char* const* argv, Output& out), int argc,
             const char* const* argv, int out_fd) {
  startTool();
  int status = 0;
  {
    // The block destroys out before the descendants are ended and the status is settled; status
    // lives outside it to carry the result over.
    Output out(out_fd);
    status = run(argc, argv, out);
  }
  endDescendants();
  return endAsInterrupted(status);
}

int toolMain(int (*run)(int argc, const char* const* argv, Output& out, Output& err), int argc,
             const char* const* argv) {
  startTool();
  int status = 0;
  {
    Output out(STDOUT_FILENO);
    Output err(STDERR_FILENO);
    status = run(argc, argv, out, err);
  }
  endDescendants();
  return endAsInterrupted(status);
}

}  // namespace ordtest
