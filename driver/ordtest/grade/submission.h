// A submission of a class, read and built: its files taken from its folder
// (regular files at the top level, never a link), then compiled and linked
// in a sandbox of the kind a server runs in, with the adapter and the
// server's loop, prebuilt (the kit), into a component server of its own.
//
// What the compiler sees: the submission's files (copied in), the kit, the
// compiler and the system's headers and libraries; nothing of the cases,
// the other submissions or the grader's files. Each compile and the link
// have a CPU and a real-time limit, a memory limit and a cap on the size of
// every file they write and on the log that is kept. The submission's
// folder comes in with -iquote, never -I, and a file of it named like a
// system header is refused; the objects it made may define nothing outside
// its own (see refusedSymbols), and the server's own objects come first in
// the link.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/process/subprocess.h"

namespace ordtest {
namespace grade {

// Where the prebuilt pieces lie and how a submission is compiled.
struct Kit {
  std::string folder;    // adapter, serve_main.o, libordtest_core.a, include/
  std::string compiler;  // the C++ compiler's path
  std::vector<std::string> compile_flags;
  std::vector<std::string> link_flags;

  // The kit beside the program at program_path (its build tree), or where
  // it is installed; false with why.
  bool find(const std::string& program_path, std::string& why);
  // Whether submissions are built with a sanitizer (as the kit was), which
  // reserves more address space than a memory limit allows.
  bool sanitized() const;
};

// The limits of each step of a build.
struct BuildLimits {
  Limits step{20, 40, 1024};
  uint64_t file_bytes = uint64_t{64} << 20;   // each file a step writes
  size_t log_bytes = size_t{64} << 10;        // of each step's output
  uint64_t source_bytes = uint64_t{4} << 20;  // each file of the submission
};

// A submission's files as read from its folder.
struct SubmissionFiles {
  std::string name;  // the folder's name
  struct File {
    std::string name;
    std::string text;
  };
  std::vector<File> files;  // the .h, .hpp and .cpp files, by name
  std::string refused;      // why it cannot be built, "" when it can
};

// Reads the folder at path (named name); refused says why it is not built.
SubmissionFiles readSubmission(const std::string& path, const std::string& name,
                               const BuildLimits& limits);

// How a build went.
struct Build {
  bool ok = false;
  std::string server;               // the component server made, when ok
  std::string detail;               // a compile error: the first errors, one line
  std::vector<std::string> errors;  // the errors located in its own files (escaped)
  double seconds = 0;               // the build's real time
};

// Builds files in work (a folder of the tool's own, made empty): the server
// is work/serve when it builds.
Build buildSubmission(const SubmissionFiles& files, const Kit& kit, const BuildLimits& limits,
                      const std::string& work);

// The names that an object's symbol table (nm -P --defined-only) defines
// outside the submission's own: what would replace a name of the server,
// of the C or C++ library, or of the system (c_names: what the system's
// libraries export without C++ names). Demangled, once each.
std::vector<std::string> refusedSymbols(std::string_view nm_output,
                                        const std::vector<std::string>& c_names);

// Keeps of a compiler's log the errors located in the submission's own
// files (under folder) or in the kit's (under kit: the adapter's, shown
// from there), and the compiler's and the linker's own words, escaped, at
// most most of them; never a line located in any other file.
std::vector<std::string> ownErrors(std::string_view log, std::string_view folder, size_t most,
                                   std::string_view kit = {});

}  // namespace grade
}  // namespace ordtest
