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

#ifdef ORDTEST_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include "ordtest/process/subprocess.h"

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

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The first line of a script ("#!/usr/bin/env python3"): its interpreter
// and what follows it, word by word; empty for anything else.
std::vector<std::string> interpreterOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char head[256] = {};
  file.read(head, sizeof head - 1);
  if (file.gcount() < 3 || head[0] != '#' || head[1] != '!') return {};
  std::string line(head + 2, static_cast<size_t>(file.gcount()) - 2);
  line.resize(std::min(line.size(), line.find('\n')));
  std::istringstream words(line);
  std::vector<std::string> out;
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

// The interpreter (the dynamic loader), and the dynamic section's needed
// libraries and search paths of a 64-bit ELF file; empty for anything else.
struct DynamicInfo {
  std::string interpreter;
  std::vector<std::string> needed;
  std::vector<std::string> rpath;
  std::vector<std::string> runpath;
};

bool isValgrind(const std::string& path) {
  return path.size() >= 9 && path.compare(path.size() - 9, 9, "/valgrind") == 0;
}

std::vector<std::string> splitPaths(const std::string& text, const std::string& origin) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    for (const std::string token : {"${ORIGIN}", "$ORIGIN"}) {
      for (size_t p = item.find(token); p != std::string::npos; p = item.find(token)) {
        item.replace(p, token.size(), origin);
      }
    }
    if (!item.empty()) out.push_back(item);
    at = end + 1;
  }
  return out;
}

// A file mapped whole for reading (a program with its debug information
// can be large: only the pages read are read).
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (at != MAP_FAILED)
        data_ = {static_cast<const char*>(at), static_cast<size_t>(info.st_size)};
    }
    if (fd >= 0) ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (!data_.empty()) ::munmap(const_cast<char*>(data_.data()), data_.size());
  }
  std::string_view data() const { return data_; }

 private:
  std::string_view data_;
};

DynamicInfo dynamicInfoOf(const std::string& path) {
  DynamicInfo info;
  const MappedFile file(path);
  const std::string_view data = file.data();
  if (data.size() < sizeof(Elf64_Ehdr) || data.compare(0, 4, ELFMAG) != 0 ||
      data[EI_CLASS] != ELFCLASS64) {
    return info;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, data.data(), sizeof header);
  const auto fits = [&](uint64_t offset, uint64_t size) {
    return offset <= data.size() && size <= data.size() - offset;
  };
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      !fits(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
    return info;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  std::memcpy(segments.data(), data.data() + header.e_phoff, segments.size() * sizeof(Elf64_Phdr));
  // Addresses in the dynamic section are virtual: find their file offsets.
  const auto offsetOf = [&](uint64_t address, uint64_t& offset) {
    for (const Elf64_Phdr& s : segments) {
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz) {
        offset = s.p_offset + (address - s.p_vaddr);
        return true;
      }
    }
    return false;
  };
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type == PT_INTERP && fits(s.p_offset, s.p_filesz) && s.p_filesz > 1) {
      const std::string_view text = data.substr(s.p_offset, s.p_filesz);
      info.interpreter = std::string(text.substr(0, text.find('\0')));
    }
  }
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_DYNAMIC || !fits(s.p_offset, s.p_filesz)) continue;
    std::vector<Elf64_Dyn> entries(s.p_filesz / sizeof(Elf64_Dyn));
    std::memcpy(entries.data(), data.data() + s.p_offset, entries.size() * sizeof(Elf64_Dyn));
    uint64_t strings = 0;
    for (const Elf64_Dyn& d : entries) {
      if (d.d_tag == DT_STRTAB && !offsetOf(d.d_un.d_ptr, strings)) return info;
    }
    if (strings == 0) return info;
    const auto text = [&](uint64_t at) {
      if (strings + at >= data.size()) return std::string();
      const std::string_view rest = data.substr(strings + at);
      return std::string(rest.substr(0, rest.find('\0')));
    };
    const std::string origin = folderOf(path);
    for (const Elf64_Dyn& d : entries) {
      if (d.d_tag == DT_NEEDED) info.needed.push_back(text(d.d_un.d_val));
      if (d.d_tag == DT_RPATH) info.rpath = splitPaths(text(d.d_un.d_val), origin);
      if (d.d_tag == DT_RUNPATH) info.runpath = splitPaths(text(d.d_un.d_val), origin);
    }
  }
  return info;
}

// The loader's cache (/etc/ld.so.cache, its format of glibc 2.32 on): the
// path it gives for each library name of this machine's kind, read once.
class LoaderCache {
 public:
  static const LoaderCache& get() {
    static const LoaderCache cache;
    return cache;
  }
  // The path of the library name; "" when the cache has none.
  std::string find(const std::string& name) const {
    for (const auto& [key, value] : entries_) {
      if (key == name) return value;
    }
    return "";
  }

 private:
  LoaderCache() {
    const MappedFile file("/etc/ld.so.cache");
    const std::string_view data = file.data();
    constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
    constexpr size_t kHeader = 48;
    constexpr size_t kEntry = 24;
    if (data.size() < kHeader || data.substr(0, kMagic.size()) != kMagic) return;
    uint32_t count = 0;
    std::memcpy(&count, data.data() + 20, sizeof count);
    if (count > (data.size() - kHeader) / kEntry) return;
    const auto text = [&](uint32_t at) {
      if (at >= data.size()) return std::string();
      const std::string_view rest = data.substr(at);
      return std::string(rest.substr(0, rest.find('\0')));
    };
    for (uint32_t i = 0; i < count; ++i) {
      int32_t flags = 0;
      uint32_t key = 0;
      uint32_t value = 0;
      const char* entry = data.data() + kHeader + size_t{i} * kEntry;
      std::memcpy(&flags, entry, 4);
      std::memcpy(&key, entry + 4, 4);
      std::memcpy(&value, entry + 8, 4);
      // An ELF library for glibc, of this machine's kind.
      if ((flags & 0xff) != 0x03) continue;
#if defined(__x86_64__)
      if ((flags & 0xff00) != 0x0300) continue;
#elif defined(__aarch64__)
      if ((flags & 0xff00) != 0x0a00) continue;
#endif
      entries_.emplace_back(text(key), text(value));
    }
  }
  std::vector<std::pair<std::string, std::string>> entries_;
};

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

#ifdef ORDTEST_HAVE_SECCOMP
// The system calls the server may not make: tracing and reading other
// processes, the kernel's other doors (BPF, keys, new mounts, namespaces,
// kexec), and sockets but local ones (see addRules).
constexpr int kRefusedCalls[] = {
#ifndef ORDTEST_SANITIZED  // LeakSanitizer stops the threads of its own process with ptrace
    SCMP_SYS(ptrace),
#endif
    SCMP_SYS(process_vm_readv),
    SCMP_SYS(process_vm_writev),
    SCMP_SYS(perf_event_open),
    SCMP_SYS(bpf),
    SCMP_SYS(userfaultfd),
    SCMP_SYS(keyctl),
    SCMP_SYS(add_key),
    SCMP_SYS(request_key),
    SCMP_SYS(mount),
    SCMP_SYS(umount2),
    SCMP_SYS(pivot_root),
    SCMP_SYS(fsopen),
    SCMP_SYS(fsmount),
    SCMP_SYS(fsconfig),
    SCMP_SYS(fspick),
    SCMP_SYS(open_tree),
    SCMP_SYS(move_mount),
    SCMP_SYS(mount_setattr),
    SCMP_SYS(unshare),
    SCMP_SYS(setns),
    SCMP_SYS(kexec_load),
    SCMP_SYS(kexec_file_load),
    SCMP_SYS(io_uring_setup),
    SCMP_SYS(process_madvise),
    SCMP_SYS(pidfd_getfd),
    SCMP_SYS(kcmp),
    SCMP_SYS(name_to_handle_at),
    SCMP_SYS(open_by_handle_at),
    SCMP_SYS(init_module),
    SCMP_SYS(finit_module),
    SCMP_SYS(delete_module),
    SCMP_SYS(swapon),
    SCMP_SYS(swapoff),
    SCMP_SYS(reboot),
    SCMP_SYS(chroot),
    SCMP_SYS(acct),
    SCMP_SYS(quotactl),
    SCMP_SYS(lookup_dcookie),
    SCMP_SYS(flock),
    SCMP_SYS(inotify_init),
    SCMP_SYS(inotify_init1),
    SCMP_SYS(fanotify_init),
    SCMP_SYS(memfd_create),
    SCMP_SYS(memfd_secret),
    SCMP_SYS(shmget)};

// The filter's rules in ctx: the calls above, sockets of any family but
// AF_UNIX, new namespaces by clone, what two sandboxes could share (file
// locks, leases, file events), memory outside the address space (memfds,
// System V shared memory), and, with refuse_processes, new processes.
bool addRules(scmp_filter_ctx ctx, bool refuse_processes) {
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  bool ok = true;
  for (const int call : kRefusedCalls) ok = ok && seccomp_rule_add(ctx, refuse, call, 0) == 0;
  const scmp_arg_cmp not_local{0, SCMP_CMP_NE, AF_UNIX, 0};
  ok = ok && seccomp_rule_add_array(ctx, refuse, SCMP_SYS(socket), 1, &not_local) == 0;
  ok = ok && seccomp_rule_add_array(ctx, refuse, SCMP_SYS(socketpair), 1, &not_local) == 0;
  // fcntl's locks, open-file-description locks, leases and dnotify.
  for (const uint64_t command : {F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW,
                                 F_SETLEASE, F_GETLEASE, F_NOTIFY}) {
    const scmp_arg_cmp is_command{1, SCMP_CMP_EQ, command, 0};
    ok = ok && seccomp_rule_add_array(ctx, refuse, SCMP_SYS(fcntl), 1, &is_command) == 0;
  }
  // clone3 passes its flags in memory, so it is said not to exist, and the
  // C library falls back to clone.
  constexpr uint64_t kNamespaces = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                   CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
  for (uint64_t flag = 1; flag != 0 && ok; flag <<= 1) {
    if ((kNamespaces & flag) == 0) continue;
    const scmp_arg_cmp has_flag{0, SCMP_CMP_MASKED_EQ, flag, flag};
    ok = seccomp_rule_add_array(ctx, refuse, SCMP_SYS(clone), 1, &has_flag) == 0;
  }
#ifdef ORDTEST_SANITIZED
  // LeakSanitizer stops the threads of its own process from a task it
  // clones without CLONE_THREAD.
  refuse_processes = false;
#endif
  if (refuse_processes) {
    ok = ok && seccomp_rule_add(ctx, refuse, SCMP_SYS(fork), 0) == 0 &&
         seccomp_rule_add(ctx, refuse, SCMP_SYS(vfork), 0) == 0;
    const scmp_arg_cmp no_thread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
    ok = ok && seccomp_rule_add_array(ctx, refuse, SCMP_SYS(clone), 1, &no_thread) == 0;
  }
  return ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
}

// The filter as the BPF program the kernel loads; empty, with why, when it
// cannot be made.
std::vector<unsigned char> buildFilter(bool refuse_processes, std::string& why) {
  std::vector<unsigned char> program;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    why = "cannot make the system-call filter";
    return program;
  }
  bool ok = addRules(ctx, refuse_processes);
  const int fd = ::memfd_create("ordtest-filter", MFD_CLOEXEC);
  ok = ok && fd >= 0 && seccomp_export_bpf(ctx, fd) == 0;
  if (ok) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    program.resize(size > 0 ? static_cast<size_t>(size) : 0);
    ok = size > 0 && ::pread(fd, program.data(), program.size(), 0) == size;
  }
  if (fd >= 0) ::close(fd);
  seccomp_release(ctx);
  if (!ok) {
    program.clear();
    why = "cannot make the system-call filter";
  }
  return program;
}
#endif

}  // namespace

bool sandboxHasFilter() {
#ifdef ORDTEST_HAVE_SECCOMP
  return true;
#else
  return false;
#endif
}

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
  path = LoaderCache::get().find(name);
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
  findToolsText(tool_text_);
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
  addSystem();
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
      for (const char* folder : {"/usr/bin/", "/bin/"}) {
        const std::string candidate = folder + interpreter[1];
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
    form.filter = buildFilter(options_.refuse_processes, form.error);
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
    if (step.kind == Kind::kReadOnly || step.kind == Kind::kDevice) {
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
    const bool source = s.kind == Kind::kReadOnly || s.kind == Kind::kDevice;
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
    case Kind::kDevice: {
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
      const uint64_t attributes = s.kind == Kind::kDevice
                                      ? MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC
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
  const auto refused = [this](SandboxStep step) {
    if (failsAt(step)) errno = EPERM;
    return failsAt(step);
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
    if (s.kind != Kind::kReadOnly && s.kind != Kind::kDevice) continue;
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
  const auto refused = [this](SandboxStep step) {
    if (failsAt(step)) errno = EPERM;
    return failsAt(step);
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
  const rlimit file_size{options_.tmp_bytes, options_.tmp_bytes};
  if (refused(SandboxStep::kLimits) || ::setrlimit(RLIMIT_NPROC, &processes) != 0 ||
      ::setrlimit(RLIMIT_NOFILE, &descriptors) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
      ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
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

// Where this process's command line and environment lie, for the init to
// blank them: it is a clone of the tool, and /proc/1/cmdline and environ
// would show the tool's (the case's path, the user's variables).
void SandboxPlan::findToolsText(uint64_t (&text)[4]) {
  for (uint64_t& t : text) t = 0;
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream fields(line.substr(close + 2));
  // Fields 3 on; arg_start, arg_end, env_start and env_end are 48 to 51.
  std::string field;
  for (int number = 3; number < 48 && fields >> field; ++number) {
  }
  uint64_t read[4] = {};
  for (uint64_t& r : read) {
    if (!(fields >> r)) return;
  }
  if (read[0] <= read[1] && read[2] <= read[3]) {
    for (int i = 0; i < 4; ++i) text[i] = read[i];
  }
}

void SandboxPlan::hideToolsText() const {
  for (int i = 0; i < 4; i += 2) {
    if (tool_text_[i] != 0 && tool_text_[i + 1] > tool_text_[i]) {
      // An address read from /proc/self/stat: the cast is the point.
      std::memset(reinterpret_cast<void*>(tool_text_[i]), 0,  // NOLINT(performance-no-int-to-ptr)
                  static_cast<size_t>(tool_text_[i + 1] - tool_text_[i]));
    }
  }
}

namespace {

// What the sandbox's /tmp and /dev/shm hold, in bytes. Signal-safe.
uint64_t tmpHeld() {
  uint64_t bytes = 0;
  for (const char* folder : {"/tmp", "/dev/shm"}) {
    struct statfs info {};
    if (::statfs(folder, &info) == 0 && info.f_blocks >= info.f_bfree) {
      bytes +=
          static_cast<uint64_t>(info.f_blocks - info.f_bfree) * static_cast<uint64_t>(info.f_bsize);
    }
  }
  return bytes;
}

// The resident memory of every process of the sandbox but this one (their
// second fields of statm, in pages), in bytes. Signal-safe.
uint64_t residentOfAll() {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  uint64_t pages = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9' || (name[0] == '1' && name[1] == '\0')) continue;
      char path[300];
      size_t length = 0;
      for (; name[length] != '\0' && length < 200; ++length) path[length] = name[length];
      if (name[length] != '\0') continue;
      std::memcpy(path + length, "/statm", sizeof "/statm");
      const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[128];
      const ssize_t got = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (got <= 0) continue;
      text[got] = '\0';
      const char* field = text;
      while (*field != '\0' && *field != ' ') ++field;
      uint64_t resident = 0;
      for (++field; *field >= '0' && *field <= '9'; ++field) {
        resident = resident * 10 + static_cast<uint64_t>(*field - '0');
      }
      pages += resident;
    }
  }
  ::close(proc);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void SandboxPlan::superviseAsInit(pid_t server, int report_fd) const {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  SandboxReport report{};
  report.what = SandboxReport::kEnded;
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t got = ::wait4(-1, &status, WNOHANG, &usage);
    if (got == server) {
      report.status = status;
      report.usage = usage;
      break;
    }
    if (got > 0) continue;
    if (got < 0 && errno == ECHILD) break;
    const uint64_t held = tmpHeld();
    report.tmp_peak = std::max(report.tmp_peak, held);
    if (options_.memory_bytes > 0 && held + residentOfAll() > options_.memory_bytes) {
      report.over_memory = 1;
      ::kill(-1, SIGKILL);  // in its namespace: every process but this one
    }
    const timespec pause{0, 20'000'000};
    ::sigtimedwait(&child, nullptr, &pause);
  }
  report.tmp_peak = std::max(report.tmp_peak, tmpHeld());
  // What the server left behind ends with it; what every process used is
  // then this one's children's.
  ::kill(-1, SIGKILL);
  while (::wait4(-1, nullptr, 0, nullptr) > 0 || errno == EINTR) {
  }
  rusage all{};
  ::getrusage(RUSAGE_CHILDREN, &all);
  const auto ns = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000U +
           static_cast<uint64_t>(t.tv_usec) * 1000U;
  };
  report.all_cpu_ns = ns(all.ru_utime) + ns(all.ru_stime);
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &report, sizeof report);
  _exit(0);
}

}  // namespace ordtest
