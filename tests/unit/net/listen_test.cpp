// The node's sockets stay out of the programs it starts: a program started
// while a listener is open must not keep the port open once the node has
// closed it (the desktop's web view starts long-lived helper processes that
// inherit every descriptor not marked close-on-exec).
#include "core/net/listen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/net.h"

extern char** environ;

namespace velora {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Sleeper {
 public:
  Sleeper() {
    char prog[] = "/bin/sleep";
    char arg[] = "30";
    char* argv[] = {prog, arg, nullptr};
    started_ = ::posix_spawn(&pid_, prog, nullptr, nullptr, argv, environ) == 0;
  }
  ~Sleeper() {
    if (!started_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool started() const { return started_; }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

bool closeOnExecSet(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Listen, AClosedListenerIsNotKeptOpenByAProgramStartedMeanwhile) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_FALSE(listenOn(acceptor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  const int port = acceptor.local_endpoint().port();
  EXPECT_TRUE(closeOnExecSet(acceptor.native_handle()));
  Sleeper child;
  ASSERT_TRUE(child.started());
  acceptor.close();
  // Nothing listens any more: the connection is refused.
  const int fd = testing::connectLoopback(port);
  EXPECT_LT(fd, 0) << "port " << port << " still takes connections";
  if (fd >= 0) testing::closeSocket(fd);
}

}  // namespace
}  // namespace velora
