// The sandbox a component server runs in: it sees and touches nothing of the
// tool's but the descriptors it is given.
//
// Theory of operation. Subprocess clones the sandbox's first process with
// new user, PID, mount, network, IPC, UTS and cgroup namespaces. The tool
// maps one id into the user namespace (65534, nobody's: the tool's own id
// outside, or nobody's when the tool is root). That first process is the
// sandbox's init (PID 1 inside): it builds a root of its own on a tmpfs
// (read-only binds of the system's library folders, the loader's /etc
// files, the program, its interpreter and the shared libraries it was
// linked with; /dev/null, /dev/zero and /dev/urandom; a private /tmp and
// /dev/shm of bounded size; a /proc of its own), pivots into it, and forks
// the server. The server takes the unprivileged id, no_new_privs, its
// limits (processes, descriptors, file size, no core files) and the
// system-call filter, then execs. The init stays, reaps what the server
// leaves, samples what /tmp and /dev/shm hold, and when the server ends it
// tells the tool how (its wait status and resource use) through a pipe of
// its own, and exits; the kernel then kills whatever is left in the
// namespace. So the tool reads the server's status, signal, CPU clock and
// peak memory as it would of a direct child, and nothing in the sandbox can
// signal, trace or read the tool, the other servers or the user's files.
//
// Everything the sandbox's processes do between the clone and the exec is
// planned here, in the tool, beforehand: they only make system calls.
// Linux only.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ordtest {

// Whether a server runs in a sandbox: where the kernel allows it (said once
// on standard error where it does not), always (a run that cannot have it
// does not start), or never.
enum class SandboxMode { kAuto, kRequired, kOff };

// What the sandbox's init tells the tool.
struct SandboxReport {
  static constexpr uint32_t kMapMe = 0x4d41504d;   // the init waits for its ids
  static constexpr uint32_t kReady = 0x52454459;   // the server is forked
  static constexpr uint32_t kEnded = 0x454e4445;   // the server has ended
  static constexpr uint32_t kFailed = 0x4641494c;  // setting up failed
  uint32_t what = 0;
  int32_t status = 0;  // kEnded: the server's wait status; kFailed: an errno
  uint32_t step = 0;   // kFailed: the step that failed (SandboxPlan::stepName)
  uint32_t unused = 0;
  rusage usage{};         // kEnded: the server's
  uint64_t tmp_peak = 0;  // kEnded: the most /tmp and /dev/shm held, in bytes
};

class SandboxPlan {
 public:
  // Plans the sandbox of program (a path holding '/'), and of the programs
  // in also that it runs (as valgrind runs a server). False, with why, when
  // it cannot be planned. tmp_bytes bounds /tmp and /dev/shm each.
  bool prepare(const std::string& program, uint64_t tmp_bytes, std::string& why,
               const std::vector<std::string>& also = {});

  // The ids to map: the inside id is kInsideId; the outside ones these.
  static constexpr unsigned kInsideId = 65534;
  unsigned outsideUid() const { return outside_uid_; }
  unsigned outsideGid() const { return outside_gid_; }
  bool mapsGroups() const { return maps_groups_; }

  // In the sandbox's init, after the maps: builds the root and enters it.
  // 0, or an errno with *step set. Async-signal-safe.
  int enter(uint32_t* step) const;
  // In the server, after the fork from the init, before the exec: the
  // unprivileged id, no_new_privs, the limits and the filter. 0, or an errno
  // with *step set. Async-signal-safe.
  int confine(uint32_t* step) const;
  // The init's loop once the server is forked: reaps, samples /tmp, and
  // writes the server's end to report_fd. Never returns.
  [[noreturn]] static void superviseAsInit(pid_t server, int report_fd);

  // The name of a step, for a message.
  std::string stepName(uint32_t step) const;

  // The paths the server sees, read-only (for tests and --help).
  std::vector<std::string> visiblePaths() const;

 private:
  enum class Kind { kDir, kReadOnly, kDevice, kSymlink, kTmpfs, kProc, kSeal };
  struct Step {
    Kind kind;
    std::string source;  // a bind's source, a symlink's text, a tmpfs's options
    std::string target;  // under the staging folder
    bool is_dir = false;
  };
  void add(Kind kind, std::string source, const std::string& path, bool is_dir = false);
  void addParents(const std::string& path);
  bool makeStep(size_t i) const;
  void addSystem(uint64_t tmp_bytes);
  void addPrograms(const std::vector<std::string>& programs);
  bool loadFilter(std::string& why);
  void addReadOnly(const std::string& path);
  void addLibraries(const std::string& elf, int depth);

  std::string staging_;
  std::vector<Step> steps_;
  std::vector<std::string> made_;      // paths already in the plan
  mutable std::vector<int> sources_;   // the init's descriptors of the binds' sources
  std::vector<unsigned char> filter_;  // the filter's program (sock_filter), when built
  uint64_t tmp_bytes_ = 0;
  unsigned outside_uid_ = 0;
  unsigned outside_gid_ = 0;
  bool maps_groups_ = false;
};

// Whether the filter of system calls is built in (libseccomp was found).
bool sandboxHasFilter();

}  // namespace ordtest
