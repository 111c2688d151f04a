#include "ordtest/grade/grade.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ordtest/core/cli.h"
#include "ordtest/core/command_source.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/json.h"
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

using grade::PairResult;
using grade::Verdict;

constexpr ProgramInfo kGrade = {
    "ordtest-grade",
    "SUBMISSIONS CASES [--trusted DIR] [--out DIR] [--jobs N] [--timeout S]\n"
    "                     [--memory-limit MIB] [--compile-timeout S] [--shard I/N] [--json]\n"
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
    "  --shard I/N        grade the I-th of N fixed parts of the pairs\n"
    "  --json             the verdicts as JSON lines on standard output\n"
    "  --help, --version  this text, the version\n"
    "\n"
    "merge writes into OUT the outputs of the shards' output folders together.\n"
    "Exit status: 0 when every pair was graded, 2 on trouble, 128+N when ended by\n"
    "signal N (what was graded by then is written out)."};

struct Options {
  std::string trusted;
  std::string out = "grade-out";
  uint64_t jobs = 0;
  double timeout = 10;
  uint64_t memory_mib = 1024;
  std::string shard;
  double compile_timeout = 20;
  bool json = false;
  uint64_t shard_index = 0;  // from 0
  uint64_t shard_count = 1;
};

struct Case {
  std::string name;
  std::string path;
  std::string answers;  // "": answered by the trusted component
  bool visible = false;
};

bool isRegular(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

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
  for (const auto& [sub, visible] :
       {std::pair<std::string, bool>{"visible/", true}, {"hidden/", false}, {"", false}}) {
    const std::string at = folder + "/" + sub;
    for (const std::string& name : namesIn(at)) {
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
        c.answers.clear();
      }
      cases.push_back(std::move(c));
    }
  }
  for (Case& c : cases) {
    const size_t same = static_cast<size_t>(std::count_if(
        cases.begin(), cases.end(), [&c](const Case& o) { return o.name == c.name; }));
    if (same > 1 && c.name.find('/') == std::string::npos) {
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
  for (const char c : submission + '\0' + case_name) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// The SHA-256 of each file, by sha256sum; "" for one it could not read.
std::vector<std::string> digestsOf(const std::vector<std::string>& paths) {
  std::vector<std::string> digests(paths.size());
  constexpr size_t kBatch = 512;
  for (size_t from = 0; from < paths.size(); from += kBatch) {
    std::vector<std::string> arguments = {"--"};
    const size_t to = std::min(paths.size(), from + kBatch);
    arguments.insert(arguments.end(), paths.begin() + static_cast<long>(from),
                     paths.begin() + static_cast<long>(to));
    const CapturedRun run = runCapturing("sha256sum", arguments, {60, 120, 0}, true);
    size_t at = 0;
    for (size_t i = from; i < to && at < run.out.size(); ++i) {
      const size_t end = run.out.find('\n', at);
      const std::string line = run.out.substr(at, end - at);
      at = end == std::string::npos ? run.out.size() : end + 1;
      // A name with a backslash or a line break is written escaped, "\HASH".
      const size_t skip = !line.empty() && line[0] == '\\' ? 1 : 0;
      if (line.size() >= skip + 64) digests[i] = line.substr(skip, 64);
    }
  }
  return digests;
}

// The cache: a record for each key, in <out>/.cache/index.tsv.
class Cache {
 public:
  explicit Cache(std::string folder) : folder_(std::move(folder)) {
    std::ifstream in(folder_ + "/index.tsv");
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      if (auto r = grade::parseRecord(std::string_view(line).substr(tab + 1))) {
        kept_[line.substr(0, tab)] = std::move(*r);
      }
    }
  }
  std::optional<PairResult> find(const std::string& key) const {
    const auto found = kept_.find(key);
    if (found == kept_.end()) return std::nullopt;
    return found->second;
  }
  void keep(const std::string& key, const PairResult& r) {
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_[key] = r;
  }
  bool save(std::string& why) const {
    if (::mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
      why = folder_ + ": " + std::strerror(errno);
      return false;
    }
    std::string text;
    for (const auto& [key, r] : kept_) text += key + '\t' + grade::recordLine(r) + '\n';
    const std::string path = folder_ + "/index.tsv";
    std::ofstream file(path + ".part", std::ios::trunc);
    file << text;
    file.close();
    if (!file || ::rename((path + ".part").c_str(), path.c_str()) != 0) {
      why = path + ": cannot be written";
      return false;
    }
    return true;
  }

 private:
  std::string folder_;
  std::map<std::string, PairResult> kept_;
  std::mutex mutex_;
};

// What a submission's files are, as one file for its digest.
std::string manifestOf(const grade::SubmissionFiles& files) {
  std::string text = "refused " + files.refused + '\n';
  for (const auto& f : files.files) {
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
  Progress(Output& err, size_t total) : err_(err), total_(total), shown_(::isatty(2) == 1) {
    start_ = monotonicSeconds();
  }
  void done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (!shown_) return;
    const double spent = monotonicSeconds() - start_;
    const double left =
        done_ > 0 ? spent / static_cast<double>(done_) * static_cast<double>(total_ - done_) : 0;
    err_ << "\rgraded " << uint64_t{done_} << " of " << uint64_t{total_} << ", about "
         << static_cast<uint64_t>(left + 0.5) << " s left   ";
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
  std::atomic<size_t> next{0};
  const auto worker = [&] {
    for (size_t i = next++; i < count && Interrupts::signal() == 0; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  for (size_t j = 1; j < std::min(jobs, count); ++j) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
}

// Writes an answer file for the case at path from the trusted server.
class Recorder final : public RunObserver {
 public:
  bool check(const Command&, const Command&, const std::vector<uint32_t>& result) override {
    text += '>';
    for (const uint32_t v : result) text += ' ' + std::to_string(v);
    text += " ;\n";
    return true;
  }
  std::string text;
};

bool recordAnswers(const std::string& server, const std::string& path, const Limits& limits,
                   const std::string& answers, std::string& why) {
  const InputFile file(path);
  if (!file.ok()) {
    why = path + ": cannot be opened";
    return false;
  }
  TokenReader cases(file.fd());
  CaseSource source(cases);
  Recorder recorder;
  RunSettings settings;
  settings.server = server;
  settings.limits = limits;
  settings.sandbox = SandboxMode::kRequired;
  const Outcome outcome = runOnServer(settings, source, recorder);
  if (!outcome.completed()) {
    why = "the trusted component failed on " + path + ": " + failureText(outcome);
    return false;
  }
  if (!writeText(answers, recorder.text)) {
    why = answers + ": cannot be written";
    return false;
  }
  return true;
}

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

int trouble(Output& err, const std::string& why) {
  err << "ordtest-grade: " << why;
  err.endLine();
  return afterFlush(err, kGradeTrouble, kGradeTrouble);
}

int runMerge(const std::vector<std::string>& operands, Output& out, Output& err) {
  if (operands.size() < 2) return trouble(err, "merge needs OUT and at least one SHARD_OUT");
  std::map<std::pair<std::string, std::string>, PairResult> pairs;
  for (size_t i = 1; i < operands.size(); ++i) {
    const std::string path = operands[i] + "/pairs.tsv";
    if (!isRegular(path)) return trouble(err, path + ": no such file");
    for (PairResult& r : grade::readRecords(path)) {
      pairs[{r.submission, r.case_name}] = std::move(r);
    }
  }
  std::vector<PairResult> results;
  for (auto& [key, r] : pairs) results.push_back(std::move(r));
  grade::sortResults(results);
  std::error_code error;
  std::filesystem::create_directories(operands[0], error);
  std::string why;
  if (!grade::writeOutputs(operands[0], results, why)) return trouble(err, why);
  writeSummary(out, results, false);
  return afterFlush(out, kGradeOk, kGradeTrouble);
}

// A submission as graded: its files, its build, its digest.
struct Entry {
  grade::SubmissionFiles files;
  grade::Build build;
  std::string manifest;  // its manifest's path
  std::string digest;
  bool wanted = false;  // some pair of it is not in the cache
};

std::string selfPath() {
  const std::string self = realPath("/proc/self/exe");
  return self;
}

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

int runGrade(int argc, const char* const* argv, Output& out, Output& err) {
  Options options;
  std::vector<OptionRule> table = {
      textOption("trusted", 0, options.trusted),
      textOption("out", 0, options.out),
      wholeOption("jobs", options.jobs, 1, 1024),
      secondsOption("timeout", options.timeout),
      wholeOption("memory-limit", options.memory_mib, 1, uint64_t{1} << 20),
      textOption("shard", 0, options.shard),
      flagOption("json", options.json),
      secondsOption("compile-timeout", options.compile_timeout)};
  const CommandLine line = parseCommandLine(argc, argv, table);
  if (line.error.empty() && !line.help && !line.version && !line.operands.empty() &&
      line.operands[0] == "merge") {
    return runMerge(std::vector<std::string>(line.operands.begin() + 1, line.operands.end()), out,
                    err);
  }
  const int settled = settleCommandLine(line, kGrade, 2, out, err, false, kGradeOk, kGradeTrouble);
  if (settled >= 0) return settled;
  if (!options.shard.empty() && !parseShard(options.shard, options)) {
    return trouble(err, "--shard takes I/N with 1 <= I <= N, not '" + options.shard + "'");
  }
  if (options.jobs == 0) options.jobs = std::max(1U, std::thread::hardware_concurrency());
  const std::string submissions_folder = line.operands[0];
  const std::string cases_folder = line.operands[1];
  if (!isFolder(submissions_folder)) return trouble(err, submissions_folder + ": not a folder");
  if (!isFolder(cases_folder)) return trouble(err, cases_folder + ": not a folder");
  if (!options.trusted.empty() && !isFolder(options.trusted)) {
    return trouble(err, options.trusted + ": not a folder");
  }
  grade::Kit kit;
  std::string why;
  if (!kit.find(selfPath(), why)) return trouble(err, why);
  std::error_code error;
  std::filesystem::create_directories(options.out, error);
  if (!isFolder(options.out)) return trouble(err, options.out + ": cannot be made");
  std::string work = options.out + "/.work-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return trouble(err, work + ": " + std::strerror(errno));
  work = realPath(work);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{work};
  // The sandbox must be there: a build without it would be the grader's.
  {
    SpawnRequest probe;
    probe.path = "/bin/true";
    probe.limits = {5, 10, 0};
    const CapturedRun run = runSandboxedCapturing(probe, 1024, true);
    if (!run.spawned) return trouble(err, "no sandbox on this machine: " + run.error);
  }

  const std::vector<Case> cases = listCases(cases_folder, !options.trusted.empty(), err);
  grade::BuildLimits build_limits;
  build_limits.step.cpu_seconds = options.compile_timeout;
  build_limits.step.wall_seconds = Limits::wallFor(options.compile_timeout);
  const Limits limits{options.timeout, Limits::wallFor(options.timeout), options.memory_mib};
  std::vector<Entry> entries;
  for (const std::string& name : namesIn(submissions_folder)) {
    const std::string path = submissions_folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
    Entry e;
    e.files = grade::readSubmission(path, name, build_limits);
    entries.push_back(std::move(e));
  }
  Entry trusted;
  if (!options.trusted.empty()) {
    trusted.files = grade::readSubmission(options.trusted, "trusted", build_limits);
  }

  // The digests: of each submission's files, each case and its answers.
  std::vector<std::string> paths;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].manifest = work + "/manifest-" + std::to_string(i);
    if (!writeText(entries[i].manifest, manifestOf(entries[i].files))) {
      return trouble(err, entries[i].manifest + ": cannot be written");
    }
    paths.push_back(entries[i].manifest);
  }
  trusted.manifest = work + "/manifest-trusted";
  writeText(trusted.manifest, manifestOf(trusted.files));
  paths.push_back(trusted.manifest);
  for (const Case& c : cases) {
    paths.push_back(c.path);
    paths.push_back(c.answers.empty() ? trusted.manifest : c.answers);
  }
  const std::vector<std::string> digests = digestsOf(paths);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].digest = digests[i];
  const std::string settings_key = std::string(kVersion) + " " + std::to_string(options.timeout) +
                                   " " + std::to_string(options.memory_mib);

  // The pairs of this shard, and those the cache holds.
  struct Pair {
    size_t entry;
    size_t case_index;
    std::string key;
  };
  Cache cache(options.out + "/.cache");
  std::vector<PairResult> results;
  std::vector<Pair> todo;
  for (size_t s = 0; s < entries.size(); ++s) {
    for (size_t c = 0; c < cases.size(); ++c) {
      if (pairHash(entries[s].files.name, cases[c].name) % options.shard_count !=
          options.shard_index) {
        continue;
      }
      const std::string& case_digest = digests[entries.size() + 1 + 2 * c];
      const std::string& answers_digest = digests[entries.size() + 2 + 2 * c];
      std::string key = entries[s].digest + case_digest + answers_digest + " " + settings_key;
      if (entries[s].digest.empty() || case_digest.empty() || answers_digest.empty()) key.clear();
      if (std::optional<PairResult> kept = key.empty() ? std::nullopt : cache.find(key)) {
        kept->submission = entries[s].files.name;
        kept->case_name = cases[c].name;
        kept->visible = cases[c].visible;
        results.push_back(std::move(*kept));
        continue;
      }
      entries[s].wanted = true;
      todo.push_back({s, c, std::move(key)});
    }
  }

  // The trusted component answers what has no answers.
  std::vector<std::string> answers(cases.size());
  for (size_t c = 0; c < cases.size(); ++c) answers[c] = cases[c].answers;
  const bool needs_trusted = std::any_of(
      todo.begin(), todo.end(), [&](const Pair& p) { return cases[p.case_index].answers.empty(); });
  if (needs_trusted) {
    const std::string own = work + "/trusted";
    ::mkdir(own.c_str(), 0755);
    trusted.build = grade::buildSubmission(trusted.files, kit, build_limits, own);
    if (!trusted.build.ok)
      return trouble(err, "the trusted component does not build: " + trusted.build.detail);
    for (size_t c = 0; c < cases.size(); ++c) {
      if (!answers[c].empty()) continue;
      answers[c] = work + "/answers-" + std::to_string(c) + ".ans";
      if (!recordAnswers(trusted.build.server, cases[c].path, limits, answers[c], why)) {
        return trouble(err, why);
      }
    }
  }

  const size_t from_cache = results.size();
  size_t builds = 0;
  for (const Entry& e : entries) builds += e.wanted ? 1 : 0;
  Progress progress(err, builds + todo.size());
  // Each submission that has a pair to grade, built.
  const DescendantScope scope;
  inParallel(entries.size(), options.jobs, [&](size_t s) {
    Entry& e = entries[s];
    if (!e.wanted) return;
    const std::string own = work + "/build-" + std::to_string(s);
    if (::mkdir(own.c_str(), 0755) == 0) {
      e.build = grade::buildSubmission(e.files, kit, build_limits, own);
    } else {
      e.build.detail = "cannot make " + own;
    }
    progress.done();
  });
  // Then every pair.
  std::vector<std::optional<PairResult>> judged(todo.size());
  std::vector<std::string> unjudged(todo.size());
  inParallel(todo.size(), options.jobs, [&](size_t i) {
    const Pair& p = todo[i];
    const Entry& e = entries[p.entry];
    const Case& c = cases[p.case_index];
    PairResult r;
    r.submission = e.files.name;
    r.case_name = c.name;
    r.visible = c.visible;
    if (!e.build.ok) {
      if (e.build.detail == "interrupted") return;
      r.verdict = Verdict::kCE;
      r.detail = e.build.detail;
      for (size_t k = 1; k < e.build.errors.size(); ++k) r.detail += " | " + e.build.errors[k];
    } else {
      grade::Unjudged not_judged;
      if (!grade::judgePair(e.build.server, c.path, answers[p.case_index], limits, r, not_judged)) {
        if (!not_judged.interrupted) unjudged[i] = not_judged.why;
        return;
      }
    }
    if (!p.key.empty()) cache.keep(p.key, r);
    judged[i] = std::move(r);
    progress.done();
  });
  progress.end();
  bool all = true;
  for (size_t i = 0; i < todo.size(); ++i) {
    if (judged[i]) {
      results.push_back(std::move(*judged[i]));
    } else {
      all = false;
      if (!unjudged[i].empty()) {
        err << "ordtest-grade: " << escapeControls(entries[todo[i].entry].files.name) << " on "
            << escapeControls(cases[todo[i].case_index].name)
            << " not graded: " << escapeControls(unjudged[i]);
        err.endLine();
      }
    }
  }
  grade::sortResults(results);
  if (!grade::writeOutputs(options.out, results, why) || !cache.save(why)) {
    return trouble(err, why);
  }
  writeSummary(out, results, options.json);
  if (!options.json) {
    out << uint64_t{results.size()} << " pairs graded, " << uint64_t{from_cache}
        << " of them kept from an earlier run";
    out.endLine();
    out << "wrote " << escapeControls(options.out)
        << "/: index.html, results.csv, results.json, junit.xml, students/";
    out.endLine();
  }
  if (Interrupts::signal() != 0) {
    out.flush();
    return kStatusSignalled + Interrupts::signal();
  }
  return afterFlush(out, all ? kGradeOk : kGradeTrouble, kGradeTrouble);
}

}  // namespace ordtest
