// Runs a command and prints the CPU time and peak resident memory of that
// child alone, as "user_seconds sys_seconds max_rss_kib exit_status" on
// standard error; the command's own output goes where measure's goes. Being a small
// parent matters: a child forked from a large process counts the parent's
// resident pages until it execs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: measure COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) < 0) return 2;
  std::fprintf(stderr, "%ld.%06ld %ld.%06ld %ld %d\n", static_cast<long>(usage.ru_utime.tv_sec),
               static_cast<long>(usage.ru_utime.tv_usec), static_cast<long>(usage.ru_stime.tv_sec),
               static_cast<long>(usage.ru_stime.tv_usec), usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}
