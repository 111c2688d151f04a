/*
 * Grades folders of student submissions against test cases, and with merge as the first operand
 * joins the outputs of earlier sharded runs. A grading runs its phases in a fixed order on one
 * thread, except for one stretch in which a pool of workers takes builds, extras and pairs from a
 * single queue. Each phase leaves its results in members that the next one reads by index, so
 * entries, cases and digests must not be reordered once digests are taken. Two tab-separated cache
 * files in the output folder, keyed by what was graded and under which settings, let a later run
 * skip work whose inputs have not changed. Submissions are executed only through the sandbox,
 * whose presence is checked before the first one is read.
 */
#include "ordtest/grade/grade.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/command_source.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output_file.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/core/version.h"
#include "ordtest/grade/judge.h"
#include "ordtest/grade/results.h"
#include "ordtest/grade/submission.h"
#include "ordtest/process/capture.h"
#include "ordtest/process/elf.h"
#include "ordtest/run/component_output.h"
#include "ordtest/run/server_run.h"

namespace ordtest {

namespace {

using grade::Extra;
using grade::PairResult;
using grade::Verdict;

// The defaults named in this text are plain words: the ones in force are the initial values in
// Options and kMemoryMib, so change both together.
constexpr ProgramInfo kGrade = {
    "ordtest-grade",
    "SUBMISSIONS CASES [--trusted DIR] [--out DIR] [--jobs N] [--timeout S]\n"
    "                     [--memory-limit MIB] [--compile-timeout S] [--scale] [--scale-sizes "
    "N0,K]\n"
    "                     [--hunt S] [--shard I/N] [--json]\n"
    "       ordtest-grade merge OUT SHARD_OUT...",
    "Builds every submission of SUBMISSIONS (a folder each, its .h and .cpp files) in a\n"
    "sandbox, runs it on every case of CASES (CASE.txt with CASE.txt.ans beside it;\n"
    "CASES/visible/ and CASES/hidden/ say what a student may see, the top level is\n"
    "hidden) through its sandboxed server, and writes the verdicts (AC, WA, TLE, MLE,\n"
    "RE, CE) to the output folder: results.csv, results.json, junit.xml, index.html,\n"
    "and students/NAME/results.json and report.txt.\n"
    "\n"
    "  --trusted DIR      a submission-like folder of the trusted component, which\n"
    "                     answers the cases that have no .ans\n"
    "  --out DIR          the output folder (default: grade-out)\n"
    "  --jobs N           pairs graded at a time (default: the cores)\n"
    "  --timeout S        the CPU time of a case (default: 10; real time 2 S + 1)\n"
    "  --memory-limit M   the memory of a case, in MiB (default: 1024)\n"
    "  --compile-timeout S  the CPU time of each step of a build (default: 20)\n"
    "  --scale            also fit each submission's growth per operation\n"
    "                     (ordtest-scale), beside the trusted component's\n"
    "  --scale-sizes N0,K the sizes of --scale (default: 2000,5)\n"
    "  --hunt S           also hunt S seconds against the trusted component\n"
    "                     (ordtest-hunt); the case it keeps is the student's\n"
    "  --shard I/N        grade the I-th of N fixed parts of the pairs\n"
    "  --json             the verdicts as JSON lines on standard output\n"
    "  --help, --version  this text, the version\n"
    "\n"
    "merge writes into OUT the outputs of the shards' output folders together.\n"
    "Exit status: 0 when every pair was graded, 2 on trouble, 4 when the trusted\n"
    "component does not build or fails, 128+N when ended by signal N (what was\n"
    "graded by then is written out)."};

// The memory limit of a case, in MiB, unless --memory-limit says.
constexpr uint64_t kMemoryMib = 1024;

// The command line as parsed; an option that is not given leaves the value set here. Grading holds
// a reference to it, so it must outlive the grading.
struct Options {
  std::string trusted;
  std::string out = "grade-out";
  // 0 means not given: runGrade then puts in the number of cores, since the option itself starts
  // at 1.
  uint64_t jobs = 0;
  double timeout = 10;
  uint64_t memory_mib = 0;  // 0: 1024, or none where the kit is sanitized
  // The text I/N as typed; parseShard turns it into shard_index and shard_count below. Left empty,
  // the values 0 and 1 put every pair into the one shard, as any hash modulo 1 is 0.
  std::string shard;
  double compile_timeout = 20;
  bool scale = false;
  std::string scale_sizes = "2000,5";
  double hunt = 0;
  bool json = false;
  uint64_t shard_index = 0;  // from 0
  uint64_t shard_count = 1;
};

// One test case. Its index in cases_ is what pairs, digests and answer paths refer to, so the list
// stays as it is after listCases returns.
struct Case {
  std::string name;
  std::string path;
  std::string answers;  // "": answered by the trusted component
  bool visible = false;
};

// stat follows symbolic links, so a link to a regular file counts as one; a missing path or one
// that cannot be looked at gives false.
bool isRegular(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Names are sorted because readdir gives them in no set order, and the indices of submissions and
// cases follow from this list. A folder that cannot be opened gives an empty list, which is what
// makes visible/ and hidden/ optional.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// The cases of folder: CASE.txt files of visible/, hidden/ and the top
// level. Two of one name are each named by their folder too.
std::vector<Case> listCases(const std::string& folder, bool trusted, Output& err) {
  std::vector<Case> cases;
  // The top level comes with an empty sub, so the same loop serves all three places. Subfolders
  // found there are dropped by the isRegular test below.
  for (const auto& [sub, visible] :
       {std::pair<std::string, bool>{"visible/", true}, {"hidden/", false}, {"", false}}) {
    std::string at = folder;
    at += '/';
    at += sub;
    for (const std::string& name : namesIn(at)) {
      // At least five characters means something stands before the suffix: a.txt passes, a bare
      // .txt does not, and a.txt.ans fails on its ending.
      if (name.size() < 5 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
      const std::string path = at + name;
      if (!isRegular(path)) continue;
      Case c{name, path, path + ".ans", visible};
      if (!isRegular(c.answers)) {
        if (!trusted) {
          err << "ordtest-grade: " << escapeControls(sub + name) << " has no "
              << escapeControls(name) << ".ans and no --trusted component answers it: not graded";
          err.endLine();
          continue;
        }
        // Empty answers mark the case for the trusted component; digest and answerCases both test
        // for this.
        c.answers.clear();
      }
      cases.push_back(std::move(c));
    }
  }
  for (Case& c : cases) {
    const size_t same = static_cast<size_t>(std::count_if(
        cases.begin(), cases.end(), [&c](const Case& o) { return o.name == c.name; }));
    if (same > 1 && c.name.find('/') == std::string::npos) {
      // The path was put together as folder, a slash, sub and name, so dropping folder.size() + 1
      // characters leaves for example hidden/a.txt.
      const std::string folder_name = c.path.substr(folder.size() + 1);
      err << "ordtest-grade: two cases are named " << escapeControls(c.name) << ": this one is "
          << escapeControls(folder_name);
      err.endLine();
      c.name = folder_name;
    }
  }
  return cases;
}

// A stable hash of a pair, the same on every machine, for --shard.
uint64_t pairHash(const std::string& submission, const std::string& case_name) {
  uint64_t h = 1469598103934665603ULL;
  std::string text = submission;
  // The zero byte parts the two names, so that submission ab with case c and submission a with
  // case bc hash different texts.
  text += '\0';
  text += case_name;
  for (const char c : text) {
    // The cast matters: plain char is signed on some machines and not on others, and a byte above
    // 127 would then give another hash, putting a pair into different shards on different
    // machines. The multiplication wraps modulo 2^64, which is well defined for unsigned numbers.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// The BLAKE2b-256 digest of each file, by b2sum; "" for one it could not
// read.
std::vector<std::string> digestsOf(const std::vector<std::string>& paths) {
  std::vector<std::string> digests(paths.size());
  // Paths go to b2sum in batches to keep each command line bounded: 1000 paths make two runs, of
  // 512 and 488.
  constexpr size_t kBatch = 512;
  for (size_t from = 0; from < paths.size(); from += kBatch) {
    // The length is in bits, so a digest is 64 hex digits, the count tested below. The double dash
    // keeps a path that starts with a dash from being read as an option.
    std::vector<std::string> arguments = {"-l", "256", "--"};
    const size_t to = std::min(paths.size(), from + kBatch);
    arguments.insert(arguments.end(), paths.begin() + static_cast<long>(from),
                     paths.begin() + static_cast<long>(to));
    const CapturedRun run = runCapturing("b2sum", arguments, {60, 120, 0}, true);
    size_t at = 0;
    for (size_t i = from; i < to && at < run.out.size(); ++i) {
      const size_t end = run.out.find('\n', at);
      const std::string line = run.out.substr(at, end - at);
      at = end == std::string::npos ? run.out.size() : end + 1;
      // A name with a backslash or a line break is written escaped, "\HASH".
      const size_t skip = !line.empty() && line[0] == '\\' ? 1 : 0;
      // A line too short to hold a digest leaves the entry empty, and an empty digest later keeps
      // a pair from being looked up in the cache or stored there.
      if (line.size() >= skip + 64) digests[i] = line.substr(skip, 64);
    }
  }
  return digests;
}

// What a case file is, for the cache, without reading it: the file (its
// device and inode), its size and when it and its inode last changed (the
// latter no user can set); "" when it cannot be looked at.
std::string identityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "";
  // The nanoseconds are not padded, so 5.7 stands for 5 s and 7 ns. That is enough here, as the
  // text is only compared for equality and never read back as a number.
  const auto ns = [](const timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  return "file:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + ns(info.st_mtim) + ":" + ns(info.st_ctim);
}

// What earlier runs kept, in a file of "key<TAB>record" lines: the
// record lines of each key, in order (the caller reads them).
class Kept {
 public:
  // A file that is not there yet simply yields no lines, so a first run starts with an empty
  // cache. The line is cut at its first tab, which lets a record hold tabs of its own but not a
  // key; lines without a tab are dropped.
  explicit Kept(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) kept_[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
  }
  // Takes no lock: plan and planExtras call it before the workers start. The pointer leads into
  // the map and would see a later keep of the same key.
  const std::vector<std::string>* find(const std::string& key) const {
    const auto found = kept_.find(key);
    return found == kept_.end() ? nullptr : &found->second;
  }
  // Called by several workers at once, hence the lock. It replaces the whole list of the key
  // rather than adding to it.
  void keep(const std::string& key, std::vector<std::string> records) {
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_[key] = std::move(records);
  }
  // "" or why the file cannot be written.
  std::string save() const {
    // Entries loaded from earlier runs and not used in this one are written again, so grading one
    // shard or another set of cases does not lose them. A key with no records writes no line and
    // is not found next time. It must run after the workers have ended, as it takes no lock.
    std::string text;
    for (const auto& [key, records] : kept_) {
      for (const std::string& record : records) {
        text += key;
        text += '\t';
        text += record;
        text += '\n';
      }
    }
    return writeWhole(path_, text, true, 0644);
  }

 private:
  std::string path_;
  std::map<std::string, std::vector<std::string>> kept_;
  std::mutex mutex_;
};

// What a submission's files are, as one file for its digest.
std::string manifestOf(const grade::SubmissionFiles& files) {
  // The reason for a refusal is part of the text, so a refused submission and an accepted one with
  // the same files do not share a digest.
  std::string text = "refused " + files.refused + '\n';
  for (const auto& f : files.files) {
    // The size before each text marks where it ends: a file a.h holding x gives a.h, 1 and x.
    // Without it, moving text from the end of one file into the next could leave the manifest
    // unchanged.
    text += f.name + '\n' + std::to_string(f.text.size()) + '\n' + f.text;
  }
  return text;
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc | std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

// The progress line, on a terminal.
class Progress {
 public:
  // Whether to draw the line is asked of descriptor 2, standard error; when that is not a terminal
  // the tasks are counted but nothing is written.
  Progress(Output& err, size_t total) : err_(err), total_(total), shown_(::isatty(2) == 1) {
    start_ = monotonicSeconds();
  }
  // Called by the workers as each task ends; the lock covers both the count and the write, so two
  // lines cannot mix.
  void done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (!shown_) return;
    const double spent = monotonicSeconds() - start_;
    // Assumes the remaining tasks take as long as the average so far: 5 of 20 done in 10 s gives
    // 10 / 5 * 15, about 30 s left.
    const double left =
        done_ > 0 ? spent / static_cast<double>(done_) * static_cast<double>(total_ - done_) : 0;
    err_ << "\rgraded " << uint64_t{done_} << " of " << uint64_t{total_} << ", about "
         << static_cast<uint64_t>(std::llround(left)) << " s left   ";
    err_.flush();
  }
  void end() {
    if (shown_ && total_ > 0) err_.endLine();
  }

 private:
  Output& err_;
  size_t total_;
  size_t done_ = 0;
  bool shown_;
  double start_ = 0;
  std::mutex mutex_;
};

// Runs work(i) for i from 0 to count, jobs at a time, until a signal.
template <class Work>
void inParallel(size_t count, size_t jobs, Work&& work) {
  // Each index is handed out once, in rising order, by the atomic increment. Grading::work relies
  // on this order: a build has a lower index than whatever waits for it.
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    // The signal is looked at only between tasks: a task already begun runs to its end, the rest
    // are never started. The caller must therefore expect indices for which work was not called.
    for (size_t i = next++; i < count && Interrupts::signal() == 0; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is a worker too: 4 jobs make three new threads. With a
  // count of 0 no thread is made and the call returns at once.
  for (size_t j = 1; j < std::min(jobs, count); ++j) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

// Writes an answer file for the case at path from the trusted server.
class Recorder final : public RunObserver {
 public:
  // Accepts whatever the server answers, since there is nothing to compare it with, and writes it
  // down: a result of 3 and 7 becomes the line > 3 7 ; and an empty one becomes > ; instead.
  bool check(const Command&, const Command&, const std::vector<uint32_t>& result) override {
    text += '>';
    for (const uint32_t v : result) text += ' ' + std::to_string(v);
    text += " ;\n";
    return true;
  }
  std::string text;
};

// Returns kGradeOk, or with why kGradeTrouble (a file) or kGradeTrustedFailed.
int recordAnswers(const std::string& server, const std::string& path, const Limits& limits,
                  const std::string& answers, std::string& why) {
  const InputFile file(path);
  if (!file.ok()) {
    why = path + ": cannot be opened";
    return kGradeTrouble;
  }
  TokenReader cases(file.fd());
  CaseSource source(cases);
  Recorder recorder;
  RunSettings settings;
  settings.server = server;
  settings.limits = limits;
  // The trusted component runs under the same sandbox rule and the same limits as a submission, so
  // a case too heavy for it ends the grading instead of yielding answers.
  settings.sandbox = SandboxMode::kRequired;
  const Outcome outcome = runOnServer(settings, source, recorder);
  // The answers are held in memory and written only after a completed run, so a failure halfway
  // leaves no short answer file for submissions to be judged against.
  if (!outcome.completed()) {
    why = "the trusted component failed on " + path + ": " + failureText(outcome);
    return kGradeTrustedFailed;
  }
  if (!writeText(answers, recorder.text)) {
    why = answers + ": cannot be written";
    return kGradeTrouble;
  }
  return kGradeOk;
}

// The last line of text that says something.
std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t from = text.rfind('\n');
  return escapeControls(from == std::string::npos ? text : text.substr(from + 1));
}

// A JSON line's string field, as ordtest-scale writes it (no escapes in
// what is read here: keyword and class names).
std::string jsonField(std::string_view line, std::string_view field) {
  // The quotes and the colon are part of the key, so it matches only a field name directly
  // followed by its value, with no space between. From "keyword":"push" it returns push; a missing
  // field gives an empty string and a null gives none.
  const std::string key = "\"" + std::string(field) + "\":";
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + key.size());
  if (rest.substr(0, 4) == "null") return "none";
  if (rest.empty() || rest[0] != '"') return "";
  rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find('"')));
}

// ordtest-scale on server: each keyword's growth class, and the drawing.
std::vector<Extra> scaleOf(const std::string& tools, const std::string& server,
                           const std::string& name, const Options& options,
                           const std::string& drawing) {
  // The tool gets an hour of real time for the whole measurement; the CPU time passed with
  // --timeout is the one that applies to a case.
  const CapturedRun run =
      runCapturing(tools + "/ordtest-scale",
                   {"--server", server, "--sandbox", "--json", "--svg", drawing, "--force",
                    "--sizes", options.scale_sizes, "--timeout", std::to_string(options.timeout)},
                   {0, 3600, 0}, true);
  std::vector<Extra> extras;
  std::string_view text = run.out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // At the last line without a break, end is npos and text becomes empty, which ends the loop.
    // Text and line are views into run.out, so run must stay alive until here.
    text = end == std::string_view::npos ? "" : text.substr(end + 1);
    const std::string keyword = jsonField(line, "keyword");
    if (!keyword.empty()) extras.push_back({name, "growth", keyword, jsonField(line, "class")});
  }
  // No line with a keyword means that the tool measured nothing; its last words then stand in the
  // report in place of a class, so the student's page still says why.
  if (extras.empty()) {
    extras.push_back(
        {name, "growth", "every operation", "not measured: " + lastLine(run.out + run.messages)});
    return extras;
  }
  std::ifstream svg(drawing);
  std::ostringstream drawn;
  drawn << svg.rdbuf();
  // A drawing that was not written reads as empty and is left out, while the growth classes found
  // above still stand.
  if (!drawn.str().empty()) extras.push_back({name, "drawing", "svg", drawn.str()});
  return extras;
}

// What a file holds, up to most bytes ("" past that).
std::string shownFile(const std::string& path, size_t most) {
  std::ifstream in(path, std::ios::binary);
  // One byte more than the limit is asked for, which tells a file of exactly that size from a
  // longer one without reading the whole: for 65536 bytes, a count of 65537 means too long, and a
  // note is returned instead of the text. A file that cannot be opened counts 0 bytes and gives an
  // empty string.
  std::string text(most + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > most) return "(" + std::to_string(most >> 10) + " KiB or more: not shown)\n";
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    // Lines are cleaned one at a time so that their breaks survive; a last line without a break
    // gets one.
    shown += grade::plainText(std::string_view(text).substr(at, end - at)) + '\n';
    at = end + 1;
  }
  return shown;
}

// ordtest-hunt of server against the trusted one: how it ended, and the
// case it kept.
std::vector<Extra> huntOf(const std::string& tools, const std::string& server,
                          const std::string& trusted, const std::string& name,
                          const Options& options, const std::string& keep) {
  ::mkdir(keep.c_str(), 0755);
  const std::string seconds = std::to_string(options.hunt);
  // The hunt and the shrinking may each take the given seconds, so the limit on real time leaves
  // room for both and more: a hunt of 30 s may last 4 * 30 + 600 = 720 s before it is stopped.
  const CapturedRun run = runCapturing(
      tools + "/ordtest-hunt",
      {"--trusted", trusted, "--server", server, "--sandbox", "--budget", seconds, "--shrink-time",
       seconds, "--keep", keep, "--timeout", std::to_string(options.timeout)},
      {0, 4 * options.hunt + 600, 0}, true);
  // A tool that did not start or was ended by a signal becomes -1, which falls through to the last
  // branch below, not decided.
  const int status = run.spawned && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  std::string how = status == 0   ? "nothing diverged in " + seconds + " s"
                    : status == 1 ? "it diverged from the trusted component"
                    : status == 3 ? "it failed: " + lastLine(run.out)
                    : status == 4 ? "not decided: the trusted component failed"
                                  : "not decided: " + lastLine(run.out + run.messages);
  std::vector<Extra> extras = {{name, "hunt", "status", how}};
  for (const std::string& file : namesIn(keep)) {
    // The names come sorted, and the first hunt- file ending in .txt is taken, with its answers
    // beside it; the loop then stops, so at most one case is reported. The .ans files fail the
    // test on the ending.
    if (file.rfind("hunt-", 0) != 0 || file.size() < 5 ||
        file.compare(file.size() - 4, 4, ".txt") != 0) {
      continue;
    }
    std::string kept = keep;
    kept += '/';
    kept += file;
    extras.push_back({name, "hunt", "case", shownFile(kept, 64 << 10)});
    extras.push_back({name, "hunt", "answers", shownFile(kept + ".ans", 64 << 10)});
    break;
  }
  return extras;
}

// With json each pair is a line and no totals follow. Otherwise each submission gets one line,
// such as s1: 7 of 9 passed (TLE 1, WA 1), with names and verdicts in the order of the maps, that
// is by alphabet.
void writeSummary(Output& out, const std::vector<PairResult>& results, bool json) {
  std::map<std::string, std::map<std::string, size_t>> verdicts;
  std::map<std::string, size_t> totals;
  for (const PairResult& r : results) {
    ++verdicts[r.submission][grade::verdictName(r.verdict)];
    ++totals[r.submission];
    if (json) {
      JsonLine(out)
          .field("submission", r.submission)
          .field("case", r.case_name)
          .field("visibility", r.visible ? "visible" : "hidden")
          .field("verdict", grade::verdictName(r.verdict))
          .field("checks", r.checks)
          .field("passed", r.passed)
          .field("cpu_seconds", r.cpu_seconds)
          .field("peak_kib", r.peak_kib)
          .field("detail", r.detail)
          .end();
    }
  }
  if (json) return;
  for (const auto& [name, counts] : verdicts) {
    // A submission that passed nothing has no AC entry at all, so the find may come back empty and
    // must count as 0.
    const auto ac = counts.find("AC");
    out << escapeControls(name) << ": " << uint64_t{ac == counts.end() ? 0 : ac->second} << " of "
        << uint64_t{totals[name]} << " passed";
    std::string rest;
    for (const auto& [verdict, n] : counts) {
      if (verdict != "AC") rest += (rest.empty() ? "" : ", ") + verdict + " " + std::to_string(n);
    }
    if (!rest.empty()) out << " (" << rest << ")";
    out.endLine();
  }
}

// Prints why and returns the status to end with, so that a caller can write return trouble(...) at
// the point of failure.
int trouble(Output& err, const std::string& why, int status = kGradeTrouble) {
  err << "ordtest-grade: " << why;
  err.endLine();
  return afterFlush(err, status, kGradeTrouble);
}

// Joins shard outputs into operands[0]. The shards are read before that folder is made or written,
// so a shard without its pairs.tsv ends the merge with nothing changed.
int runMerge(const std::vector<std::string>& operands, Output& out, Output& err) {
  if (operands.size() < 2) return trouble(err, "merge needs OUT and at least one SHARD_OUT");
  std::map<std::pair<std::string, std::string>, PairResult> pairs;
  for (size_t i = 1; i < operands.size(); ++i) {
    const std::string path = operands[i] + "/pairs.tsv";
    if (!isRegular(path)) return trouble(err, path + ": no such file");
    for (PairResult& r : grade::readRecords(path)) {
      // A pair found in two shards is kept once, and the folder named later on the command line
      // wins.
      pairs[{r.submission, r.case_name}] = std::move(r);
    }
  }
  std::map<std::tuple<std::string, std::string, std::string>, Extra> extras;
  for (size_t i = 1; i < operands.size(); ++i) {
    for (Extra& e : grade::readExtras(operands[i] + "/extras.tsv")) {
      // The trusted component's growth is measured in every shard that measures any, so it arrives
      // several times; the key of submission, kind and name leaves one copy of each.
      extras[{e.submission, e.kind, e.name}] = std::move(e);
    }
  }
  std::vector<Extra> all_extras;
  all_extras.reserve(extras.size());
  for (auto& [key, e] : extras) all_extras.push_back(std::move(e));
  std::vector<PairResult> results;
  results.reserve(pairs.size());
  for (auto& [key, r] : pairs) results.push_back(std::move(r));
  grade::sortResults(results);
  std::error_code error;
  std::filesystem::create_directories(operands[0], error);
  std::string why;
  if (!grade::writeOutputs(operands[0], results, all_extras, why)) return trouble(err, why);
  writeSummary(out, results, false);
  return afterFlush(out, kGradeOk, kGradeTrouble);
}

// A submission as graded: its files, its build, its digest.
struct Entry {
  grade::SubmissionFiles files;
  grade::Build build;
  std::string manifest;  // its manifest's path
  std::string digest;
  // Set as well when only its extras have to be measured. Entries without it are not built at all,
  // so nothing may use their build.
  bool wanted = false;  // some pair of it is not in the cache
};

// Goes by the running program rather than argv[0], so the tools in the same folder are found
// whatever the working folder or the search path is.
std::string selfPath() { return realPath("/proc/self/exe"); }

// Reads 2/4 as index 1 of 4. It refuses 0/4, 5/4 and 3/0, and leaves options alone unless both
// numbers are good; the zero count matters because plan takes a remainder by it.
bool parseShard(const std::string& text, Options& options) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint64_t i = 0;
  uint64_t n = 0;
  if (!parseWhole(text.substr(0, slash).c_str(), i) ||
      !parseWhole(text.substr(slash + 1).c_str(), n) || n == 0 || i == 0 || i > n) {
    return false;
  }
  options.shard_index = i - 1;
  options.shard_count = n;
  return true;
}

}  // namespace

namespace {

// One grading, its phases in order: the inputs read, their digests and
// what the cache holds, the trusted answers, the builds, the pairs, the
// extras, the outputs.
class Grading {
 public:
  // Reads both cache files at once, before the output folder is known to exist. The memory limit
  // set here is provisional: run replaces it when it knows whether the kit is sanitized.
  Grading(const Options& options, Output& out, Output& err)
      : options_(options),
        out_(out),
        err_(err),
        limits_{options.timeout, Limits::wallFor(options.timeout), options.memory_mib},
        cache_(options.out + "/.cache/index.tsv"),
        extras_cache_(options.out + "/.cache/extras.tsv") {
    build_limits_.step.cpu_seconds = options.compile_timeout;
    build_limits_.step.wall_seconds = Limits::wallFor(options.compile_timeout);
  }

  // Returns the exit status.
  int run(const std::string& submissions, const std::string& cases) {
    // The steps depend on each other: digest writes into the work folder and needs the cases and
    // submissions, plan needs the digests, and answerCases and prepareExtras look at what plan
    // left to do.
    if (!kit_.find(selfPath(), why_)) return trouble(err_, why_);
    // A sanitized server reserves more address space than any limit allows.
    limits_.memory_mib = options_.memory_mib != 0 ? options_.memory_mib
                         : kit_.sanitized()       ? 0
                                                  : kMemoryMib;
    if (!makeWork()) return trouble(err_, why_);
    // Made only once the work folder exists, so each return below, early or not, removes it along
    // with the builds and recorded answers in it.
    const Cleanup cleanup{work_};
    if (!sandboxWorks()) return trouble(err_, why_);
    cases_ = listCases(cases, !options_.trusted.empty(), err_);
    readSubmissions(submissions);
    if (!digest()) return trouble(err_, why_);
    plan();
    const DescendantScope scope;
    const int answered = answerCases();
    if (answered != kGradeOk) return trouble(err_, why_, answered);
    if (!prepareExtras()) return trouble(err_, why_, kGradeTrustedFailed);
    // The total must be taken after the last planning step; it is the number of tasks that work
    // will queue, so the line ends at all of all unless some task gets no result.
    Progress progress(err_, wantedBuilds() + todo_.size() + extras_todo_.size());
    work(progress);
    progress.end();
    return finish();
  }

 private:
  // A task: an entry with a case, or in extras_todo_ an entry alone, where case_index is 0 and
  // unused. The key is where its result goes in the cache; an empty one means that the result is
  // not to be kept.
  struct Pair {
    size_t entry;
    size_t case_index;
    std::string key;
  };
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };

  bool makeWork() {
    std::error_code error;
    std::filesystem::create_directories(options_.out, error);
    // The folder is tested rather than the error code, so an existing folder is fine and an
    // existing plain file of that name is not.
    if (!isFolder(options_.out)) {
      why_ = options_.out + ": cannot be made";
      return false;
    }
    work_ = options_.out + "/.work-XXXXXX";
    // mkdtemp replaces the X characters in place with a name that is free, so two gradings into
    // one output folder do not share a work folder.
    if (::mkdtemp(work_.data()) == nullptr) {
      why_ = work_ + ": " + std::strerror(errno);
      return false;
    }
    work_ = realPath(work_);
    return true;
  }

  // The sandbox must be there: a build or a run without it would have the
  // grader's rights.
  bool sandboxWorks() {
    SpawnRequest probe;
    probe.path = "/bin/true";
    probe.limits = {5, 10, 0};
    // Only whether the program could be started in the sandbox counts; what it returned is not
    // looked at.
    const CapturedRun run = runSandboxedCapturing(probe, 1024, true);
    if (!run.spawned) why_ = "no sandbox on this machine: " + run.error;
    return run.spawned;
  }

  void readSubmissions(const std::string& folder) {
    for (const std::string& name : namesIn(folder)) {
      std::string path = folder;
      path += '/';
      path += name;
      struct stat info {};
      // lstat does not follow links, so a link is passed on to readSubmission as a link, whatever
      // it points to. Plain files lying among the folders are skipped, as is an entry that cannot
      // be looked at.
      if (::lstat(path.c_str(), &info) != 0) continue;
      if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
      Entry e;
      e.files = grade::readSubmission(path, name, build_limits_);
      entries_.push_back(std::move(e));
    }
    if (!options_.trusted.empty()) {
      trusted_.files = grade::readSubmission(options_.trusted, "trusted", build_limits_);
    }
  }

  // The digests of each submission's files (what they hold), and what each
  // case and its answers are (the files as they stand: the grader's, read
  // only by the runs).
  bool digest() {
    // Fills digests_ in a layout that plan relies on: the submissions first, then the trusted
    // component, then two places for each case. With 3 submissions the trusted one is at 3, case 0
    // has 4 and 5, case 1 has 6 and 7.
    std::vector<std::string> paths;
    for (size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].manifest = work_ + "/manifest-" + std::to_string(i);
      if (!writeText(entries_[i].manifest, manifestOf(entries_[i].files))) {
        why_ = entries_[i].manifest + ": cannot be written";
        return false;
      }
      paths.push_back(entries_[i].manifest);
    }
    // Written even without --trusted, from an empty set of files, so that the place after the
    // submissions is always taken and the later offsets hold.
    trusted_.manifest = work_ + "/manifest-trusted";
    writeText(trusted_.manifest, manifestOf(trusted_.files));
    paths.push_back(trusted_.manifest);
    digests_ = digestsOf(paths);
    for (const Case& c : cases_) {
      digests_.push_back(identityOf(c.path));
      // Where the trusted component answers, its digest stands in for the answer file's identity:
      // changing that component then grades these cases again, while cases with their own answers
      // keep their records.
      digests_.push_back(c.answers.empty() ? digests_[entries_.size()] : identityOf(c.answers));
    }
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].digest = digests_[i];
    trusted_.digest = digests_[entries_.size()];
    // Settings that can turn one verdict into another. Any new option that does so has to be added
    // here, or old records would be served for it.
    settings_key_ = std::string(kVersion) + " " + std::to_string(options_.timeout) + " " +
                    std::to_string(limits_.memory_mib);
    return true;
  }

  // The pairs of this shard and the extras it measures, less what the
  // cache holds.
  void plan() {
    for (size_t s = 0; s < entries_.size(); ++s) {
      for (size_t c = 0; c < cases_.size(); ++c) {
        // Depends on the two names alone, so N runs with the same folders and shards 1 to N cover
        // each pair exactly once, whatever other submissions are present.
        if (pairHash(entries_[s].files.name, cases_[c].name) % options_.shard_count !=
            options_.shard_index) {
          continue;
        }
        // The offsets of the layout made in digest: with 3 submissions, case 1 gives 3 + 1 + 2 = 6
        // here and 7 for its answers.
        const std::string& case_digest = digests_[entries_.size() + 1 + 2 * c];
        const std::string& answers_digest = digests_[entries_.size() + 2 + 2 * c];
        std::string key = entries_[s].digest;
        key += case_digest;
        key += answers_digest;
        key += ' ';
        key += settings_key_;
        // A digest that is missing would make different files share a key, so the pair is then
        // graded without the cache.
        if (entries_[s].digest.empty() || case_digest.empty() || answers_digest.empty())
          key.clear();
        const std::vector<std::string>* records = key.empty() ? nullptr : cache_.find(key);
        std::optional<PairResult> kept;
        // A record that cannot be parsed counts as none, and the pair is graded anew.
        if (records != nullptr && !records->empty()) kept = grade::parseRecord(records->front());
        if (kept) {
          // The key says what the files hold and not what they are called, so a renamed folder or
          // two equal submissions hit the same record. Names and visibility therefore come from
          // this run, not from the record.
          kept->submission = entries_[s].files.name;
          kept->case_name = cases_[c].name;
          kept->visible = cases_[c].visible;
          results_.push_back(std::move(*kept));
          continue;
        }
        // Reached only by a pair the cache did not settle; a submission with no such pair and no
        // extras to measure is never built.
        entries_[s].wanted = true;
        todo_.push_back({s, c, std::move(key)});
      }
    }
    // Taken now, while results_ holds nothing but cached pairs; finish adds the fresh ones to the
    // same list.
    from_cache_ = results_.size();
    planExtras();
  }

  // --scale and --hunt: each submission's in the shard its name falls in;
  // the trusted component's growth in every shard that measures any.
  void planExtras() {
    if (!options_.scale && options_.hunt <= 0) return;
    // The trusted digest is part of the key because a hunt compares against that component, so a
    // new one makes the earlier findings void.
    const std::string settings = settings_key_ + " scale " +
                                 (options_.scale ? options_.scale_sizes : "-") + " hunt " +
                                 std::to_string(options_.hunt) + " " + trusted_.digest;
    for (size_t s = 0; s < entries_.size(); ++s) {
      // The empty case name gives each submission one hash of its own, so its extras are measured
      // in one shard only, which need not be the one that grades a given pair of it.
      if (pairHash(entries_[s].files.name, "") % options_.shard_count != options_.shard_index ||
          entries_[s].digest.empty()) {
        continue;
      }
      const std::string key = "extras " + entries_[s].digest + " " + settings;
      if (const std::vector<std::string>* kept = extras_cache_.find(key)) {
        for (const std::string& record : *kept) {
          if (std::optional<Extra> e = grade::parseExtra(record)) {
            e->submission = entries_[s].files.name;
            extras_.push_back(std::move(*e));
          }
        }
        continue;
      }
      entries_[s].wanted = true;
      extras_todo_.push_back({s, 0, key});
    }
    // The trusted growth serves as a comparison, so it is wanted only when this shard shows extras
    // of some submission, fresh or kept.
    if (options_.scale && (!extras_todo_.empty() || !extras_.empty()) &&
        !options_.trusted.empty()) {
      const std::string key = "trusted " + trusted_.digest + " " + settings;
      if (const std::vector<std::string>* kept = extras_cache_.find(key)) {
        for (const std::string& record : *kept) {
          if (std::optional<Extra> e = grade::parseExtra(record)) extras_.push_back(std::move(*e));
        }
      } else {
        extras_todo_.push_back({entries_.size(), 0, key});  // the trusted one
      }
    }
  }

  // Called by answerCases and by prepareExtras, in either case before the workers start; the first
  // success is kept, so the component is built at most once in its folder.
  bool buildTrusted() {
    if (trusted_.build.ok) return true;
    const std::string own = work_ + "/trusted";
    ::mkdir(own.c_str(), 0755);
    trusted_.build = grade::buildSubmission(trusted_.files, kit_, build_limits_, own);
    if (!trusted_.build.ok) why_ = "the trusted component does not build: " + trusted_.build.detail;
    return trusted_.build.ok;
  }

  // The trusted component answers what has no answers; kGradeOk, or the
  // status to end with (why_ says why).
  int answerCases() {
    answers_.resize(cases_.size());
    for (size_t c = 0; c < cases_.size(); ++c) answers_[c] = cases_[c].answers;
    // Asks about the pairs still to be judged, not about the cases: when the cache settles all
    // that lack answers, the trusted component need not be built.
    const bool needed = std::any_of(todo_.begin(), todo_.end(), [&](const Pair& p) {
      return cases_[p.case_index].answers.empty();
    });
    if (!needed) return kGradeOk;
    if (!buildTrusted()) return kGradeTrustedFailed;
    for (size_t c = 0; c < cases_.size(); ++c) {
      if (!answers_[c].empty()) continue;
      answers_[c] = work_ + "/answers-" + std::to_string(c) + ".ans";
      const int status =
          recordAnswers(trusted_.build.server, cases_[c].path, limits_, answers_[c], why_);
      if (status != kGradeOk) return status;
    }
    return kGradeOk;
  }

  // Counts what work will queue as builds; the two must use the same test, or the progress total
  // would not match the tasks.
  size_t wantedBuilds() const {
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.wanted; }));
  }

  // The trusted component, where the extras need it.
  bool prepareExtras() {
    // Sized before the workers start, so that each can write its own element without a lock.
    measured_.resize(extras_todo_.size());
    const bool needs_trusted =
        options_.hunt > 0 || std::any_of(extras_todo_.begin(), extras_todo_.end(),
                                         [&](const Pair& p) { return p.entry == entries_.size(); });
    return extras_todo_.empty() || !needs_trusted || buildTrusted();
  }

  // Everything to do, as one queue without a wait between phases: first
  // the builds, then the extras (the longest tasks), then the pairs; a task
  // of a submission waits for its build. Every build is claimed before any
  // task that waits for one, so a wait always ends.
  void work(Progress& progress) {
    std::vector<size_t> builds;
    for (size_t s = 0; s < entries_.size(); ++s) {
      if (entries_[s].wanted) builds.push_back(s);
    }
    judged_.resize(todo_.size());
    unjudged_.resize(todo_.size());
    // One flag for each entry and a last one for the trusted component. All start as built:
    // unwanted entries are never waited for in vain, and the trusted component was built earlier.
    // Only the queued builds are set back to 0.
    std::vector<char> built(entries_.size() + 1, 1);
    for (const size_t s : builds) built[s] = 0;
    std::mutex mutex;
    std::condition_variable done;
    const auto awaitBuild = [&](size_t s) {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return built[s] != 0; });
    };
    const size_t tasks = builds.size() + extras_todo_.size() + todo_.size();
    // The index runs through three ranges: with 2 builds, 1 extra and 5 pairs, 0 and 1 are builds,
    // 2 is the extra and 3 to 7 are pairs.
    inParallel(tasks, options_.jobs, [&](size_t i) {
      if (i < builds.size()) {
        build(builds[i]);
        {
          // Setting the flag under the mutex also makes the finished build visible to the worker
          // that waits for it. The flag is set for a failed build too, or its pairs would wait
          // forever.
          const std::lock_guard<std::mutex> lock(mutex);
          built[builds[i]] = 1;
        }
        done.notify_all();
      } else if (i < builds.size() + extras_todo_.size()) {
        const size_t x = i - builds.size();
        awaitBuild(extras_todo_[x].entry);
        // A task without a result is not counted as done on the progress line.
        if (!measureExtras(x)) return;
      } else {
        const size_t p = i - builds.size() - extras_todo_.size();
        awaitBuild(todo_[p].entry);
        if (!judge(p)) return;
      }
      progress.done();
    });
    // Joined only after the threads have ended, and in the order of extras_todo_, so the output
    // does not depend on which task finished first.
    for (std::vector<Extra>& found : measured_) {
      for (Extra& x : found) extras_.push_back(std::move(x));
    }
  }

  // Runs once for an entry, and no other worker reads e.build until its flag is set, so no lock is
  // needed here.
  void build(size_t s) {
    Entry& e = entries_[s];
    const std::string own = work_ + "/build-" + std::to_string(s);
    if (::mkdir(own.c_str(), 0755) == 0) {
      e.build = grade::buildSubmission(e.files, kit_, build_limits_, own);
    } else {
      e.build.detail = "cannot make " + own;
    }
  }

  // Pair i; false when it has no verdict.
  bool judge(size_t i) {
    const Pair& p = todo_[i];
    const Entry& e = entries_[p.entry];
    const Case& c = cases_[p.case_index];
    PairResult r;
    r.submission = e.files.name;
    r.case_name = c.name;
    r.visible = c.visible;
    if (!e.build.ok) {
      // A build cut short by a signal says nothing about the submission, so the pair stays without
      // a verdict instead of becoming a CE.
      if (e.build.detail == "interrupted") return false;
      r.verdict = Verdict::kCE;
      r.detail = e.build.detail;
      for (size_t k = 1; k < e.build.errors.size(); ++k) r.detail += " | " + e.build.errors[k];
    } else {
      grade::Unjudged not_judged;
      if (!grade::judgePair(e.build.server, c.path, answers_[p.case_index], limits_, r,
                            not_judged)) {
        // A reason is kept only for a failure worth telling; an interrupted pair leaves it empty,
        // and finish then passes over it in silence.
        if (!not_judged.interrupted) unjudged_[i] = not_judged.why;
        return false;
      }
    }
    // Verdicts alone reach the cache, CE among them, so a pair that could not be judged is tried
    // again by the next run.
    if (!p.key.empty()) cache_.keep(p.key, {grade::recordLine(r)});
    judged_[i] = std::move(r);
    return true;
  }

  // --scale and --hunt of extras i (a submission's, or the trusted growth);
  // false when interrupted.
  bool measureExtras(size_t i) {
    const Pair& p = extras_todo_[i];
    const bool is_trusted = p.entry == entries_.size();
    const Entry& e = is_trusted ? trusted_ : entries_[p.entry];
    // With no server there is nothing to measure: the task counts as done, adds no extras and
    // stores nothing, and the reason shows as the CE of its pairs.
    if (!e.build.ok) return true;
    const std::string name = is_trusted ? grade::kTrustedName : e.files.name;
    const std::string tools = folderOf(selfPath());
    const std::string own = work_ + "/extras-" + std::to_string(i);
    ::mkdir(own.c_str(), 0755);
    std::vector<Extra> found;
    if (options_.scale) found = scaleOf(tools, e.build.server, name, options_, own + "/growth.svg");
    // The trusted component is not hunted, as the hunt would set it against itself.
    if (options_.hunt > 0 && !is_trusted) {
      for (Extra& x :
           huntOf(tools, e.build.server, trusted_.build.server, name, options_, own + "/kept")) {
        found.push_back(std::move(x));
      }
    }
    // After a signal the tools may have stopped early, so what they reported is dropped rather
    // than shown or kept for later runs.
    if (Interrupts::signal() != 0) return false;
    std::vector<std::string> records;
    records.reserve(found.size());
    for (const Extra& x : found) records.push_back(grade::extraLine(x));
    extras_cache_.keep(p.key, std::move(records));
    measured_[i] = std::move(found);
    return true;
  }

  // The outputs, then what the cache keeps; false with why.
  bool writeAll() {
    const std::string kept = options_.out + "/.cache";
    // An existing folder is the usual case from the second run on and no failure.
    if (::mkdir(kept.c_str(), 0755) != 0 && errno != EEXIST) {
      why_ = kept + ": " + std::strerror(errno);
      return false;
    }
    // The outputs come first: when they cannot be written, the cache files are left as they were.
    if (!grade::writeOutputs(options_.out, results_, extras_, why_)) return false;
    why_ = cache_.save();
    if (why_.empty()) why_ = extras_cache_.save();
    return why_.empty();
  }

  int finish() {
    bool all = true;
    for (size_t i = 0; i < todo_.size(); ++i) {
      // Empty when the pair was never started, was interrupted or could not be judged; each of
      // these makes the exit status kGradeTrouble, but only the last has a message.
      if (judged_[i]) {
        results_.push_back(std::move(*judged_[i]));
        continue;
      }
      all = false;
      if (unjudged_[i].empty()) continue;
      err_ << "ordtest-grade: " << escapeControls(entries_[todo_[i].entry].files.name) << " on "
           << escapeControls(cases_[todo_[i].case_index].name)
           << " not graded: " << escapeControls(unjudged_[i]);
      err_.endLine();
    }
    // Cached and fresh results come in the order they were obtained; sorting makes the output
    // independent of what the cache held.
    grade::sortResults(results_);
    if (!writeAll()) return trouble(err_, why_);
    writeSummary(out_, results_, options_.json);
    if (!options_.json) {
      out_ << uint64_t{results_.size()} << " pairs graded, " << uint64_t{from_cache_}
           << " of them kept from an earlier run";
      out_.endLine();
      out_ << "wrote " << escapeControls(options_.out)
           << "/: index.html, results.csv, results.json, junit.xml, students/";
      out_.endLine();
    }
    // Tested after the outputs are written, so an interrupted run still leaves what it graded, and
    // the next one finds it in the cache. An interrupt from the keyboard, signal 2, gives 130.
    if (Interrupts::signal() != 0) {
      out_.flush();
      return kStatusSignalled + Interrupts::signal();
    }
    return afterFlush(out_, all ? kGradeOk : kGradeTrouble, kGradeTrouble);
  }

  // A reference to the caller's options, read by the workers without a lock; nothing in this class
  // changes them.
  const Options& options_;
  Output& out_;
  Output& err_;
  std::string why_;
  grade::Kit kit_;
  grade::BuildLimits build_limits_;
  Limits limits_;
  std::string work_;
  std::vector<Case> cases_;
  std::vector<Entry> entries_;
  // Kept apart from entries_ and spoken of by the index entries_.size(), so a loop over the
  // submissions never grades it.
  Entry trusted_;
  std::vector<std::string> digests_;
  std::string settings_key_;
  Kept cache_;         // each pair's record
  Kept extras_cache_;  // each submission's extras
  std::vector<PairResult> results_;
  size_t from_cache_ = 0;
  std::vector<Pair> todo_;
  std::vector<Pair> extras_todo_;  // entry == entries_.size(): the trusted one
  std::vector<Extra> extras_;
  // For each case the path of the answers to judge by: its own file, or the one recorded in the
  // work folder.
  std::vector<std::string> answers_;
  // This and the two lists below have one element for each task. A worker writes only the element
  // of its own task, which is why no mutex guards them.
  std::vector<std::optional<PairResult>> judged_;
  std::vector<std::vector<Extra>> measured_;
  std::vector<std::string> unjudged_;
};

}  // namespace

int runGrade(int argc, const char* const* argv, Output& out, Output& err) {
  Options options;
  // The rules refer to the fields of options, so parsing fills them directly. Jobs and
  // memory-limit begin at 1, which leaves 0 free to mean not given.
  std::vector<OptionRule> table = {
      textOption("trusted", 0, options.trusted),
      textOption("out", 0, options.out),
      wholeOption("jobs", options.jobs, 1, 1024),
      secondsOption("timeout", options.timeout),
      wholeOption("memory-limit", options.memory_mib, 1, uint64_t{1} << 20),
      textOption("shard", 0, options.shard),
      flagOption("json", options.json),
      secondsOption("compile-timeout", options.compile_timeout),
      flagOption("scale", options.scale),
      textOption("scale-sizes", 0, options.scale_sizes),
      secondsOption("hunt", options.hunt)};
  const CommandLine line = parseCommandLine(argc, argv, table);
  // Merge is taken out before settleCommandLine, which wants exactly the two folders of a grading,
  // while merge takes any number from two on. A submissions folder that is itself called merge has
  // to be given as ./merge.
  if (line.error.empty() && !line.help && !line.version && !line.operands.empty() &&
      line.operands[0] == "merge") {
    return runMerge(std::vector<std::string>(line.operands.begin() + 1, line.operands.end()), out,
                    err);
  }
  const int settled = settleCommandLine(line, kGrade, 2, out, err, false, kGradeOk, kGradeTrouble);
  // A status of 0 or more means that the command line is dealt with, as after help or a usage
  // error; a negative one means go on, and the two operands are then there.
  if (settled >= 0) return settled;
  if (!options.shard.empty() && !parseShard(options.shard, options)) {
    return trouble(err, "--shard takes I/N with 1 <= I <= N, not '" + options.shard + "'");
  }
  if (options.hunt > 0 && options.trusted.empty()) return trouble(err, "--hunt needs --trusted");
  // hardware_concurrency may return 0 when the number is not known, so at least one job is set.
  if (options.jobs == 0) options.jobs = std::max(1U, std::thread::hardware_concurrency());
  for (const std::string& folder : {line.operands[0], line.operands[1], options.trusted}) {
    // An empty name can be the --trusted that was not given, so it is passed over.
    if (!folder.empty() && !isFolder(folder)) return trouble(err, folder + ": not a folder");
  }
  Grading grading(options, out, err);
  return grading.run(line.operands[0], line.operands[1]);
}

}  // namespace ordtest
