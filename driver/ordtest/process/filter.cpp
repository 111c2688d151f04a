#include "ordtest/process/filter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#ifdef ORDTEST_HAVE_SECCOMP
#include <seccomp.h>
#endif

namespace ordtest {

namespace {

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

std::vector<unsigned char> systemCallFilter(bool refuse_processes, std::string& why) {
#ifdef ORDTEST_HAVE_SECCOMP
  return buildFilter(refuse_processes, why);
#else
  (void)refuse_processes;
  why = "built without libseccomp";
  return {};
#endif
}

}  // namespace ordtest
