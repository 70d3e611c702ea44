// The double fork: the child starts a new session, forks the program's
// process and exits at once, so this process reaps the child right away
// and init adopts the program. Between fork and exec only async-signal-safe
// calls are made; everything they need is prepared before the first fork.
// The program's exec failure comes back through a pipe that exec closes.
#include "platform/linux/detached_start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/format.h"

extern char** environ;

namespace velora {
namespace {

// Every descriptor above the standard three is closed by the exec: a
// settings program outlives the node and must not keep its sockets (the
// API port would stay taken for the next start).
void closeOnExecAbove2(int maxFd) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void execProgram(const char* path, char* const* argv, int errorFd, int maxFd) {
  closeOnExecAbove2(maxFd);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The node ignores SIGPIPE; a program must not inherit that.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    (void)::dup2(devNull, 0);
    (void)::dup2(devNull, 1);
    (void)::dup2(devNull, 2);
    if (devNull > 2) (void)::close(devNull);
  }
  ::execve(path, argv, environ);
  const int err = errno;
  (void)!::write(errorFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(systemError(errno, "pipe"));
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return fail(systemError(err, "fork"));
  }
  if (child == 0) {
    ::close(p[0]);
    (void)::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) execProgram(argv[0], argv.data(), p[1], maxFd);
    if (grandchild < 0) {
      const int err = errno;
      (void)!::write(p[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when the program has been executed (close-on-exec) or
  // when its process ended before that; an errno in it is why.
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(p[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return fail(systemError(err, program));
  return {};
}

}  // namespace velora
