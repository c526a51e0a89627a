// Runs one command and reports its wall time and peak memory, for the
// benchmark scripts.
//
//   launch_bench REPORT COMMAND [ARGUMENT...]
//
// The clock runs from just before the fork to the end of the wait, so a
// figure holds the command's start and end but nothing of the (much slower)
// script that asked for it. The peak is the child's maximum resident set
// from wait4: a child of this small program starts from its few pages,
// where a child forked by a Python interpreter would inherit the
// interpreter's high-water mark. REPORT receives "SECONDS PEAK_KB EXIT"; the
// exit code of launch_bench is the command's (128 + signal when killed).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: launch_bench REPORT COMMAND [ARGUMENT...]\n");
    return 2;
  }
  const double start = Now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "launch_bench: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = wait4(child, &status, 0, &usage);
  } while (got < 0 && errno == EINTR);
  const double seconds = Now() - start;
  if (got < 0) {
    std::perror("wait4");
    return 2;
  }
  const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  std::fprintf(report, "%.9f %ld %d\n", seconds, usage.ru_maxrss, exitCode);
  std::fclose(report);
  return exitCode;
}
