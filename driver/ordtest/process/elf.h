// What the sandbox reads of a program to know what it needs: the dynamic
// loader and the libraries an ELF file names, where the loader's cache puts
// a library, a script's interpreter. Nothing here runs the program.
#pragma once

#include <string>
#include <vector>

namespace ordtest {

// path with its links resolved; "" (errno set) when it is not there.
std::string realPath(const std::string& path);
// The folder of path ("/" for a path in the root).
std::string folderOf(const std::string& path);

// The first line of a script ("#!/usr/bin/env python3"): its interpreter
// and what follows it, word by word; empty for anything else.
std::vector<std::string> interpreterOf(const std::string& path);

// The interpreter (the dynamic loader), and the dynamic section's needed
// libraries and search paths ($ORIGIN made the file's folder) of a 64-bit
// ELF file; empty for anything else, or a file that does not hold.
struct DynamicInfo {
  std::string interpreter;
  std::vector<std::string> needed;
  std::vector<std::string> rpath;
  std::vector<std::string> runpath;
};
DynamicInfo dynamicInfoOf(const std::string& path);

// A list of paths split at ':' (LD_LIBRARY_PATH, a run path), $ORIGIN and
// ${ORIGIN} made origin.
std::vector<std::string> splitPaths(const std::string& text, const std::string& origin);

// Where the loader's cache (/etc/ld.so.cache, its format of glibc 2.32 on)
// puts the library name for this machine's kind; "" when it has none.
std::string cachedLibrary(const std::string& name);

// Whether path names valgrind (its name is "valgrind").
bool isValgrind(const std::string& path);

}  // namespace ordtest
