/*
 * Takes a submission from a folder of source files to a linked component server, or to one
 * sentence saying why there is none. readSubmission copies the sources into memory;
 * buildSubmission writes them to a work folder and runs four sandboxed steps through runStep:
 * compile the sources, compile the adapter, list the objects' symbols, link. The first failing
 * step ends the build, and ownErrors picks what of its log may be shown. The symbol check must
 * stand between compile and link, since it judges the objects the link takes in. Kit::find has to
 * succeed first, as its paths and flags feed the steps.
 */
#include "ordtest/grade/submission.h"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/output_file.h"
#include "ordtest/core/signals.h"
#include "ordtest/grade/kit_config.h"
#include "ordtest/process/capture.h"
#include "ordtest/process/elf.h"
#include "ordtest/run/component_output.h"
#include "ordtest/run/server_run.h"

namespace ordtest {
namespace grade {

namespace {

// Where the submission's folder lies in its build's sandbox.
constexpr const char* kInside = "/submission";
// These are paths as the sandbox sees them: runStep shows the work folder at kInside, so work +
// "/src" outside is /submission/src inside. Arguments to a step need the inside form, file calls
// made here the outside one.
constexpr const char* kSources = "/submission/src";
constexpr const char* kObjects = "/submission/obj";  // the submission's objects
constexpr const char* kOwn = "/submission/own";      // the adapter's object and the server

// Runs of spaces yield no empty words: "-g  -O1" gives "-g" and "-O1". Without a further space,
// end is the text's size and the loop stops after that word.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// buildSubmission cuts four characters off such a name to form the object's, so another ending
// here needs a change there too.
bool isSource(std::string_view name) { return name.ends_with(".cpp"); }
bool isHeader(std::string_view name) { return name.ends_with(".h") || name.ends_with(".hpp"); }

// Rounds down to whole units: 1536 bytes read "1 KiB".
std::string sizeText(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The folders the compiler looks system headers up in (its <...> list).
const std::vector<std::string>& systemIncludeFolders(const Kit& kit) {
  // Filled once, on the first call, with that call's kit; a later call with another kit gets the
  // same list.
  static const std::vector<std::string> folders = [&kit] {
    std::vector<std::string> found;
    // -Wp,-v has the preprocessor print its search list among its messages, while the empty
    // /dev/null gives it nothing else to do.
    const CapturedRun run = runCapturing(
        kit.compiler, {"-E", "-x", "c++", "-std=c++20", "-Wp,-v", "/dev/null"}, {10, 20, 0}, false);
    std::string_view text = run.messages;
    bool in_list = false;
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? "" : text.substr(end + 1);
      if (line.starts_with("#include <...>")) {
        in_list = true;
      } else if (line.starts_with("End of search list")) {
        in_list = false;
      } else if (in_list && line.starts_with(" /")) {
        // The list indents each folder by one space, which is cut: " /usr/include" becomes
        // "/usr/include".
        found.emplace_back(line.substr(1));
      }
    }
    // Added whatever the compiler said, so a failed run still leaves folders to check. A folder
    // listed twice only costs a second stat.
    for (const char* folder : {"/usr/include", "/usr/local/include"}) found.emplace_back(folder);
    return found;
  }();
  return folders;
}

// Anything that exists under the name counts, so "math.h" is caught by /usr/include/math.h.
// Through -iquote, a quoted include of that name could otherwise reach the submission's file
// before the system's.
bool namedLikeSystemHeader(const Kit& kit, const std::string& name) {
  struct stat info {};
  for (const std::string& folder : systemIncludeFolders(kit)) {
    std::string path = folder;
    path += '/';
    path += name;
    if (::stat(path.c_str(), &info) == 0) return true;
  }
  return false;
}

// Reads the regular file name in the folder dir, at most most + 1 bytes.
bool readAt(int dir, const std::string& name, uint64_t most, std::string& text) {
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO from holding the open up.
  // The name may have changed hands since the caller's fstatat, so the type is asked again of the
  // descriptor itself.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char block[64 << 10];
  // With <=, a file of exactly most bytes gets one more read, which tells it from a longer one.
  // Text longer than most is the caller's sign that the file is too large.
  while (ok && text.size() <= most) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(block, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}

// A new file at path holding text (never one there already).
bool writeFile(const std::string& path, std::string_view text) {
  return writeWhole(path, text, false, 0644).empty();
}

// A name that does not demangle comes back as it was. The demangler's buffer comes from malloc, so
// it is copied into result before it is freed; freeing null does nothing.
std::string demangled(const std::string& name) {
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = status == 0 && text != nullptr ? text : name;
  std::free(text);
  return result;
}

// The names the system's libraries export, for refusedSymbols.
const std::vector<std::string>& systemCNames() {
  // Gathered once per process, as it takes an nm run for each library found.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> found;
    for (const char* library : {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}) {
      const std::string path = cachedLibrary(library);
      if (path.empty()) continue;
      const CapturedRun run =
          runCapturing("nm", {"-D", "-P", "--defined-only", path}, {10, 20, 0}, false);
      std::string_view text = run.out;
      while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? "" : text.substr(end + 1);
        std::string name(line.substr(0, line.find(' ')));
        // A versioned export such as "name@@VERSION" is cut to "name", the form in which an object
        // would define it.
        const size_t at = name.find('@');
        if (at != std::string::npos) name.erase(at);
        // C++ names are left out: refusedSymbols judges those by their demangled text, not by this
        // list.
        if (!name.empty() && !name.starts_with("_Z")) found.push_back(std::move(name));
      }
    }
    // refusedSymbols looks names up by binary search, which needs this order.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }();
  return names;
}

// One step of a build in its sandbox: the compiler (or nm) with arguments.
struct Step {
  // Kept for failed steps too: compileError reads the messages from it.
  CapturedRun run;
  std::string failure;  // "" when it ran and exited 0
};

// Runs program with work writable at kInside and, besides it, the listed system folders and the
// kit made visible. Paths in arguments and start_in are inside paths.
Step runStep(const Kit& kit, const BuildLimits& limits, const std::string& work,
             const std::string& program, const std::vector<std::string>& arguments,
             const std::string& start_in) {
  SpawnRequest request;
  request.path = program;
  request.arguments = arguments;
  request.limits = limits.step;
  // The C locale keeps messages in the English wording that ownErrors searches for, such as
  // "undefined reference".
  request.environment = serverEnvironment({"LANG=C", "LC_ALL=C"});
  request.files.writable = work;
  request.files.writable_at = kInside;
  request.files.start_in = start_in;
  request.files.file_bytes = limits.file_bytes;
  for (const char* folder :
       {"/usr/bin", "/usr/lib", "/usr/lib64", "/usr/libexec", "/usr/include"}) {
    struct stat info {};
    // A folder this system lacks, such as /usr/lib64 on some, is not asked for.
    if (::stat(folder, &info) == 0) request.files.visible.emplace_back(folder);
  }
  request.files.visible.push_back(kit.folder);
  Step step;
  step.run = runSandboxedCapturing(request, limits.log_bytes, true);
  const CapturedRun& run = step.run;
  const auto seconds = [](double s) { return std::to_string(std::llround(s)) + " s"; };
  // The causes the run itself reports come before the wait status, so that a build stopped for its
  // memory or time is named by that limit rather than by the signal that ended it.
  if (!run.spawned) {
    step.failure = "the build could not start: " + run.error;
  } else if (run.interrupted) {
    step.failure = "interrupted";
  } else if (run.over_memory) {
    step.failure = "the build held more than " + std::to_string(limits.step.memory_mib) + " MiB";
  } else if (run.timed_out) {
    step.failure = "the build ran out of time (" + seconds(limits.step.cpu_seconds) +
                   " of CPU time, or " + seconds(limits.step.wall_seconds) + " of real time)";
  } else if (WIFSIGNALED(run.status)) {
    step.failure = std::string("the build was ended by ") + signalName(WTERMSIG(run.status));
  } else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    // compileError compares against this exact text; change both together.
    step.failure = "it does not compile";
  }
  return step;
}

}  // namespace

// The first candidate holding serve_main.o wins, the one beside the program before the installed
// one. Call it on a fresh Kit: link_flags is appended to, and a folder set earlier would pass for
// one found.
bool Kit::find(const std::string& program_path, std::string& why) {
  const std::string here = folderOf(realPath(program_path));
  for (const std::string& candidate :
       {here + "/grade-kit", here + "/" + std::string(kInstalledKit)}) {
    struct stat info {};
    if (::stat((candidate + "/serve_main.o").c_str(), &info) == 0) {
      folder = realPath(candidate);
      break;
    }
  }
  if (folder.empty()) {
    why = "no grading kit (serve_main.o) beside " + program_path + " or in " + here + "/" +
          kInstalledKit;
    return false;
  }
  compiler = realPath(kCompiler);
  if (compiler.empty()) {
    why = std::string("no compiler at ") + kCompiler;
    return false;
  }
  // ownErrors reads the log line by line, so diagnostics are asked for plain, without carets or
  // colours. The kit's own flags come after these, and where the compiler lets the last one win,
  // as with -O, the kit's holds.
  compile_flags = {"-std=c++20",
                   "-O2",
                   "-fdiagnostics-plain-output",
                   "-fno-diagnostics-show-caret",
                   "-fmax-errors=20",
                   "-fno-diagnostics-color"};
  for (const std::string& flag : splitWords(kCompileFlags)) compile_flags.push_back(flag);
  for (const std::string& flag : splitWords(kLinkFlags)) link_flags.push_back(flag);
  return true;
}

// Looks at compile_flags, so it has an answer only after find has filled them.
bool Kit::sanitized() const {
  return std::any_of(compile_flags.begin(), compile_flags.end(),
                     [](const std::string& flag) { return flag.starts_with("-fsanitize="); });
}

// The first offending file ends the reading, and files then holds just those read before it;
// callers must look at refused first.
SubmissionFiles readSubmission(const std::string& path, const std::string& name,
                               const BuildLimits& limits) {
  SubmissionFiles read;
  read.name = name;
  // Opened once and used for every later lookup, so all files come from this one folder even if
  // its path is changed meanwhile. O_NOFOLLOW concerns the last part of the path alone.
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    read.refused = errno == ELOOP || errno == ENOTDIR
                       ? "its folder is a link: links are not followed"
                       : std::string("its folder cannot be read: ") + std::strerror(errno);
    return read;
  }
  // From here the listing owns dir: closedir closes it as well, which is why only the failure
  // branch closes it by hand.
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    ::close(dir);
    read.refused = "its folder cannot be read";
    return read;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string file = entry->d_name;
    // Other names are passed over without refusal, so a link called notes.txt does not stop a
    // build.
    if (!isSource(file) && !isHeader(file)) continue;
    struct stat info {};
    if (::fstatat(dir, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      read.refused = escapeControls(file) + " is a link: links are not followed";
      break;
    }
    if (!S_ISREG(info.st_mode)) {
      read.refused = escapeControls(file) + " is not a regular file";
      break;
    }
    // Checked before reading, to name the size in the message; the test after readAt catches a
    // file that grew in between.
    if (static_cast<uint64_t>(info.st_size) > limits.source_bytes) {
      read.refused = escapeControls(file) + " holds " +
                     sizeText(static_cast<uint64_t>(info.st_size)) + ", more than the " +
                     sizeText(limits.source_bytes) + " a file may hold";
      break;
    }
    SubmissionFiles::File got{file, ""};
    if (!readAt(dir, file, limits.source_bytes, got.text) ||
        got.text.size() > limits.source_bytes) {
      read.refused = escapeControls(file) + " cannot be read";
      break;
    }
    read.files.push_back(std::move(got));
  }
  ::closedir(listing);
  // readdir gives no set order. Sorting makes the compile order, and with it the order of errors,
  // the same on each run.
  std::sort(read.files.begin(), read.files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  if (!read.refused.empty()) return read;
  const auto has = [&read](auto&& test) {
    return std::any_of(read.files.begin(), read.files.end(),
                       [&test](const SubmissionFiles::File& f) { return test(f.name); });
  };
  if (!has([](const std::string& f) { return isSource(f); })) {
    read.refused = "no .cpp file";
  } else if (!has([](const std::string& f) { return f == "OrderMGMT.h"; })) {
    read.refused = "no OrderMGMT.h";
  }
  return read;
}

// Each line reads "name type value size", as in "helper T 0 1a". C++ names are judged by their
// demangled text, the others by type and by c_names, which must be sorted. Names come back in the
// order first met.
std::vector<std::string> refusedSymbols(std::string_view nm_output,
                                        const std::vector<std::string>& c_names) {
  std::vector<std::string> refused;
  const auto refuse = [&refused](std::string name) {
    if (std::find(refused.begin(), refused.end(), name) == refused.end())
      refused.push_back(std::move(name));
  };
  while (!nm_output.empty()) {
    const size_t end = nm_output.find('\n');
    const std::string_view line = nm_output.substr(0, end);
    nm_output = end == std::string_view::npos ? "" : nm_output.substr(end + 1);
    const size_t space = line.find(' ');
    // The letter after the first space is the type. A line with no such letter, or with more than
    // one character there, is not a symbol.
    if (space == std::string_view::npos || space + 2 > line.size()) continue;
    if (space + 2 < line.size() && line[space + 2] != ' ') continue;  // "file.o:" lines
    const std::string name(line.substr(0, space));
    const char type = line[space + 1];
    // In nm's letters capitals are global; of the small ones, "u" (unique global) and "i"
    // (indirect function) are global too. Local symbols cannot replace anything in the link and
    // are passed over.
    const bool global = (type >= 'A' && type <= 'Z') || type == 'u' || type == 'i';
    if (!global || type == 'U') continue;
    // Templates and inline functions of the standard library are emitted weak into any object that
    // uses them, so std::vector<int>'s members pass. A strong definition of a std:: name is the
    // submission's own doing and is refused.
    const bool weak = type == 'W' || type == 'V';
    if (name.starts_with("_Z")) {
      const std::string text = demangled(name);
      const bool library =
          text.starts_with("std::") || text.starts_with("__gnu_cxx::") ||
          text.starts_with("__cxxabiv1::") || text.starts_with("vtable for std::") ||
          text.starts_with("typeinfo for std::") || text.starts_with("typeinfo name for std::") ||
          text.starts_with("VTT for std::");
      // "ordtest::" counts anywhere in the text, a template argument included. Replacing operator
      // new or delete is refused even when weak.
      if (text.find("ordtest::") != std::string::npos || text.starts_with("operator new") ||
          text.starts_with("operator delete") || (library && !weak)) {
        refuse(text);
      }
      continue;
    }
    // A name of C linkage: the compiler's own, a function (which would
    // stand in for the system's), or data the system's libraries define.
    if (name.starts_with("DW.ref.") || name.starts_with("__odr_asan")) continue;
    // Data gets more room than functions: a global "int counter" has the plain name counter and
    // passes, while "environ", which libc exports, is refused. An extern "C" function is refused
    // whatever its name.
    const bool function = type == 'T' || type == 'W' || type == 'i';
    if (name == "main" || function || name[0] == '_' ||
        std::binary_search(c_names.begin(), c_names.end(), name)) {
      refuse(name);
    }
  }
  return refused;
}

// Lines are taken in log order until most are kept. The prefix decides: its own file or the kit's
// is shown without the folder, another absolute path followed by a colon is dropped, and the rest
// is shown as it stands.
std::vector<std::string> ownErrors(std::string_view log, std::string_view folder, size_t most,
                                   std::string_view kit) {
  std::vector<std::string> kept;
  const std::string own = std::string(folder) + "/";
  const std::string kits = kit.empty() ? std::string() : std::string(kit) + "/";
  while (!log.empty() && kept.size() < most) {
    const size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    log = end == std::string_view::npos ? "" : log.substr(end + 1);
    const bool error = line.find("error:") != std::string_view::npos ||
                       line.find("out of memory") != std::string_view::npos ||
                       line.find("memory exhausted") != std::string_view::npos ||
                       line.find("undefined reference") != std::string_view::npos ||
                       line.find("multiple definition") != std::string_view::npos;
    if (!error) continue;
    std::string shown;
    if (line.starts_with(own)) {
      shown = line.substr(own.size());  // a line of its own files
    } else if (!kits.empty() && line.starts_with(kits)) {
      shown = line.substr(kits.size());  // a line of the kit's: ordtest's own text
    } else if (line.find(':') != std::string_view::npos && line[0] == '/' &&
               !line.starts_with("/usr/bin/ld")) {
      continue;  // a line of another file: it would quote that file
    } else {
      shown = line;  // the compiler's or the linker's own words
    }
    for (const std::string_view inside :
         {"/submission/src/", "/submission/obj/", "/submission/own/"}) {
      // Every occurrence is removed, since a linker line can name several objects; each erase
      // shortens the text, so the loop ends.
      for (size_t at = shown.find(inside); at != std::string::npos; at = shown.find(inside)) {
        shown.erase(at, inside.size());
      }
    }
    // How much it held when memory ran out varies from run to run.
    const size_t allocating = shown.find("out of memory allocating");
    // "out of memory" is 13 characters long, so the text is kept up to there and the amount after
    // it goes.
    if (allocating != std::string::npos) shown.erase(allocating + 13);
    // Cut before escaping, so an escaped line can come out longer than 303 characters.
    if (shown.size() > 300) shown.replace(300, std::string::npos, "...");
    kept.push_back(escapeControls(shown));
  }
  return kept;
}

// work must be empty: mkdir and writeFile fail on what is already there. Every way out sets
// seconds, and on failure server stays empty.
Build buildSubmission(const SubmissionFiles& files, const Kit& kit, const BuildLimits& limits,
                      const std::string& work) {
  Build build;
  const double start = monotonicSeconds();
  const auto fail = [&](std::string detail, std::vector<std::string> errors = {}) {
    build.detail = std::move(detail);
    build.errors = std::move(errors);
    build.seconds = monotonicSeconds() - start;
    return build;
  };
  if (!files.refused.empty()) return fail(files.refused);
  for (const SubmissionFiles::File& f : files.files) {
    if (namedLikeSystemHeader(kit, f.name)) {
      return fail(escapeControls(f.name) + " is named like a system header: rename it");
    }
  }
  // Its files, read-only to the build; the folders the build writes, open
  // to the sandbox's id.
  const std::string src = work + "/src";
  if (::mkdir(src.c_str(), 0755) != 0) return fail("cannot make " + src);
  for (const char* folder : {"/obj", "/own"}) {
    const std::string path = work + folder;
    // The umask may narrow mkdir's mode, so chmod sets the final one. src gets no such opening,
    // which leaves it unwritable to another id.
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0777) != 0) {
      return fail("cannot make " + path);
    }
  }
  std::vector<std::string> sources;
  std::vector<std::string> objects;
  for (const SubmissionFiles::File& f : files.files) {
    if (!writeFile(src + "/" + f.name, f.text))
      return fail("cannot copy " + escapeControls(f.name));
    if (isSource(f.name)) {
      sources.push_back(std::string(kSources) + "/" + f.name);
      // "book.cpp" becomes /submission/obj/book.o, the name the compiler picks by itself for -c
      // without -o when started in kObjects. nm and the link rely on the two agreeing.
      objects.push_back(std::string(kObjects) + "/" + f.name.substr(0, f.name.size() - 4) + ".o");
    }
  }
  // Turns a failed step into the build's result: the step's cause plus the first error that may be
  // shown, with up to five in errors. A limit that was hit keeps its own wording in front.
  const auto compileError = [&](const Step& step) {
    std::vector<std::string> errors =
        ownErrors(step.run.messages + "\n" + step.run.out, kSources, 5, kit.folder + "/include");
    // Where the kit lies is the grader's: its files are named from there.
    for (std::string& e : errors) {
      // ownErrors strips the kit's include folder only at the start of a line; this removes the
      // kit's path wherever else it occurs.
      for (size_t at = e.find(kit.folder + "/"); at != std::string::npos;
           at = e.find(kit.folder + "/")) {
        e.erase(at, kit.folder.size() + 1);
      }
    }
    std::string detail = step.failure;
    if (!errors.empty()) {
      detail += ": " + errors.front();
    } else if (step.failure == "it does not compile") {
      detail += " (what the compiler says lies in other files than its own)";
    }
    return fail(detail, errors);
  };
  // Its own files, in a translation unit each.
  std::vector<std::string> arguments = kit.compile_flags;
  arguments.insert(arguments.end(), {"-c", "-iquote", kSources});
  arguments.insert(arguments.end(), sources.begin(), sources.end());
  Step step = runStep(kit, limits, work, kit.compiler, arguments, kObjects);
  if (!step.failure.empty()) return compileError(step);
  // The adapter: ordtest's headers first, the submission's header after.
  arguments = kit.compile_flags;
  // The adapter's object goes to kOwn, apart from the submission's. The symbol check lists only
  // objects, so the adapter's ordtest:: names are not held against the submission.
  arguments.insert(arguments.end(), {"-c", "-I", kit.folder + "/include", "-iquote", kSources,
                                     "-DORDTEST_COMPONENT_NAME=\"submission\"",
                                     kit.folder + "/include/ordtest/core/adapter.cpp", "-o",
                                     std::string(kOwn) + "/adapter.o"});
  step = runStep(kit, limits, work, kit.compiler, arguments, kOwn);
  if (!step.failure.empty()) return compileError(step);
  // What its objects define.
  arguments = {"-P", "--defined-only"};
  arguments.insert(arguments.end(), objects.begin(), objects.end());
  step = runStep(kit, limits, work, "/usr/bin/nm", arguments, kObjects);
  if (!step.failure.empty()) return fail("its objects cannot be read: " + step.failure);
  // Output that fills the cap may have been cut, and a name past the cut would go unchecked, so
  // the build stops instead.
  if (step.run.out.size() >= limits.log_bytes) {
    return fail("its objects define more names than are read (" + sizeText(limits.log_bytes) +
                " of them)");
  }
  const std::vector<std::string> refused = refusedSymbols(step.run.out, systemCNames());
  if (!refused.empty()) {
    std::string names;
    // Five names at most are shown, however many were refused.
    for (size_t i = 0; i < refused.size() && i < 5; ++i) {
      names += (i > 0 ? ", " : "") + escapeControls(refused[i]);
    }
    return fail(
        "it defines what is not its own (only its class and its own names may be "
        "defined): " +
            names,
        {names});
  }
  // The server: its loop and the adapter first, then the submission.
  arguments = kit.link_flags;
  arguments.insert(arguments.end(),
                   {"-o", std::string(kOwn) + "/serve", kit.folder + "/serve_main.o",
                    std::string(kOwn) + "/adapter.o"});
  arguments.insert(arguments.end(), objects.begin(), objects.end());
  // The archive goes last: a linker takes from an archive only the members that resolve names
  // still undefined at that point, so the objects needing them must come before it.
  arguments.push_back(kit.folder + "/libordtest_core.a");
  step = runStep(kit, limits, work, kit.compiler, arguments, kOwn);
  if (!step.failure.empty()) return compileError(step);
  build.ok = true;
  // The outside path of what the link wrote as /submission/own/serve.
  build.server = work + "/own/serve";
  build.seconds = monotonicSeconds() - start;
  return build;
}

}  // namespace grade
}  // namespace ordtest
