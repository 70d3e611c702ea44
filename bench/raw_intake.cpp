// The client side of the RAW intake benchmark (bench/raw_intake.sh runs it).
//
//   raw_intake send --port P[,P...] --bytes N [--clients K] [--host 127.x.y.z]
//                   (--journal FILE | --file FILE) [--timeout SECONDS]
//                   [--watch-pid PID]
//     K clients at once (client i goes to the i-th port, round robin) each
//     stream N bytes of the benchmark document from memory and half-close.
//     The clock runs from just before the first connect until the receiver
//     has finished writing: --journal waits for K more lines in the sim
//     backend's journal (a line is written once a document file is closed),
//     --file waits until FILE holds K x N bytes (p910nd, socat). Prints
//     "seconds=... send_seconds=... bytes=... clients=...", and with
//     --watch-pid the largest VmRSS of PID seen meanwhile ("peak_rss_kib=").
//
//   raw_intake check --bytes N FILE...
//     Each FILE must be exactly the N-byte benchmark document; the first
//     differing offset is reported otherwise, so a path that loses or mangles
//     data can never report a speed.
//
// The document repeats a period of pseudo-random bytes whose length is no
// multiple of any buffer size, so a dropped, doubled or reordered chunk shows
// up in the check. Each period opens with a PCL reset (ESC E), which is also
// what the node's format guard expects at the start of a job.
//
// Loopback only: the host must lie in 127.0.0.0/8.
//
// Thread-safety: the sender threads share only the read-only document and
// atomics; everything else lives on the main thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/error.h"
#include "core/util/format.h"

namespace {

using velora::Error;
using velora::fail;
using velora::Result;
using velora::Status;
using velora::sprintf;
using velora::systemError;
using Clock = std::chrono::steady_clock;

// ---- the document -----------------------------------------------------------

class Document {
 public:
  // 4 MiB plus an odd remainder: never aligned with a socket, chunk or page size.
  static constexpr size_t kPeriod = (size_t{4} << 20) + 4099;

  Document() : bytes_(std::make_unique_for_overwrite<char[]>(2 * kPeriod)) {
    static constexpr std::string_view kHeader = "\x1b" "E\x1b&l0O\x1b&l26A\x1b(s0p12h10v0s0b3T";
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kPeriod; ++i) {
      // xorshift64: cheap, and no byte pattern repeats within a period.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      bytes_[i] = static_cast<char>(x >> 56);
    }
    std::memcpy(bytes_.get(), kHeader.data(), kHeader.size());
    std::memcpy(bytes_.get() + kPeriod, bytes_.get(), kPeriod);
  }

  // The document from `offset` on, at most `max` bytes and never more than one
  // period: the doubled buffer keeps that window contiguous.
  [[nodiscard]] std::span<const char> at(uint64_t offset, uint64_t max) const {
    const size_t start = static_cast<size_t>(offset % kPeriod);
    return {bytes_.get() + start, static_cast<size_t>(std::min<uint64_t>(max, kPeriod))};
  }

 private:
  std::unique_ptr<char[]> bytes_;
};

// ---- command line -----------------------------------------------------------

struct Options {
  std::string command;
  std::string host = "127.0.0.1";
  std::vector<int> ports;
  uint64_t bytes = 0;
  int clients = 1;
  std::string journal;
  std::string file;
  double timeoutSeconds = 120;
  int watchPid = 0;
  std::vector<std::string> files;  // check
};

Result<uint64_t> parseCount(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
    return fail(sprintf("%s: %q is not a count", flag, text));
  }
  return static_cast<uint64_t>(v);
}

Result<std::vector<int>> parsePorts(const std::string& text) {
  std::vector<int> ports;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    auto port = parseCount("--port", text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (!port) return fail(port.error());
    if (*port == 0 || *port > 65535) return fail(sprintf("--port: %d is not a port", *port));
    ports.push_back(static_cast<int>(*port));
    if (comma == std::string::npos) return ports;
    from = comma + 1;
  }
}

Status parseFlag(Options& o, const std::string& flag, const std::string& value) {
  if (flag == "--host") {
    o.host = value;
  } else if (flag == "--port") {
    auto ports = parsePorts(value);
    if (!ports) return fail(ports.error());
    o.ports = std::move(*ports);
  } else if (flag == "--bytes") {
    auto n = parseCount(flag, value);
    if (!n) return fail(n.error());
    o.bytes = *n;
  } else if (flag == "--clients") {
    auto n = parseCount(flag, value);
    if (!n) return fail(n.error());
    if (*n == 0 || *n > 4096) return fail(sprintf("--clients: %d is out of range (1..4096)", *n));
    o.clients = static_cast<int>(*n);
  } else if (flag == "--journal") {
    o.journal = value;
  } else if (flag == "--file") {
    o.file = value;
  } else if (flag == "--watch-pid") {
    auto n = parseCount(flag, value);
    if (!n) return fail(n.error());
    o.watchPid = static_cast<int>(*n);
  } else if (flag == "--timeout") {
    auto n = parseCount(flag, value);
    if (!n) return fail(n.error());
    o.timeoutSeconds = static_cast<double>(*n);
  } else {
    return fail(sprintf("unknown flag %s", flag));
  }
  return {};
}

Result<Options> parseArgs(int argc, char** argv) {
  if (argc < 2) return fail("usage: raw_intake send|check ...");
  Options o;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return fail(sprintf("%s needs a value", arg));
      if (auto st = parseFlag(o, arg, argv[++i]); !st) return fail(st.error());
    } else {
      o.files.push_back(arg);
    }
  }
  if (o.command == "send") {
    if (o.ports.empty()) return fail("send: --port is missing");
    if (o.bytes == 0) return fail("send: --bytes is missing");
    if (o.journal.empty() == o.file.empty()) return fail("send: give exactly one of --journal and --file");
    if (!o.files.empty()) return fail(sprintf("send: unexpected argument %s", o.files.front()));
  } else if (o.command == "check") {
    if (o.files.empty()) return fail("check: no file given");
  } else {
    return fail(sprintf("unknown command %q (send or check)", o.command));
  }
  return o;
}

// ---- sending ----------------------------------------------------------------

Result<sockaddr_in> loopbackAddress(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return fail(sprintf("%q is no IPv4 address", host));
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return fail(sprintf("%s is not a loopback address", host));
  return a;
}

// A connected socket that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string endpointText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return sprintf("%s:%d", ip, ntohs(a.sin_port));
}

// A receiver that stops reading must not hang the run: a send that makes no
// progress for `timeout` fails.
Result<Socket> dial(const sockaddr_in& to, std::chrono::seconds timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return fail(systemError(errno, "socket"));
  const timeval tv{static_cast<time_t>(timeout.count()), 0};
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return fail(systemError(errno, "setsockopt SO_SNDTIMEO"));
  }
  int r;
  do {
    r = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(systemError(errno, "connect " + endpointText(to)));
  return s;
}

// Streams `bytes` of the document and half-closes; the socket stays open
// (and is returned) so the receiver never sees a reset before it is done.
Result<Socket> sendDocument(const Document& doc, const sockaddr_in& to, uint64_t bytes,
                            std::chrono::seconds timeout) {
  auto s = dial(to, timeout);
  if (!s) return fail(s.error());
  uint64_t sent = 0;
  while (sent < bytes) {
    const auto window = doc.at(sent, bytes - sent);
    const ssize_t n = ::send(s->fd(), window.data(), window.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError(errno, sprintf("send to %s after %d bytes", endpointText(to), sent)));
    sent += static_cast<uint64_t>(n);
  }
  if (::shutdown(s->fd(), SHUT_WR) != 0) return fail(systemError(errno, "shutdown " + endpointText(to)));
  return s;
}

// How the receiver tells that it has written everything.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual Result<bool> done() = 0;
};

// Counts lines of a journal that only ever grows; a missing file has none.
class JournalLines : public Completion {
 public:
  JournalLines(std::string path, uint64_t more) : path_(std::move(path)) { want_ = lines() + more; }

  Result<bool> done() override { return lines() >= want_; }

 private:
  uint64_t lines() {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path_.c_str(), "rbe"), std::fclose);
    if (!f) return count_;
    if (std::fseek(f.get(), static_cast<long>(offset_), SEEK_SET) != 0) return count_;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      count_ += static_cast<uint64_t>(std::count(buf, buf + n, '\n'));
      offset_ += n;
    }
    return count_;
  }

  std::string path_;
  uint64_t offset_ = 0;
  uint64_t count_ = 0;
  uint64_t want_ = 0;
};

class FileSize : public Completion {
 public:
  FileSize(std::string path, uint64_t bytes) : path_(std::move(path)), bytes_(bytes) {}

  Result<bool> done() override {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return fail(systemError(errno, "stat " + path_));
    }
    if (static_cast<uint64_t>(st.st_size) > bytes_) {
      return fail(sprintf("%s holds %d bytes, more than the %d sent", path_, st.st_size, bytes_));
    }
    return static_cast<uint64_t>(st.st_size) == bytes_;
  }

 private:
  std::string path_;
  uint64_t bytes_;
};

// Samples a process's resident set while the run lasts. The kernel's own
// high-water mark (VmHWM) is updated lazily and can miss a short peak, so
// the script takes the larger of both.
class RssWatch {
 public:
  explicit RssWatch(int pid) : path_(pid > 0 ? sprintf("/proc/%d/status", pid) : std::string()) {}

  void sample(Clock::time_point now) {
    if (path_.empty() || now < next_) return;
    next_ = now + std::chrono::milliseconds(5);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path_.c_str(), "re"), std::fclose);
    if (!f) return;
    char line[256];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
      unsigned long long kib = 0;
      if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) {
        peakKiB_ = std::max<uint64_t>(peakKiB_, kib);
        return;
      }
    }
  }
  [[nodiscard]] bool active() const { return !path_.empty(); }
  [[nodiscard]] uint64_t peakKiB() const { return peakKiB_; }

 private:
  std::string path_;
  Clock::time_point next_{};
  uint64_t peakKiB_ = 0;
};

double secondsSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

struct ClientOutcome {
  std::optional<Error> error;
  Socket socket;
  Clock::time_point sent;
};

Status runSend(const Options& o) {
  std::vector<sockaddr_in> targets;
  for (const int port : o.ports) {
    auto a = loopbackAddress(o.host, port);
    if (!a) return fail(a.error());
    targets.push_back(*a);
  }
  const Document doc;
  const uint64_t total = o.bytes * static_cast<uint64_t>(o.clients);
  std::unique_ptr<Completion> completion;
  if (!o.journal.empty()) {
    completion = std::make_unique<JournalLines>(o.journal, static_cast<uint64_t>(o.clients));
  } else {
    completion = std::make_unique<FileSize>(o.file, total);
  }

  const std::chrono::seconds sendTimeout(std::max<int64_t>(1, static_cast<int64_t>(o.timeoutSeconds)));
  std::vector<ClientOutcome> outcomes(static_cast<size_t>(o.clients));
  std::atomic<int> failed{0};
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; ++i) {
    threads.emplace_back([&, i] {
      go.wait();
      ClientOutcome& out = outcomes[static_cast<size_t>(i)];
      auto s = sendDocument(doc, targets[static_cast<size_t>(i) % targets.size()], o.bytes, sendTimeout);
      out.sent = Clock::now();
      if (s) {
        out.socket = std::move(*s);
      } else {
        out.error = s.error();
        ++failed;
      }
    });
  }

  RssWatch rss(o.watchPid);
  const auto t0 = Clock::now();
  go.count_down();
  const auto deadline = t0 + std::chrono::duration<double>(o.timeoutSeconds);
  std::optional<Error> waitError;
  std::optional<Clock::time_point> finished;
  while (!finished && failed.load() == 0) {
    auto d = completion->done();
    const auto now = Clock::now();
    rss.sample(now);
    if (!d) {
      waitError = d.error();
      break;
    }
    if (*d) {
      finished = now;
    } else if (now > deadline) {
      waitError = Error(sprintf("the receiver did not finish within %d s", static_cast<int>(o.timeoutSeconds)));
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  // Senders blocked on a stalled receiver end by their send timeout.
  for (auto& t : threads) t.join();

  for (const auto& out : outcomes) {
    if (out.error) return fail(*out.error);
  }
  if (waitError) return fail(*waitError);
  if (!finished) return fail("the receiver did not finish");
  Clock::time_point lastSent = t0;
  for (const auto& out : outcomes) lastSent = std::max(lastSent, out.sent);
  std::printf("seconds=%.6f send_seconds=%.6f bytes=%llu clients=%d", secondsSince(t0, *finished),
              secondsSince(t0, lastSent), static_cast<unsigned long long>(total), o.clients);
  if (rss.active()) std::printf(" peak_rss_kib=%llu", static_cast<unsigned long long>(rss.peakKiB()));
  std::printf("\n");
  return {};
}

// ---- checking ---------------------------------------------------------------

Status checkFile(const Document& doc, const std::string& path, uint64_t bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!f) return fail(systemError(errno, "open " + path));
  std::vector<char> buf(Document::kPeriod);
  uint64_t offset = 0;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n == 0) break;
    if (offset + n > bytes) return fail(sprintf("%s: longer than the %d bytes sent", path, bytes));
    const auto want = doc.at(offset, n);
    if (std::memcmp(buf.data(), want.data(), n) != 0) {
      size_t i = 0;
      while (buf[i] == want[i]) ++i;
      return fail(sprintf("%s: differs from the sent bytes at offset %d", path, offset + i));
    }
    offset += n;
  }
  if (std::ferror(f.get()) != 0) return fail(systemError(errno, "read " + path));
  if (offset != bytes) return fail(sprintf("%s: %d bytes, %d were sent", path, offset, bytes));
  return {};
}

Status runCheck(const Options& o) {
  const Document doc;
  for (const auto& path : o.files) {
    if (auto st = checkFile(doc, path, o.bytes); !st) return st;
  }
  std::printf("ok: %zu file(s) of %llu bytes each match the sent bytes\n", o.files.size(),
              static_cast<unsigned long long>(o.bytes));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "raw_intake: %s\n", opts.error().message().c_str());
    return 2;
  }
  const Status st = opts->command == "send" ? runSend(*opts) : runCheck(*opts);
  if (!st) {
    std::fprintf(stderr, "raw_intake %s: %s\n", opts->command.c_str(), st.error().message().c_str());
    return 1;
  }
  return 0;
}
