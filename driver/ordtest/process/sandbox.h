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

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "ordtest/process/filter.h"

namespace ordtest {

// Whether a server runs in a sandbox: where the kernel allows it (said once
// on standard error where it does not), always (a run that cannot have it
// does not start), or never.
enum class SandboxMode { kAuto, kRequired, kOff };

// The steps of a sandbox's start, each named in a message when it fails
// (sandboxStepName). kClone is the only one whose failure leaves a run
// without its sandbox (where the kernel refuses new namespaces); any later
// one ends the run.
enum class SandboxStep : uint32_t {
  kNone,
  kClone,       // the new namespaces
  kFirst,       // the sandbox's first process reports
  kIdMaps,      // the tool maps the ids
  kPrivate,     // the mounts made private
  kOpenSource,  // a bind's source opened
  kStaging,     // the staging tmpfs
  kMakeDir,     // a folder of the root
  kSymlink,     // a link of the root
  kBind,        // a bind of a file or folder
  kTmpfs,       // /tmp, /dev/shm
  kProc,        // /proc
  kSeal,        // the root read-only
  kPivotRoot,   // into the root
  kForkServer,  // the server forked by the init
  kFindServer,  // the tool finds the server's process
  kSetGroups,   // the server's steps before its exec
  kSetGid,
  kSetUid,
  kNoNewPrivs,
  kLimits,
  kFilter,
  kExec,  // the exec itself: the program's failure, not the sandbox's
};
// "binding", "mounting /proc", ...
const char* sandboxStepName(SandboxStep step);

// What the sandbox's init tells the tool.
struct SandboxReport {
  static constexpr uint32_t kMapMe = 0x4d41504d;   // the init waits for its ids
  static constexpr uint32_t kReady = 0x52454459;   // the server is forked
  static constexpr uint32_t kEnded = 0x454e4445;   // the server has ended
  static constexpr uint32_t kFailed = 0x4641494c;  // setting up failed
  uint32_t what = 0;
  int32_t status = 0;                     // kEnded: the server's wait status; kFailed: an errno
  SandboxStep step = SandboxStep::kNone;  // kFailed: the step that failed
  uint32_t index = ~0U;   // kFailed: the plan's step (SandboxPlan::describe), or none
  rusage usage{};         // kEnded: the server's
  uint64_t tmp_peak = 0;  // kEnded: the most /tmp and /dev/shm held, in bytes
  // kEnded: the CPU time of every process of the sandbox, the server's and
  // whatever it started, in nanoseconds.
  uint64_t all_cpu_ns = 0;
  // kEnded: the init ended the sandbox's processes when what they held
  // (resident memory and /tmp, /dev/shm) passed the memory limit.
  uint32_t over_memory = 0;
  uint32_t unused = 0;
};

// What a sandbox holds beyond a server's files (a compiler's): paths seen
// read-only as they are (a folder whole), a folder of the tool's bound
// writable at another path, where the program starts, and the largest file
// it may write.
struct SandboxFiles {
  std::vector<std::string> visible;
  std::string writable;     // the tool's folder ("": none)
  std::string writable_at;  // where the program sees it
  std::string start_in;     // the program's working directory ("": /)
  uint64_t file_bytes = 0;  // 0: as large as /tmp may hold
};

// How a server's sandbox is set up beyond its files.
struct SandboxOptions {
  uint64_t tmp_bytes = uint64_t{64} << 20;  // bounds /tmp and /dev/shm each
  // The memory limit (0: none): the init ends the sandbox when its
  // processes' resident memory and what /tmp and /dev/shm hold pass it.
  uint64_t memory_bytes = 0;
  // No new process but threads: fork, vfork and clone without
  // CLONE_THREAD fail with EPERM (a timed run, whose figures are one
  // process's).
  bool refuse_processes = false;
  // Tests: this step fails with EPERM.
  SandboxStep fail_at = SandboxStep::kNone;
  SandboxFiles files;
};

class SandboxPlan {
 public:
  // Plans the sandbox of program (a path holding '/'), and of the programs
  // in also that it runs (as valgrind runs a server). False, with why, when
  // it cannot be planned.
  bool prepare(const std::string& program, const SandboxOptions& options, std::string& why,
               const std::vector<std::string>& also = {});

  // The ids to map: the inside id is kInsideId; the outside ones these.
  // Root maps root too (so that the init can make the root), and the
  // server's id to nobody's. Another user maps its own id to root inside
  // and the server's to the first of its subordinate ids, through
  // newuidmap and newgidmap, where it has them (subordinate()); else the
  // server's to its own (identityNote() says so).
  static constexpr unsigned kInsideId = 65534;
  unsigned outsideUid() const { return outside_uid_; }
  unsigned outsideGid() const { return outside_gid_; }
  unsigned toolUid() const { return tool_uid_; }
  unsigned toolGid() const { return tool_gid_; }
  bool mapsGroups() const { return maps_groups_; }
  bool subordinate() const { return subordinate_; }
  // Why the server's id outside is the tool's, and what to do; "" when it
  // is not.
  const std::string& identityNote() const { return identity_note_; }

  // A step that failed: the step, and for a step of the root the plan's
  // index of it (~0U: none).
  struct Failed {
    SandboxStep step = SandboxStep::kNone;
    uint32_t index = ~0U;
  };

  // In the sandbox's init, after the maps: hides what the init holds of the
  // tool (its command line and environment), builds the root and enters
  // it. 0, or an errno with *failed set. Async-signal-safe.
  int enter(Failed* failed) const;
  // In the server, after the fork from the init, before the exec: the
  // unprivileged id, no_new_privs, the limits and the filter. 0, or an errno
  // with *failed set. Async-signal-safe.
  int confine(Failed* failed) const;
  // The init's loop once the server is forked: reaps, samples /tmp and the
  // memory held, and writes the server's end to report_fd. Never returns.
  [[noreturn]] void superviseAsInit(pid_t server, int report_fd) const;

  // Whether this step is made to fail (tests).
  bool failsAt(SandboxStep step) const { return options_.fail_at == step; }
  // A failed step for a message: "binding /usr/lib/libfoo.so".
  std::string describe(SandboxStep step, uint32_t index) const;

  // The paths the server sees, read-only (for tests and --help).
  std::vector<std::string> visiblePaths() const;

 private:
  enum class Kind { kDir, kReadOnly, kDevice, kWritable, kSymlink, kTmpfs, kProc, kSeal };
  // Whether a step binds a source opened beforehand.
  static bool binds(Kind kind) {
    return kind == Kind::kReadOnly || kind == Kind::kDevice || kind == Kind::kWritable;
  }
  struct Step {
    Kind kind;
    std::string source;  // a bind's source, a symlink's text, a tmpfs's options
    std::string target;  // under the staging folder
    bool is_dir = false;
  };
  void add(Kind kind, std::string source, const std::string& path, bool is_dir = false);
  void addParents(const std::string& path);
  bool makeStep(size_t i) const;
  // failsAt(step), with errno EPERM then. Signal-safe.
  bool refused(SandboxStep step) const {
    if (failsAt(step)) errno = EPERM;
    return failsAt(step);
  }
  SandboxStep stepOf(size_t i) const;
  static void findToolsText(std::array<uint64_t, 4>& text);
  void hideToolsText() const;
  void addSystem();
  void addPrograms(const std::vector<std::string>& programs);
  bool loadFilter(std::string& why);
  void addReadOnly(const std::string& path);
  bool inBoundFolder(const std::string& path) const;
  void addPath(const std::string& path, int depth = 0);
  void addElf(const std::string& path, int depth);
  static std::string findLibrary(const std::string& name, const std::vector<std::string>& folders);

  std::string staging_;
  std::vector<Step> steps_;
  std::vector<std::string> made_;           // paths already in the plan
  std::vector<std::string> bound_folders_;  // the folders bound whole
  std::vector<std::string> elves_;          // the programs and libraries whose closure is planned
  mutable std::vector<int> sources_;        // the init's descriptors of the binds' sources
  std::vector<unsigned char> filter_;       // the filter's program (sock_filter), when built
  SandboxOptions options_;
  std::array<uint64_t, 4>
      tool_text_{};  // the tool's command line and environment: from, to, from, to
  void planIds();
  unsigned outside_uid_ = 0;
  unsigned tool_uid_ = 0;
  unsigned tool_gid_ = 0;
  bool subordinate_ = false;
  std::string identity_note_;
  unsigned outside_gid_ = 0;
  bool maps_groups_ = false;
};

// The folders a server looks programs up in (its PATH): the sandbox binds
// what "#!/usr/bin/env NAME" finds there.
inline constexpr const char* kServerPath = "/usr/bin:/bin";

// The helpers that map a user's subordinate ids (Debian's uidmap).
extern const char* const kNewUidMap;
extern const char* const kNewGidMap;

}  // namespace ordtest
