#include "platform/linux/linux_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>

#include "core/util/format.h"
#include "core/util/fs.h"
#include "core/util/strings.h"

extern char** environ;

namespace velora {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kOutputCap = 16 * 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfAddrsPtr = std::unique_ptr<ifaddrs, IfAddrsFree>;

Result<IfAddrsPtr> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errorf("无法列出网络接口地址：%w", systemError(errno, "getifaddrs")));
  return IfAddrsPtr(list);
}

// The canonical text of an interface address; empty for other families.
// inet_ntop gives the shortest IPv6 form without a scope id; an
// IPv4-mapped address is written as the IPv4 address it stands for.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr ? buf : "";
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf) != nullptr ? buf : "";
    }
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) != nullptr ? buf : "";
  }
  return {};
}

// Unquotes an os-release value (shell-like: "..." with backslash escapes, or '...').
std::string osReleaseValue(std::string_view v) {
  v = trimSpace(v);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) ++i;
    out += v[i];
  }
  return out;
}

// Undoes the octal escapes (\040 for a blank) of /proc mount tables.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 4 <= s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool pathIsUnder(const std::string& path, const std::string& mount) {
  if (mount == "/") return startsWith(path, "/");
  return path == mount || startsWith(path, mount + "/");
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class Int>
bool parseWhole(std::string_view s, int base, Int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

struct Listener {
  int port = 0;
  unsigned long long inode = 0;
};

// The listening sockets of one /proc/net/tcp-style table.
std::vector<Listener> parseTcpTable(std::string_view text) {
  std::vector<Listener> out;
  bool header = true;
  for (const auto& line : split(text, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.size() < 10 || f[3] != "0A") continue;
    const size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    Listener l;
    if (!parseWhole(f[1].substr(colon + 1), 16, l.port) || !parseWhole(f[9], 10, l.inode)) continue;
    out.push_back(l);
  }
  return out;
}

// Finds the owning process of each wanted socket inode through the fd
// links of every process; inodes left unresolved keep pid 0.
void resolveOwners(const std::string& procDir, std::map<unsigned long long, int>& owners) {
  size_t unresolved = owners.size();
  std::error_code ec;
  for (stdfs::directory_iterator proc(procDir, ec); !ec && proc != stdfs::directory_iterator(); proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    const auto pid = parseInt(name);
    if (!pid || *pid <= 0) continue;
    std::error_code fdEc;
    for (stdfs::directory_iterator fd(proc->path() / "fd", fdEc); !fdEc && fd != stdfs::directory_iterator();
         fd.increment(fdEc)) {
      std::error_code linkEc;
      const std::string target = stdfs::read_symlink(fd->path(), linkEc).string();
      if (linkEc || !startsWith(target, "socket:[") || !endsWith(target, "]")) continue;
      const auto inode = parseInt(std::string_view(target).substr(8, target.size() - 9));
      if (!inode) continue;
      auto it = owners.find(static_cast<unsigned long long>(*inode));
      if (it == owners.end() || it->second != 0) continue;
      it->second = static_cast<int>(*pid);
      if (--unresolved == 0) return;
    }
  }
}

// ---- processes --------------------------------------------------------------

// Reads what is there; false once the pipe is closed or broken.
bool readSome(int fd, std::string& out) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.append(buf, std::min(static_cast<size_t>(n), kOutputCap - std::min(kOutputCap, out.size())));
    return true;
  }
  if (n == 0) return false;
  return errno == EINTR || errno == EAGAIN;
}

// Takes what is left in the pipe without waiting for it to close: a
// process left behind by the program may hold it open for a long time.
void drain(int fd, std::string& out) {
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t drained = 0;
  char buf[65536];
  while (drained < kOutputCap) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
    out.append(buf, std::min(static_cast<size_t>(n), kOutputCap - std::min(kOutputCap, out.size())));
  }
}

int pollTimeout(std::chrono::steady_clock::time_point deadline, bool havePidfd) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  long long ms = std::clamp<long long>(left.count(), 0, INT_MAX);
  // Without a pidfd the exit is noticed by looking every few milliseconds.
  if (!havePidfd) ms = std::min<long long>(ms, 10);
  return static_cast<int>(ms);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the child until it exits or the deadline passes, collecting
// its output; kills its process group at the deadline.
void collect(pid_t pid, int outFd, std::chrono::milliseconds limit, ProcessResult& r) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd pidfd(openPidfd(pid));
  bool pipeOpen = true;
  bool exited = false;
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno == ECHILD)) {
      // ECHILD: the child was reaped elsewhere (SIGCHLD ignored); its code is lost.
      exited = true;
      if (w < 0) status = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (pipeOpen) fds[n++] = {outFd, POLLIN, 0};
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, pollTimeout(deadline, pidfd.get() >= 0));
    if (ready > 0 && pipeOpen && fds[0].revents != 0) pipeOpen = readSome(outFd, r.output);
  }
  if (!exited) {
    r.timedOut = true;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  drain(outFd, r.output);
  if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from inFd (or /dev/null when it is -1), output and
  // errors to outFd, a process group of its own, and signals as a fresh
  // program expects them (the node may block or ignore some, and that must
  // not be inherited).
  int prepare(int outFd, int inFd) {
    int rc = inFd >= 0 ? posix_spawn_file_actions_adddup2(&actions_, inFd, 0)
                       : posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outFd, 2);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// run() with the errno of a failed start kept for callers that tell a
// missing program apart, and optionally a file the program reads as its
// standard input.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, int* startErrno, int stdinFd = -1) {
  ProcessResult r;
  *startErrno = 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *startErrno = errno;
    r.startError = sprintf("无法启动 %s：%v", program, systemError(errno, "pipe").message());
    return r;
  }
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  {
    SpawnSetup setup;
    rc = setup.prepare(writeEnd.get(), stdinFd);
    // glibc reports a failed exec (missing program, no permission) here.
    if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  }
  writeEnd.reset();
  if (rc != 0) {
    *startErrno = rc;
    r.startError = sprintf("无法启动 %s：%v", program, systemError(rc).message());
    return r;
  }
  r.started = true;
  collect(pid, readEnd.get(), limit, r);
  return r;
}

}  // namespace

// ---- identity -----------------------------------------------------------------

std::string LinuxHost::machineID() {
  auto text = readFile(paths_.machineIdFile);
  return text ? trimmed(*text) : std::string();
}

bool LinuxHost::isElevated() { return ::geteuid() == 0; }

std::vector<std::string> LinuxHost::hostNames() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return {};
  const std::string name = buf;
  constexpr std::string_view kLocal = ".local";
  if (asciiLower(name).ends_with(kLocal)) return {name, name.substr(0, name.size() - kLocal.size())};
  return {name, name + std::string(kLocal)};
}

std::string LinuxHost::osText() {
  auto text = readFile(paths_.osReleaseFile);
  if (text) {
    for (const auto& line : split(*text, "\n")) {
      const std::string_view l = trimSpace(line);
      if (startsWith(l, "PRETTY_NAME=")) {
        std::string v = osReleaseValue(l.substr(12));
        if (!v.empty()) return v;
      }
    }
  }
  return "Linux";
}

Result<std::string> LinuxHost::executableDir() {
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink(stdfs::path(paths_.procDir) / "self" / "exe", ec);
  if (ec) return fail(errorf("无法确定程序所在的文件夹：%w", systemError(ec.value(), "readlink /proc/self/exe")));
  return exe.parent_path().string();
}

// ---- network ----------------------------------------------------------------

Result<std::vector<std::string>> LinuxHost::interfaceAddresses() {
  auto list = listInterfaces();
  if (!list) return fail(list.error());
  std::vector<std::string> out;
  for (const ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    std::string text = addressText(a->ifa_addr);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::string LinuxHost::localIP() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (inet_pton(AF_INET, "8.8.8.8", &target.sin_addr) != 1) return {};
  // connect() on a UDP socket only picks the route and the source address.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return {};
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return {};
  return addressText(reinterpret_cast<const sockaddr*>(&local));
}

std::string LinuxHost::networkType() {
  const std::string ip = localIP();
  if (ip.empty()) return "unknown";
  auto list = listInterfaces();
  if (!list) return "unknown";
  for (const ifaddrs* a = list->get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && addressText(a->ifa_addr) == ip) {
      return interfaceKind(a->ifa_name);
    }
  }
  return "unknown";
}

std::string LinuxHost::interfaceKind(const std::string& interfaceName) const {
  if (interfaceName.empty() || interfaceName == "." || interfaceName == ".." || contains(interfaceName, "/")) {
    return "other";
  }
  const stdfs::path dir = stdfs::path(paths_.sysClassNet) / interfaceName;
  std::error_code ec;
  if (stdfs::exists(dir / "wireless", ec) || stdfs::exists(dir / "phy80211", ec)) return "wifi";
  auto type = readFile((dir / "type").string());
  if (type && trimSpace(*type) == "1") return "ethernet";
  return "other";
}

// ---- ports and disks ----------------------------------------------------------

Result<std::vector<ListenEntry>> LinuxHost::listenTable() {
  const std::string net = joinPath(paths_.procDir, "net");
  auto v4 = readFile(joinPath(net, "tcp"));
  if (!v4) return fail(errorf("无法读取监听端口表：%w", v4.error()));
  std::vector<Listener> listeners = parseTcpTable(*v4);
  // tcp6 is absent when the kernel runs without IPv6.
  if (auto v6 = readFile(joinPath(net, "tcp6"))) {
    auto more = parseTcpTable(*v6);
    listeners.insert(listeners.end(), more.begin(), more.end());
  }
  std::map<unsigned long long, int> owners;
  for (const auto& l : listeners) owners.emplace(l.inode, 0);
  // Inode 0 belongs to sockets whose owner is gone; nothing to look up.
  owners.erase(0);
  if (!owners.empty()) resolveOwners(paths_.procDir, owners);
  std::vector<ListenEntry> out;
  for (const auto& l : listeners) {
    const auto it = owners.find(l.inode);
    out.push_back({l.port, it != owners.end() ? it->second : 0});
  }
  return out;
}

Result<DiskSpace> LinuxHost::diskFree(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) {
    return fail(errorf("无法读取 %s 的磁盘空间：%w", path, systemError(errno, "statvfs")));
  }
  DiskSpace d;
  d.total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  d.free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return d;
}

std::string LinuxHost::volumeOf(const std::string& path) {
  std::error_code ec;
  const std::string resolved = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec).string();
  if (ec || resolved.empty()) return {};
  auto table = readFile(joinPath(paths_.procDir, "self/mountinfo"));
  if (!table) return {};
  std::string best;
  for (const auto& line : split(*table, "\n")) {
    const auto f = fields(line);
    if (f.size() < 5) continue;
    std::string mount = unescapeMountPath(f[4]);
    if (pathIsUnder(resolved, mount) && mount.size() > best.size()) best = std::move(mount);
  }
  return best;
}

// ---- programs -------------------------------------------------------------------

ProcessResult LinuxHost::run(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  int startErrno = 0;
  return runProcess(program, args, limit, &startErrno);
}

Status LinuxHost::shellOpen(const std::string& target) {
  if (trimSpace(target).empty()) return fail("没有要打开的文件或网址");
  // xdg-open would read a leading dash as an option of its own.
  if (startsWith(target, "-")) return fail(sprintf("无法打开 %q：名称不能以 - 开头", target));
  int startErrno = 0;
  const ProcessResult r = runProcess("xdg-open", {target}, std::chrono::seconds(10), &startErrno);
  if (!r.started && startErrno == ENOENT) {
    return fail(Error(sprintf("无法打开 %q：系统中没有 xdg-open（请安装 xdg-utils）", target), ErrorKind::Unsupported));
  }
  if (!r.started) return fail(sprintf("无法打开 %q：%s", target, r.startError));
  if (r.timedOut) return fail(Error(sprintf("无法打开 %q：xdg-open 10 秒内没有结束", target), ErrorKind::Timeout));
  if (r.exitCode != 0) {
    return fail(sprintf("无法打开 %q：xdg-open 退出码 %d（%s）", target, r.exitCode, trimmed(r.output)));
  }
  return {};
}

bool LinuxHost::ping(const std::string& address) {
  // An address that starts with a dash would be read as an option.
  if (address.empty() || startsWith(address, "-")) return false;
  const ProcessResult r = run("ping", {"-c", "1", "-W", "1", address}, std::chrono::seconds(2));
  return r.exitCode == 0 && contains(asciiLower(r.output), "ttl");
}

// ---- desktop integration ------------------------------------------------------
//
// Desktop entries follow the freedesktop.org Desktop Entry format. The
// program path reaches the Exec key quoted: inside the quotes the double
// quote, backquote, dollar sign and backslash get a backslash, then the
// whole value is escaped as a string value (every backslash doubled) and %
// is doubled because it starts a field code there. GLib checks that the
// program exists before it expands %%, so a path with % is started through
// env, which GLib finds and which gets the path with its % restored.
// Control characters cannot be written at all, so such a path is refused.

namespace {

constexpr auto kDesktopToolLimit = std::chrono::seconds(5);
constexpr const char* kAutostartFile = "velora.desktop";
constexpr const char* kShortcutFile = "Velora.desktop";

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string entryString(std::string_view s) { return replaceAll(s, "\\", "\\\\"); }

std::string execArg(std::string_view arg) {
  std::string quoted = "\"";
  for (const char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return replaceAll(entryString(quoted), "%", "%%");
}

enum class EntryKind { Autostart, Shortcut };

std::string desktopEntry(const std::string& program, EntryKind kind) {
  std::string exec = execArg(program);
  if (contains(program, "%")) exec = "env " + exec;
  if (kind == EntryKind::Autostart) exec += " -min";
  std::string out = "[Desktop Entry]\nType=Application\nName=Velora\n";
  out += "Exec=" + exec + "\n";
  out += "Path=" + entryString(dirName(program)) + "\n";
  out += "Terminal=false\n";
  if (kind == EntryKind::Autostart) out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

Status writeAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError(errno, "write"));
    done += static_cast<size_t>(n);
  }
  return {};
}

// The text as a file that a program can read from its start: an anonymous
// memory file, so the text never touches the disk.
Result<int> textAsInput(std::string_view text) {
  const int fd = ::memfd_create("velora-clipboard", MFD_CLOEXEC);
  if (fd < 0) return fail(systemError(errno, "memfd_create"));
  if (auto st = writeAll(fd, text); !st) {
    ::close(fd);
    return fail(st.error());
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(systemError(e, "lseek"));
  }
  return fd;
}

std::string toolFailure(const std::string& name, const ProcessResult& r) {
  if (!r.started) return r.startError;
  if (r.timedOut) return sprintf("%s 在 %d 秒内没有结束", name, kDesktopToolLimit.count());
  const std::string output = trimmed(r.output);
  if (output.empty()) return sprintf("%s 退出码 %d", name, r.exitCode);
  return sprintf("%s 退出码 %d（%s）", name, r.exitCode, output);
}

}  // namespace

std::string LinuxHost::homeDir() const {
  if (!paths_.homeDir.empty()) return paths_.homeDir;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

std::string LinuxHost::autostartDir() const {
  if (!paths_.configDir.empty()) return joinPath(paths_.configDir, "autostart");
  // XDG asks to ignore a relative $XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return joinPath(xdg, "autostart");
  }
  return joinPath(joinPath(homeDir(), ".config"), "autostart");
}

std::string LinuxHost::desktopDir() const {
  if (!paths_.desktopDir.empty()) return paths_.desktopDir;
  if (const std::string tool = findTool("xdg-user-dir"); !tool.empty()) {
    int startErrno = 0;
    const ProcessResult r = runProcess(tool, {"DESKTOP"}, kDesktopToolLimit, &startErrno);
    const std::string dir = trimmed(r.output);
    if (r.exitCode == 0 && startsWith(dir, "/") && !hasControlChar(dir)) return dir;
  }
  return joinPath(homeDir(), "Desktop");
}

std::string LinuxHost::findTool(const std::string& name) const {
  std::string searchPath = paths_.toolPath;
  if (searchPath.empty()) {
    const char* path = std::getenv("PATH");
    searchPath = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  }
  for (const auto& dir : split(searchPath, ":")) {
    if (dir.empty()) continue;
    const std::string candidate = joinPath(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

Result<std::string> LinuxHost::programPath() const {
  if (!paths_.programPath.empty()) return paths_.programPath;
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink(stdfs::path(paths_.procDir) / "self" / "exe", ec);
  if (ec) return fail(errorf("无法获取程序路径: %v", systemError(ec.value(), "readlink /proc/self/exe")));
  return exe.string();
}

Status LinuxHost::setAutoStart() {
  auto program = programPath();
  if (!program) return fail(program.error());
  if (hasControlChar(*program)) return fail(sprintf("程序路径 %q 含有控制字符，无法写入开机自启项", *program));
  const std::string dir = autostartDir();
  if (auto st = makeDirs(dir); !st) return fail(errorf("无法创建自启动文件夹：%w", st.error()));
  if (auto st = writeFileAtomic(joinPath(dir, kAutostartFile), desktopEntry(*program, EntryKind::Autostart)); !st) {
    return fail(errorf("写入开机自启项失败：%w", st.error()));
  }
  return {};
}

Status LinuxHost::removeAutoStart() {
  const std::string file = joinPath(autostartDir(), kAutostartFile);
  std::error_code ec;
  stdfs::remove(file, ec);
  if (ec) return fail(errorf("删除开机自启项失败：%w", systemError(ec.value(), "remove " + file)));
  return {};
}

Status LinuxHost::createDesktopShortcut() {
  auto program = programPath();
  if (!program) return fail(program.error());
  if (hasControlChar(*program)) return fail(sprintf("程序路径 %q 含有控制字符，无法创建快捷方式", *program));
  const std::string desktop = desktopDir();
  if (!isDirectory(desktop)) return fail(sprintf("桌面文件夹 %s 不存在", desktop));
  const std::string file = joinPath(desktop, kShortcutFile);
  if (auto st = writeFileAtomic(file, desktopEntry(*program, EntryKind::Shortcut)); !st) {
    return fail(errorf("写入桌面快捷方式失败：%w", st.error()));
  }
  // Desktops start only launchers that are marked executable.
  if (::chmod(file.c_str(), 0755) != 0) {
    return fail(errorf("快捷方式未成功写入桌面（可能被安全软件拦截）: %v", systemError(errno, "chmod " + file)));
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return fail(errorf("快捷方式未成功写入桌面（可能被安全软件拦截）: %v", systemError(errno, "stat " + file)));
  }
  return {};
}

Status LinuxHost::setClipboardText(const std::string& text) {
  struct Tool {
    const char* name;
    std::vector<std::string> args;
  };
  const Tool tools[] = {{"wl-copy", {}}, {"xclip", {"-selection", "clipboard"}}};
  std::vector<std::string> failures;
  for (const auto& tool : tools) {
    const std::string path = findTool(tool.name);
    if (path.empty()) continue;
    auto input = textAsInput(text);
    if (!input) return fail(errorf("复制到剪贴板失败：%w", input.error()));
    Fd in(*input);
    int startErrno = 0;
    const ProcessResult r = runProcess(path, tool.args, kDesktopToolLimit, &startErrno, in.get());
    if (r.started && !r.timedOut && r.exitCode == 0) return {};
    failures.push_back(toolFailure(tool.name, r));
  }
  if (failures.empty()) {
    return fail(Error("系统中没有剪贴板工具（请安装 wl-clipboard 或 xclip）", ErrorKind::Unsupported));
  }
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
  return fail("复制到剪贴板失败：" + joined);
}

}  // namespace velora
