#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "core/util/format.h"

namespace velora {
namespace {

constexpr std::string_view kShow = "show";
constexpr std::string_view kOk = "ok";

// The folder as the kernel names it, so two spellings of one folder (a
// symbolic link, "..") share one instance.
std::string realFolder(const std::string& dir) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(dir, ec);
  return ec ? dir : canonical.string();
}

// FNV-1a: short, stable across builds and processes.
uint64_t folderHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

socklen_t abstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line of at most a few bytes, without its line break; empty on a
// timeout, an error or an early close.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 32) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

bool writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// ---- FolderLock ------------------------------------------------------------

Result<FolderLock> FolderLock::tryTake(const std::string& programDir) {
  const std::string path = (std::filesystem::path(programDir) / kProgramLockFile).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errorf("无法打开锁文件 %s：%w", path, systemError(errno, "open")));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail(Error(sprintf("程序文件夹 %s 已有一个 Velora 在运行", programDir), ErrorKind::Busy));
    return fail(errorf("无法锁定 %s：%w", path, systemError(err, "flock")));
  }
  return FolderLock(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- the socket --------------------------------------------------------------

std::string instanceSocketName(const std::string& programDir) {
  return sprintf("velora-%d-%016x", static_cast<long long>(::getuid()),
                 static_cast<unsigned long long>(folderHash(realFolder(programDir))));
}

Result<std::unique_ptr<InstanceListener>> InstanceListener::listen(const std::string& programDir) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError(errno, "socket"));
  sockaddr_un addr;
  const socklen_t len = abstractAddress(instanceSocketName(programDir), addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError(err, "bind"));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError(err, "eventfd"));
  }
  return std::unique_ptr<InstanceListener>(new InstanceListener(fd, wake));
}

InstanceListener::InstanceListener(int listenFd, int wakeFd) : listenFd_(listenFd), wakeFd_(wakeFd) {
  thread_ = std::thread([this] { loop(); });
}

InstanceListener::~InstanceListener() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void InstanceListener::setOnShow(std::function<void()> show) {
  std::lock_guard lock(mu_);
  onShow_ = std::move(show);
}

void InstanceListener::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void InstanceListener::serve(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return;
  if (peer.uid != ::getuid() && peer.uid != 0) return;
  // An ask that never finishes must not hold up the next one for long.
  setTimeouts(conn, std::chrono::seconds(1));
  if (readLine(conn) != kShow) return;
  std::function<void()> show;
  {
    std::lock_guard lock(mu_);
    show = onShow_;
  }
  if (show) show();
  (void)writeText(conn, std::string(kOk) + "\n");
}

bool askToShow(const std::string& programDir, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  const socklen_t len = abstractAddress(instanceSocketName(programDir), addr);
  setTimeouts(fd, limit);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 &&
                  writeText(fd, std::string(kShow) + "\n") && readLine(fd) == kOk;
  ::close(fd);
  return ok;
}

}  // namespace velora
