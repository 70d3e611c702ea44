// Documents of sim printers on TCP/IP ports: they travel over a real
// loopback connection as a Standard TCP/IP port in RAW mode sends them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/util/format.h"
#include "core/util/json.h"
#include "core/util/strings.h"
#include "platform/sim/sim_print_system.h"
#include "tests/support/tcp_sink.h"
#include "tests/support/temp_dir.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;

std::string readText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port bound but not listening: connecting to it is refused, and
// nobody else can take it while this lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One connection on loopback, read to its end: what arrived and whether the
// sender closed normally or reset it. With refuse it is reset once the first
// bytes arrived, as a node does that refuses a document by its first bytes.
class OneConnection {
 public:
  explicit OneConnection(bool refuse = false) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, refuse] { serve(refuse); });
  }
  ~OneConnection() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  OneConnection(const OneConnection&) = delete;
  OneConnection& operator=(const OneConnection&) = delete;

  [[nodiscard]] int port() const { return port_; }

  struct Outcome {
    std::string data;
    bool reset = false;  // ended by a reset rather than the sender's normal close
  };
  Outcome wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; });
    return outcome_;
  }

 private:
  void serve(bool refuse) {
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    Outcome out;
    if (c >= 0) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          out.data.append(buf, static_cast<size_t>(n));
          if (!refuse) continue;
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
        out.reset = n < 0 && errno == ECONNRESET;
        break;
      }
      ::close(c);
    }
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(out);
      done_ = true;
    }
    cv_.notify_all();
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Outcome outcome_;
};

class SimPortTest : public ::testing::Test {
 protected:
  void writeSim(const std::string& text) { std::ofstream(dir_.file("sim.json"), std::ios::binary) << text; }

  std::vector<json::object> journal() {
    std::vector<json::object> out;
    const std::string text = readText(dir_.file("sim-output/journal.jsonl"));
    for (const auto& line : split(text, "\n")) {
      if (line.empty()) continue;
      auto v = parseJson(line);
      EXPECT_TRUE(v && v->is_object()) << line;
      if (v && v->is_object()) out.push_back(v->as_object());
    }
    return out;
  }

  // Prints data in chunks of `chunk` bytes as one document.
  Status print(SimPrintSystem& sim, const std::string& printer, const std::string& data, size_t chunk) {
    auto h = sim.openPrinter(printer);
    if (!h) return fail(h.error());
    if (auto st = (*h)->startRawDocument("doc"); !st) return fail(st.error());
    for (size_t at = 0; at < data.size(); at += chunk) {
      const size_t n = std::min(chunk, data.size() - at);
      if (auto w = (*h)->write(std::span<const char>(data.data() + at, n)); !w) return fail(w.error());
    }
    return (*h)->endDocument();
  }

  testing::TempDir dir_;
};

// Every byte value, a PCL reset in front, long enough for many sends.
std::string binaryDocument() {
  std::string data = "\x1b" "E";
  for (int i = 0; i < 300000; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xFF);
  return data;
}

TEST_F(SimPortTest, DocumentToATcpIpPortArrivesByteForByteAndIsKept) {
  struct Case {
    const char* what;
    std::string port;         // the printer's port name; %d is the sink's port
    std::string portsEntry;   // a ports entry, "" for none; %d as above
  };
  const std::vector<Case> cases = {
      {"address and port from the name", "IP_127.0.0.1_%d", ""},
      {"a ports entry wins over the name", "IP_10.255.255.1", R"({"name":"ip_10.255.255.1","address":"127.0.0.1","port":%d})"},
      {"a ports entry of any name", "Velora Port", R"({"name":"Velora Port","address":"127.0.0.1","port":%d})"},
  };
  const std::string data = binaryDocument();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TcpSink sink;
    const std::string port = contains(c.port, "%d") ? sprintf(c.port, sink.port()) : c.port;
    const std::string ports = c.portsEntry.empty() ? "" : "," + std::string(R"("ports":[)") + sprintf(c.portsEntry, sink.port()) + "]";
    std::error_code ec;
    stdfs::remove_all(dir_.file("sim-output"), ec);
    writeSim(sprintf(R"({"printers":[{"name":"远程 打印机","port":%q}]%s})", port, ports));
    SimPrintSystem sim(dir_.path());

    auto printed = print(sim, "远程 打印机", data, 4096);
    ASSERT_TRUE(printed) << printed.error().message();
    const auto docs = sink.waitFor(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_TRUE(docs[0] == data) << "arrived " << docs[0].size() << " of " << data.size() << " bytes";

    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("sentTo").as_string(), sprintf("127.0.0.1:%d", sink.port()).c_str()) << c.what;
    EXPECT_TRUE(lines[0].at("complete").as_bool());
    EXPECT_EQ(lines[0].at("bytes").to_number<int64_t>(), static_cast<int64_t>(data.size()));
    const std::string file(lines[0].at("file").as_string());
    EXPECT_TRUE(readText(dir_.path() + "/" + file) == data) << "the kept copy is what was sent";
  }
}

TEST_F(SimPortTest, HostNameTargetIsNamedAsWritten) {
  testing::TcpSink sink;
  writeSim(sprintf(R"({"printers":[{"name":"P","port":"IP_localhost_%d"}]})", sink.port()));
  SimPrintSystem sim(dir_.path());
  ASSERT_TRUE(print(sim, "P", "x", 1));
  EXPECT_EQ(journal().at(0).at("sentTo").as_string(), sprintf("localhost:%d", sink.port()).c_str());
}

TEST_F(SimPortTest, PrinterOnAnyOtherPortOnlyWritesTheFile) {
  writeSim(R"({"printers":[{"name":"Usb","port":"USB001"},{"name":"Bare","port":"127.0.0.1"},
    {"name":"Share","port":"\\\\127.0.0.1\\Q"}]})");
  SimPrintSystem sim(dir_.path());
  for (const char* name : {"Usb", "Bare", "Share"}) ASSERT_TRUE(print(sim, name, "plain", 5)) << name;
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_FALSE(line.contains("sentTo")) << line.at("printer").as_string();
    EXPECT_TRUE(line.at("complete").as_bool());
  }
}

TEST_F(SimPortTest, RefusedConnectionFailsTheDocumentBeforeAnythingIsWritten) {
  ClosedPort closed;
  writeSim(sprintf(R"({"printers":[{"name":"Away","port":"IP_127.0.0.1_%d"}]})", closed.port()));
  SimPrintSystem sim(dir_.path());
  auto h = sim.openPrinter("Away");
  ASSERT_TRUE(h) << "opening does not connect";
  auto started = (*h)->startRawDocument("doc");
  ASSERT_FALSE(started);
  EXPECT_TRUE(startsWith(started.error().message(), sprintf("无法连接到 127.0.0.1:%d：", closed.port())))
      << started.error().message();
  EXPECT_FALSE(stdfs::exists(dir_.file("sim-output/Away")));
  EXPECT_FALSE(stdfs::exists(dir_.file("sim-output/journal.jsonl")));
}

TEST_F(SimPortTest, PortWithoutAddressFails) {
  writeSim(R"({"printers":[{"name":"P","port":"IP_"}]})");
  SimPrintSystem sim(dir_.path());
  auto h = sim.openPrinter("P");
  ASSERT_TRUE(h);
  auto started = (*h)->startRawDocument("doc");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "无法连接到 :9100：端口没有地址");
}

TEST_F(SimPortTest, OnlyAWholeDocumentEndsNormallyElseTheConnectionIsReset) {
  struct Case {
    const char* what;
    const char* fail;  // the printer's fail mode
    bool callEnd;      // endDocument is called (else the handle is dropped)
    bool endOk;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"complete", "", true, true, true},
      {"handle dropped mid-document", "", false, false, false},
      // As the spooler does, ending a document after a failed write succeeds;
      // the document is still incomplete.
      {"failed write", "write", true, true, false},
      {"failed end", "end", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneConnection peer;
    std::error_code ec;
    stdfs::remove_all(dir_.file("sim-output"), ec);
    writeSim(sprintf(R"({"printers":[{"name":"P","port":"IP_127.0.0.1_%d","fail":%q}]})", peer.port(), c.fail));
    SimPrintSystem sim(dir_.path());
    {
      auto h = sim.openPrinter("P");
      ASSERT_TRUE(h);
      ASSERT_TRUE((*h)->startRawDocument("doc"));
      (void)(*h)->write(std::span<const char>("part", 4));
      if (c.callEnd) {
        EXPECT_EQ((*h)->endDocument().has_value(), c.endOk);
      }
    }
    const auto out = peer.wait();
    EXPECT_EQ(out.reset, !c.whole);
    if (c.whole) {
      EXPECT_EQ(out.data, "part");
    }
    EXPECT_EQ(journal().at(0).at("complete").as_bool(), c.whole);
  }
}

TEST_F(SimPortTest, PeerThatRefusesFailsTheDocument) {
  OneConnection peer(/*refuse=*/true);
  writeSim(sprintf(R"({"printers":[{"name":"P","port":"IP_127.0.0.1_%d"}]})", peer.port()));
  SimPrintSystem sim(dir_.path());
  auto h = sim.openPrinter("P");
  ASSERT_TRUE(h);
  auto started = (*h)->startRawDocument("doc");
  ASSERT_TRUE(started) << started.error().message();
  const std::string chunk(65536, 'p');
  ASSERT_TRUE((*h)->write(std::span<const char>("%PDF-1.7\n", 9)));
  peer.wait();
  // The first chunks after it may still fit the socket buffers; the reset
  // shows soon.
  Error failure;
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    auto w = (*h)->write(std::span<const char>(chunk.data(), chunk.size()));
    if (!w) {
      failed = true;
      failure = w.error();
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_TRUE(startsWith(failure.message(), sprintf("发送到 127.0.0.1:%d 失败：", peer.port()))) << failure.message();
  (void)(*h)->endDocument();
  EXPECT_FALSE(journal().at(0).at("complete").as_bool());
}

TEST_F(SimPortTest, TcpIpPortAddressComesFromThePortsEntry) {
  writeSim(R"({"ports":[{"name":"IP_192.168.1.20_9101","address":"192.168.1.20","port":9101},
    {"name":"Named","address":"printer.lan"}]})");
  SimPrintSystem sim(dir_.path());
  EXPECT_EQ(sim.tcpIpPortAddress("IP_192.168.1.20_9101"), "192.168.1.20");
  EXPECT_EQ(sim.tcpIpPortAddress("ip_192.168.1.20_9101"), "192.168.1.20");
  EXPECT_EQ(sim.tcpIpPortAddress("named"), "printer.lan");
  EXPECT_EQ(sim.tcpIpPortAddress("IP_10.0.0.5"), "") << "a port without entry has no address record";
}

}  // namespace
}  // namespace velora
