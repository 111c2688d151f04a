#include "ordtest/process/sandbox.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ordtest/process/elf.h"
#include "ordtest/process/filter.h"

namespace ordtest {

const char* const kNewUidMap = "/usr/bin/newuidmap";
const char* const kNewGidMap = "/usr/bin/newgidmap";

namespace {

// The system's top folders: copied where they are links (a merged /usr),
// so that a path through them leads where it leads outside. Nothing in them
// is there but what a program loads (its closure, see addElf).
const char* const kSystemFolders[] = {"/lib", "/lib64", "/lib32", "/libx32", "/bin", "/sbin"};
// What the dynamic loader and the C library read in /etc and beside.
const char* const kRuntimeFiles[] = {"/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
                                     "/etc/localtime", "/usr/lib/locale/C.utf8"};
// Where the loader looks last, after its cache.
const char* const kDefaultLibraryFolders[] = {
#if defined(__x86_64__)
    "/lib/x86_64-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
    "/lib/aarch64-linux-gnu",
    "/usr/lib/aarch64-linux-gnu",
#endif
    "/lib64",
    "/usr/lib64",
    "/lib",
    "/usr/lib"};
// What a script's interpreter may load that no closure tells (its own
// modules): a script sees these whole.
const char* const kScriptFolders[] = {"/usr/lib"};
const char* const kDevices[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"};

// The limits of the server's processes.
constexpr rlim_t kProcesses = 32;  // tasks of the sandbox's id: processes and threads
constexpr rlim_t kDescriptors = 256;

// Writes n in decimal at out (room for 12), returns the end. Signal-safe.
char* decimal(char* out, unsigned n) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return out;
}

int setAttributes(const char* target, uint64_t set, bool recursive) {
  mount_attr attr{};
  attr.attr_set = set;
  if (::syscall(SYS_mount_setattr, AT_FDCWD, target, recursive ? AT_RECURSIVE : 0, &attr,
                sizeof attr) == 0) {
    return 0;
  }
  return errno;
}

}  // namespace

void SandboxPlan::add(Kind kind, std::string source, const std::string& path, bool is_dir) {
  steps_.push_back({kind, std::move(source), staging_ + path, is_dir});
  made_.push_back(path);
}

// Makes the folders above path in the new root, once each.
void SandboxPlan::addParents(const std::string& path) {
  std::vector<std::string> parents;
  for (std::string up = folderOf(path); up != "/"; up = folderOf(up)) parents.push_back(up);
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    if (std::find(made_.begin(), made_.end(), *it) == made_.end()) add(Kind::kDir, "", *it, true);
  }
}

// Whether path lies in a folder bound whole already (and so is there).
bool SandboxPlan::inBoundFolder(const std::string& path) const {
  for (const std::string& folder : bound_folders_) {
    if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
        path[folder.size()] == '/') {
      return true;
    }
  }
  return false;
}

void SandboxPlan::addReadOnly(const std::string& path) {
  if (path.empty() || std::find(made_.begin(), made_.end(), path) != made_.end() ||
      inBoundFolder(path)) {
    return;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  addParents(path);
  if (S_ISLNK(info.st_mode)) {
    char text[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    if (n > 0) add(Kind::kSymlink, std::string(text, static_cast<size_t>(n)), path);
    return;
  }
  add(Kind::kReadOnly, path, path, S_ISDIR(info.st_mode));
  if (S_ISDIR(info.st_mode)) bound_folders_.push_back(path);
}

// Path as a lookup outside sees it: each link on the way copied, then what
// it leads to bound read-only, at its real place.
void SandboxPlan::addPath(const std::string& path, int depth) {
  if (depth > 32 || path.empty() || path[0] != '/') return;
  std::string at;
  for (size_t from = 1; from <= path.size();) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(from, end - from);
    from = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = folderOf(at) == "/" ? "" : folderOf(at);
      continue;
    }
    at += '/';
    at += part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return;
    if (!S_ISLNK(info.st_mode)) continue;
    char text[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), text, sizeof text);
    if (n <= 0) return;
    const std::string link(text, static_cast<size_t>(n));
    if (std::find(made_.begin(), made_.end(), at) == made_.end() && !inBoundFolder(at)) {
      addParents(at);
      add(Kind::kSymlink, link, at);
    }
    const std::string up = folderOf(at);
    std::string target = link[0] == '/' ? link : (up == "/" ? "" : up) + "/" + link;
    if (end < path.size()) target += path.substr(end);
    addPath(target, depth + 1);
    return;
  }
  addReadOnly(at);
}

// Where the loader finds the library name: in folders first (rpath,
// LD_LIBRARY_PATH, runpath), then as its cache says, then in its default
// folders; "" when nowhere.
std::string SandboxPlan::findLibrary(const std::string& name,
                                     const std::vector<std::string>& folders) {
  struct stat info {};
  const auto found = [&](const std::string& folder, std::string& path) {
    path = folder;
    path += '/';
    path += name;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  std::string path;
  for (const std::string& folder : folders) {
    if (found(folder, path)) return path;
  }
  path = cachedLibrary(name);
  if (!path.empty() && ::stat(path.c_str(), &info) == 0) return path;
  for (const char* folder : kDefaultLibraryFolders) {
    if (found(folder, path)) return path;
  }
  return "";
}

// The program or library at path and its closure: its interpreter (the
// dynamic loader) and every library it needs, found as the loader finds
// them, each where the loader looks for it.
void SandboxPlan::addElf(const std::string& path, int depth) {
  const std::string real = realPath(path);
  if (depth > 16 || real.empty()) return;
  addPath(path);
  if (std::find(elves_.begin(), elves_.end(), real) != elves_.end()) return;
  elves_.push_back(real);
  const DynamicInfo info = dynamicInfoOf(real);
  if (!info.interpreter.empty()) addElf(info.interpreter, depth + 1);
  std::vector<std::string> folders = info.runpath.empty() ? info.rpath : std::vector<std::string>{};
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  if (library_path != nullptr) {
    for (const std::string& f : splitPaths(library_path, folderOf(real))) folders.push_back(f);
  }
  folders.insert(folders.end(), info.runpath.begin(), info.runpath.end());
  for (const std::string& name : info.needed) {
    const std::string found =
        name.find('/') != std::string::npos ? name : findLibrary(name, folders);
    if (!found.empty()) addElf(found, depth + 1);
  }
}

bool SandboxPlan::prepare(const std::string& program, const SandboxOptions& options,
                          std::string& why, const std::vector<std::string>& also) {
  steps_.clear();
  made_.clear();
  elves_.clear();
  bound_folders_.clear();
  options_ = options;
  // Where the tool's command line and environment lie does not change.
  static const std::array<uint64_t, 4> tool_text = [] {
    std::array<uint64_t, 4> text{};
    findToolsText(text);
    return text;
  }();
  tool_text_ = tool_text;
  struct stat info {};
  staging_ = ::stat("/tmp", &info) == 0 && S_ISDIR(info.st_mode) ? "/tmp" : "/mnt";
  std::vector<std::string> paths = {program};
  paths.insert(paths.end(), also.begin(), also.end());
  std::vector<std::string> programs;
  for (const std::string& path : paths) {
    programs.push_back(realPath(path));
    if (programs.back().empty()) {
      why = path + ": " + std::strerror(errno);
      return false;
    }
  }
  planIds();
  // A script's folders first: nothing is made inside them.
  for (const std::string& real : programs) {
    if (!interpreterOf(real).empty() && !isValgrind(real)) {
      for (const char* folder : kScriptFolders) addPath(folder);
    }
  }
  // What is seen beyond the programs: before the system's files, but what
  // lies under /tmp after its private /tmp, not hidden by it.
  const auto underTmp = [](const std::string& path) { return path.rfind("/tmp/", 0) == 0; };
  for (const std::string& path : options_.files.visible) {
    if (!underTmp(path)) addPath(path);
  }
  addSystem();
  for (const std::string& path : options_.files.visible) {
    if (underTmp(path)) addPath(path);
  }
  if (!options_.files.writable.empty()) {
    addParents(options_.files.writable_at);
    add(Kind::kWritable, options_.files.writable, options_.files.writable_at, true);
  }
  // The programs and their libraries last: one that lies under /tmp is
  // bound onto the private /tmp, not hidden by it.
  addPrograms(programs);
  add(Kind::kSeal, "", "/", true);
  sources_.assign(steps_.size(), -1);
  return loadFilter(why);
}

// The system's folders and files read-only, the devices, and a /tmp, a
// /dev/shm and a /proc of the sandbox's own.
void SandboxPlan::addSystem() {
  for (const char* folder : kSystemFolders) {
    struct stat info {};
    if (::lstat(folder, &info) == 0 && S_ISLNK(info.st_mode)) addReadOnly(folder);  // the link
  }
  add(Kind::kDir, "", "/etc", true);
  for (const char* file : kRuntimeFiles) addPath(file);
  add(Kind::kDir, "", "/dev", true);
  struct stat info {};
  for (const char* device : kDevices) {
    if (::stat(device, &info) == 0 && S_ISCHR(info.st_mode)) add(Kind::kDevice, device, device);
  }
  add(Kind::kSymlink, "/proc/self/fd", "/dev/fd");
  add(Kind::kSymlink, "/proc/self/fd/0", "/dev/stdin");
  add(Kind::kSymlink, "/proc/self/fd/1", "/dev/stdout");
  add(Kind::kSymlink, "/proc/self/fd/2", "/dev/stderr");
  const std::string size =
      "size=" + std::to_string(options_.tmp_bytes) + ",nr_inodes=4096,mode=1777";
  add(Kind::kDir, "", "/dev/shm", true);
  add(Kind::kTmpfs, size, "/dev/shm", true);
  add(Kind::kDir, "", "/tmp", true);
  add(Kind::kTmpfs, size, "/tmp", true);
  add(Kind::kDir, "", "/proc", true);
  add(Kind::kProc, "", "/proc", true);
}

// Each program (real paths) and its closure, a script's interpreter's,
// valgrind's own folder of tools, and what
// LD_PRELOAD names.
void SandboxPlan::addPrograms(const std::vector<std::string>& programs) {
  for (const std::string& real : programs) {
    addElf(real, 0);
    if (isValgrind(real)) {
      // Its tools and their preloaded libraries; and where valgrind is a
      // wrapper script (Debian's), the program it runs.
      const std::string prefix = folderOf(folderOf(real));
      for (const char* folder : {"/libexec/valgrind", "/lib/valgrind"}) {
        addPath((prefix == "/" ? "" : prefix) + folder);
      }
      if (::access((real + ".bin").c_str(), X_OK) == 0) addElf(real + ".bin", 0);
    }
    const std::vector<std::string> interpreter = interpreterOf(real);
    if (interpreter.empty()) continue;
    addElf(interpreter[0], 0);
    // "#!/usr/bin/env python3": what env runs, found on the server's PATH.
    if (interpreter.size() > 1 && interpreter[0].size() >= 4 &&
        interpreter[0].compare(interpreter[0].size() - 4, 4, "/env") == 0) {
      for (const std::string& folder : splitPaths(kServerPath, "/")) {
        const std::string candidate = folder + "/" + interpreter[1];
        if (::access(candidate.c_str(), X_OK) == 0) {
          addElf(candidate, 0);
          break;
        }
      }
    }
  }
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr) return;
  for (const std::string& library : splitPaths(preload, "/")) {
    if (library.find('/') != std::string::npos) addElf(library, 0);
  }
}

namespace {

// The first of name's (or uid's) subordinate ids in file (/etc/subuid,
// /etc/subgid: "name:first:count" a line).
bool firstSubordinate(const char* file, const std::string& name, unsigned uid, unsigned& first) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    const size_t second = colon == std::string::npos ? colon : line.find(':', colon + 1);
    if (second == std::string::npos) continue;
    const std::string who = line.substr(0, colon);
    if (who != name && who != std::to_string(uid)) continue;
    char* end = nullptr;
    const unsigned long start = std::strtoul(line.c_str() + colon + 1, &end, 10);
    const unsigned long count = std::strtoul(line.c_str() + second + 1, nullptr, 10);
    if (end != line.c_str() + second || count == 0 || start == 0 || start > 0xfffffffeUL) continue;
    first = static_cast<unsigned>(start);
    return true;
  }
  return false;
}

}  // namespace

void SandboxPlan::planIds() {
  tool_uid_ = ::geteuid();
  tool_gid_ = ::getegid();
  subordinate_ = false;
  identity_note_.clear();
  if (tool_uid_ == 0) {
    outside_uid_ = outside_gid_ = kInsideId;
    maps_groups_ = true;
    return;
  }
  outside_uid_ = tool_uid_;
  outside_gid_ = tool_gid_;
  maps_groups_ = false;
  std::string name = std::to_string(tool_uid_);
  char buffer[4096];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(tool_uid_, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  unsigned sub_uid = 0;
  unsigned sub_gid = 0;
  const bool helpers = ::access(kNewUidMap, X_OK) == 0 && ::access(kNewGidMap, X_OK) == 0;
  if (helpers && firstSubordinate("/etc/subuid", name, tool_uid_, sub_uid) &&
      firstSubordinate("/etc/subgid", name, tool_uid_, sub_gid)) {
    subordinate_ = true;
    maps_groups_ = true;
    outside_uid_ = sub_uid;
    outside_gid_ = sub_gid;
    return;
  }
  identity_note_ = std::string("the component server runs as ") + name +
                   " outside its sandbox, and can read what " + name + " can of what it sees: " +
                   (helpers ? "no subordinate ids for " + name + " in /etc/subuid and /etc/subgid"
                            : std::string("newuidmap and newgidmap are not installed")) +
                   " (as root: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 " +
                   name + (helpers ? "" : "; apt-get install uidmap") + ")";
}

// The system-call filter, each of its two forms made once for the tool's
// life.
bool SandboxPlan::loadFilter(std::string& why) {
  filter_.clear();
#ifdef ORDTEST_HAVE_SECCOMP
  struct Made {
    std::once_flag once;
    std::vector<unsigned char> filter;
    std::string error;
  };
  static Made made[2];
  Made& form = made[options_.refuse_processes ? 1 : 0];
  std::call_once(form.once, [&form, this] {
    form.filter = systemCallFilter(options_.refuse_processes, form.error);
  });
  if (form.filter.empty()) {
    why = form.error;
    return false;
  }
  filter_ = form.filter;
#else
  (void)why;
#endif
  return true;
}

std::vector<std::string> SandboxPlan::visiblePaths() const {
  std::vector<std::string> paths;
  for (const Step& step : steps_) {
    if (binds(step.kind)) {
      paths.push_back(step.target.substr(staging_.size()));
    }
  }
  return paths;
}

const char* sandboxStepName(SandboxStep step) {
  switch (step) {
    case SandboxStep::kNone:
      return "setting up";
    case SandboxStep::kClone:
      return "making its namespaces";
    case SandboxStep::kFirst:
      return "starting its first process";
    case SandboxStep::kIdMaps:
      return "mapping its ids";
    case SandboxStep::kPrivate:
      return "making its mounts private";
    case SandboxStep::kOpenSource:
      return "opening";
    case SandboxStep::kStaging:
      return "mounting its staging tmpfs";
    case SandboxStep::kMakeDir:
    case SandboxStep::kSymlink:
      return "making";
    case SandboxStep::kBind:
      return "binding";
    case SandboxStep::kTmpfs:
      return "mounting a tmpfs on";
    case SandboxStep::kProc:
      return "mounting /proc";
    case SandboxStep::kSeal:
      return "making its root read-only";
    case SandboxStep::kPivotRoot:
      return "entering its root";
    case SandboxStep::kForkServer:
      return "forking the server";
    case SandboxStep::kFindServer:
      return "finding the server's process";
    case SandboxStep::kSetGroups:
      return "dropping the groups";
    case SandboxStep::kSetGid:
      return "setting the group id";
    case SandboxStep::kSetUid:
      return "setting the user id";
    case SandboxStep::kNoNewPrivs:
      return "setting no_new_privs";
    case SandboxStep::kLimits:
      return "setting the limits";
    case SandboxStep::kFilter:
      return "loading the system-call filter";
    case SandboxStep::kExec:
      return "starting the program";
  }
  return "setting up";
}

std::string SandboxPlan::describe(SandboxStep step, uint32_t index) const {
  std::string text = sandboxStepName(step);
  const bool has_path = step == SandboxStep::kOpenSource || step == SandboxStep::kMakeDir ||
                        step == SandboxStep::kSymlink || step == SandboxStep::kBind ||
                        step == SandboxStep::kTmpfs;
  if (has_path && index < steps_.size()) {
    const Step& s = steps_[index];
    const bool source = binds(s.kind);
    text += ' ';
    text += source ? s.source : s.target.substr(staging_.size());
  }
  return text;
}

// The step of the root that steps_[i] is.
SandboxStep SandboxPlan::stepOf(size_t i) const {
  switch (steps_[i].kind) {
    case Kind::kDir:
      return SandboxStep::kMakeDir;
    case Kind::kSymlink:
      return SandboxStep::kSymlink;
    case Kind::kReadOnly:
    case Kind::kDevice:
    case Kind::kWritable:
      return SandboxStep::kBind;
    case Kind::kTmpfs:
      return SandboxStep::kTmpfs;
    case Kind::kProc:
      return SandboxStep::kProc;
    case Kind::kSeal:
      return SandboxStep::kSeal;
  }
  return SandboxStep::kNone;
}

// Step i of the root, in the staging tmpfs; false with errno set.
bool SandboxPlan::makeStep(size_t i) const {
  const Step& s = steps_[i];
  const char* target = s.target.c_str();
  switch (s.kind) {
    case Kind::kDir:
      return ::mkdir(target, 0755) == 0 || errno == EEXIST;
    case Kind::kSymlink:
      return ::symlink(s.source.c_str(), target) == 0;
    case Kind::kReadOnly:
    case Kind::kDevice:
    case Kind::kWritable: {
      if (s.is_dir) {
        if (::mkdir(target, 0755) != 0 && errno != EEXIST) return false;
      } else {
        const int fd = ::open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
      }
      char link[32] = "/proc/self/fd/";
      decimal(link + 14, static_cast<unsigned>(sources_[i]));
      if (::mount(link, target, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
      ::close(sources_[i]);
      const uint64_t attributes = s.kind == Kind::kDevice ? MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC
                                  : s.kind == Kind::kWritable
                                      ? MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV
                                      : MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
      errno = setAttributes(target, attributes, true);
      return errno == 0;
    }
    case Kind::kTmpfs:
      return ::mount("ordtest", target, "tmpfs", MS_NOSUID | MS_NODEV, s.source.c_str()) == 0;
    case Kind::kProc:
      return ::mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    case Kind::kSeal:
      errno = setAttributes(staging_.c_str(), MOUNT_ATTR_RDONLY, false);
      return errno == 0;
  }
  errno = EINVAL;
  return false;
}

int SandboxPlan::enter(Failed* failed) const {
  const auto fail = [failed](SandboxStep step, size_t index = ~size_t{0}) {
    failed->step = step;
    failed->index = static_cast<uint32_t>(index);
    return errno != 0 ? errno : EINVAL;
  };
  hideToolsText();
  ::prctl(PR_SET_NAME, "ordtest-init", 0, 0, 0);
  ::umask(022);  // the tool's own umask must not close the root's folders to the server
  if (refused(SandboxStep::kPrivate) ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(SandboxStep::kPrivate);
  }
  // The sources are opened before the staging tmpfs hides any of them.
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    if (!binds(s.kind)) continue;
    sources_[i] = ::open(s.source.c_str(), O_PATH | O_CLOEXEC);
    if (sources_[i] < 0) return fail(SandboxStep::kOpenSource, i);
  }
  if (refused(SandboxStep::kStaging) || ::mount("ordtest", staging_.c_str(), "tmpfs",
                                                MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
    return fail(SandboxStep::kStaging);
  }
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (refused(stepOf(i)) || !makeStep(i)) return fail(stepOf(i), i);
  }
  if (refused(SandboxStep::kPivotRoot) || ::chdir(staging_.c_str()) != 0 ||
      ::syscall(SYS_pivot_root, ".", ".") != 0 || ::umount2(".", MNT_DETACH) != 0 ||
      ::chdir("/") != 0) {
    return fail(SandboxStep::kPivotRoot);
  }
  return 0;
}

int SandboxPlan::confine(Failed* failed) const {
  const auto fail = [failed](SandboxStep step) {
    failed->step = step;
    failed->index = ~0U;
    return errno != 0 ? errno : EINVAL;
  };
  // The system calls themselves: the C library's would signal every thread
  // it believes the process has, and this one was cloned from a tool with
  // threads.
  if (maps_groups_ && ::syscall(SYS_setgroups, 0, nullptr) != 0) {
    return fail(SandboxStep::kSetGroups);
  }
  if (::syscall(SYS_setresgid, kInsideId, kInsideId, kInsideId) != 0) {
    return fail(SandboxStep::kSetGid);
  }
  if (::syscall(SYS_setresuid, kInsideId, kInsideId, kInsideId) != 0) {
    return fail(SandboxStep::kSetUid);
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(SandboxStep::kNoNewPrivs);
  const rlimit processes{kProcesses, kProcesses};
  const rlimit descriptors{kDescriptors, kDescriptors};
  const rlimit no_core{0, 0};
  const rlim_t file_bytes =
      options_.files.file_bytes != 0 ? options_.files.file_bytes : options_.tmp_bytes;
  const rlimit file_size{file_bytes, file_bytes};
  if (refused(SandboxStep::kLimits) || ::setrlimit(RLIMIT_NPROC, &processes) != 0 ||
      ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
    return fail(SandboxStep::kLimits);
  }
  if (!options_.files.start_in.empty() && ::chdir(options_.files.start_in.c_str()) != 0) {
    return fail(SandboxStep::kLimits);
  }
  if (!filter_.empty() || failsAt(SandboxStep::kFilter)) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(filter_.size() / sizeof(sock_filter));
    program.filter = reinterpret_cast<sock_filter*>(const_cast<unsigned char*>(filter_.data()));
    if (refused(SandboxStep::kFilter) ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
      return fail(SandboxStep::kFilter);
    }
  }
  return 0;
}

}  // namespace ordtest
