// What one host on the network can do to a running node, tried against the
// real program (the test build carries the address and undefined-behaviour
// sanitizers, so a fault that does not crash still shows on stderr): each
// request or connection below once crashed, hung or blinded the node. Every
// case checks the answer and that the node still serves afterwards.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/net/http_client.h"
#include "core/util/format.h"
#include "core/util/json.h"
#include "core/util/json_writer.h"
#include "core/util/strings.h"
#include "tests/support/net.h"
#include "tests/support/node_process.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::NodeProcess;

constexpr const char* kSim = R"({"printers":[{"name":"Office","driver":"PCL6","port":"USB001"}]})";

struct Ports {
  int api = 0;
  int raw = 0;
};

Ports pickPorts() {
  const int base = testing::freePortRun(1);
  return {base, base + 1};
}

std::string configText(const Ports& p, bool queueMode, const std::string& extra = "") {
  return sprintf(R"({"httpPort":%d,"usePrintQueue":%s,"printers":[)"
                 R"({"name":"Office","localName":"Office","model":"PCL6","port":%d,"enabled":true,"manualPort":true}])"
                 "%s}",
                 p.api, queueMode ? "true" : "false", p.raw, extra);
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

bool sanitizersQuiet(const std::string& err) {
  return err.find("AddressSanitizer") == std::string::npos && err.find("runtime error") == std::string::npos &&
         err.find("terminate called") == std::string::npos;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Sends `request` from its own thread (the node may stop reading and close
// half way) and returns what the node answered.
std::string exchange(int port, const std::string& request) {
  const int fd = testing::connectLoopback(port);
  if (fd < 0) return "connect failed";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread sender([&] { (void)testing::sendAll(fd, request); });
  const std::string answer = testing::recvAll(fd, 64 * 1024);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return answer;
}

class HardeningTest : public ::testing::Test {
 protected:
  void startNode(const std::string& config, rlim_t maxFiles = 0) {
    node = std::make_unique<NodeProcess>(VELORA_BINARY, config, kSim);
    node->start({"-headless", "-backend", "sim"}, maxFiles);
    ASSERT_TRUE(node->waitUntilServing(ports.api, 60s)) << node->stderrText();
  }
  std::string api(const std::string& path) const { return sprintf("http://127.0.0.1:%d%s", ports.api, path); }
  bool serving() const {
    auto r = httpGet(api("/api/status"), 5s);
    return r && r->status == 200;
  }
  void stopCleanly() {
    ASSERT_EQ(node->stop(SIGTERM, 30s), 0);
    EXPECT_TRUE(sanitizersQuiet(node->stderrText())) << node->stderrText();
  }

  Ports ports = pickPorts();
  std::unique_ptr<NodeProcess> node;
};

TEST_F(HardeningTest, OversizedHeadersAndBodiesAreAnsweredAndTheNodeServesOn) {
  startNode(configText(ports, false));
  const std::string big(65534, 'a');
  std::string chunked2MiB;
  for (int i = 0; i < 32; ++i) chunked2MiB += "10000\r\n" + std::string(65536, 'b') + "\r\n";
  chunked2MiB += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"one header value of 65,534 bytes", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one header name of 65,534 bytes", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + ": a\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a chunked trailer of 65,534 bytes",
       "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a terabyte declared, one byte sent",
       "POST /api/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\nx",
       "HTTP/1.1 413 Payload Too Large"},
      {"two mebibytes declared", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"two mebibytes streamed in chunks",
       "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked2MiB,
       "HTTP/1.1 413 Payload Too Large"},
      {"a body at the limit", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n" +
                                  std::string(1 << 20, 'c'),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusLine(exchange(ports.api, c.request)), c.status) << c.what;
    EXPECT_TRUE(serving()) << "after " << c.what;
  }
  stopCleanly();
}

TEST_F(HardeningTest, RefusedCallersAreAnsweredBeforeTheirBodyIsSent) {
  startNode(configText(ports, false));
  // Only the header goes out; the answer must come without the promised body.
  const std::string answer = exchange(ports.api,
                                      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                                      "Content-Type: application/json\r\nContent-Length: 500000\r\n\r\n");
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(answer.find("拒绝来自其他网页的请求：http://evil.example"), std::string::npos);
  EXPECT_TRUE(serving());
  stopCleanly();
}

// Addresses of this machine other than loopback, for requests that arrive
// the way a LAN client's would.
std::vector<std::string> lanAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(HardeningTest, RebindingNamesAreRefusedOnTheLanAddressToo) {
  const auto lan = lanAddresses();
  if (lan.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  startNode(configText(ports, false));
  const std::string ip = lan.front();
  const auto get = [&](const std::string& host) {
    HttpClientRequest r;
    r.url = sprintf("http://%s:%d/api/settings", ip, ports.api);
    r.headers = {{"Host", host}};
    return httpRequest(r);
  };
  auto rebound = get("rebind.evil.example:" + std::to_string(ports.api));
  ASSERT_TRUE(rebound) << rebound.error().message();
  EXPECT_EQ(rebound->status, 403);
  EXPECT_NE(rebound->body.find("rebind.evil.example"), std::string::npos);
  EXPECT_EQ(rebound->body.find("machineId"), std::string::npos);
  auto direct = get(ip + ":" + std::to_string(ports.api));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
  stopCleanly();
}

int openFiles(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Connects and resets at once (SO_LINGER 0): the node finds a connection whose
// peer is already gone.
void connectAndReset(int port) {
  const int fd = testing::connectLoopback(port);
  if (fd < 0) return;
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

bool sendDocument(int port, const std::string& data) {
  const int fd = testing::connectLoopback(port);
  if (fd < 0) return false;
  const bool sent = testing::sendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return sent;
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

TEST_F(HardeningTest, AcceptLoopsSurviveRunningOutOfFileDescriptors) {
  constexpr rlim_t kMaxFiles = 256;
  startNode(configText(ports, false), kMaxFiles);
  // Idle API connections until the node holds every descriptor it may have,
  // and some more waiting in the backlog.
  std::vector<int> idle;
  const int room = static_cast<int>(kMaxFiles) - openFiles(node->pid());
  for (int i = 0; i < room + 40; ++i) {
    const int fd = testing::connectLoopback(ports.api);
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return openFiles(node->pid()) >= static_cast<int>(kMaxFiles) - 1; }, 10s));

  // RAW clients arrive meanwhile: one that resets before it is looked at,
  // one with a document.
  connectAndReset(ports.raw);
  ASSERT_TRUE(sendDocument(ports.raw, "\x1b%-12345X@PJL first"));

  // Waiting for descriptors is a pause, not a spin.
  const double cpuBefore = testing::cpuSeconds(node->pid());
  std::this_thread::sleep_for(2s);
  const double cpuUsed = testing::cpuSeconds(node->pid()) - cpuBefore;
  EXPECT_LT(cpuUsed, 1.0) << "the accept loops spin while descriptors are short";

  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(eventually([&] { return serving(); }));
  // The RAW listener kept going: the waiting document and a new one print.
  ASSERT_TRUE(sendDocument(ports.raw, "\x1b%-12345X@PJL second"));
  ASSERT_TRUE(eventually([&] { return count(node->file("sim-output/journal.jsonl"), "\n") >= 2; }))
      << node->dayFile();
  const std::string day = node->dayFile();
  EXPECT_GE(count(day, "接受 API 连接失败"), 1) << day;
  EXPECT_LE(count(day, "接受 API 连接失败"), 5) << "one line per stretch of failures, not one per attempt";
  EXPECT_EQ(count(day, "拒绝非白名单连接"), 0) << day;
  auto status = httpGet(api("/api/status"), 5s);
  ASSERT_TRUE(status);
  auto v = parseJson(status->body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("clientCount").as_int64(), 0);
  stopCleanly();
}

// A client that keeps sending a byte every second, until the node closes.
class TricklingClient {
 public:
  explicit TricklingClient(int port) : fd_(testing::connectLoopback(port)) {
    thread_ = std::thread([this] {
      (void)testing::sendAll(fd_, "\x1b%-12345X@PJL partial");
      while (!done_) {
        std::this_thread::sleep_for(1s);
        if (!testing::sendAll(fd_, "x")) break;
      }
    });
  }
  ~TricklingClient() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] bool connected() const { return fd_ >= 0; }

 private:
  int fd_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class StopTest : public HardeningTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopTest, SigtermEndsTheNodeWhateverRawClientsDo) {
  const bool queueMode = GetParam();
  startNode(configText(ports, queueMode));
  TricklingClient client(ports.raw);
  ASSERT_TRUE(client.connected());
  std::this_thread::sleep_for(1500ms);
  std::chrono::milliseconds took{0};
  const auto code = node->stop(SIGTERM, 10s, &took);
  ASSERT_TRUE(code.has_value()) << "the node waited for its RAW client";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(sanitizersQuiet(node->stderrText())) << node->stderrText();
  const std::string day = node->dayFile();
  EXPECT_NE(day.find("服务已停止"), std::string::npos);
  if (queueMode) {
    // A cut intake is discarded: no job, no file.
    EXPECT_NE(day.find("来自 127.0.0.1 的作业接收失败"), std::string::npos) << day;
    EXPECT_EQ(node->file("data/index.json").find("\"id\""), std::string::npos) << node->file("data/index.json");
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(node->path("data/jobs/pending/127_0_0_1"), ec) ||
                std::filesystem::is_empty(node->path("data/jobs/pending/127_0_0_1"), ec));
  } else {
    // A cut direct document is ended with what arrived.
    EXPECT_NE(day.find("来自 127.0.0.1 的作业直通失败"), std::string::npos) << day;
    EXPECT_EQ(node->file("sim-output/Office/000001.prn").rfind("\x1b%-12345X@PJL partial", 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Queue") : std::string("Direct"); });

TEST_F(HardeningTest, AHandEditedHugeConfigurationIsBoundedAtStart) {
  JsonWriter wl(JsonWriter::Style::Compact);
  wl.beginArray();
  for (int i = 0; i < 60000; ++i) {
    wl.beginObject();
    wl.field("ip", sprintf("10.%d.%d.%d", 1 + i / 65536, (i / 256) % 256, 1 + i % 254));
    wl.endObject();
  }
  wl.endArray();
  const std::string location(1 << 20, 'L');
  startNode(configText(ports, false, R"(,"location":")" + location + R"(","whitelist":)" + wl.str()));

  auto settings = httpGet(api("/api/settings"), 10s);
  ASSERT_TRUE(settings);
  auto v = parseJson(settings->body);
  ASSERT_TRUE(v) << settings->body.substr(0, 200);
  EXPECT_EQ(v->at("whitelist").as_array().size(), 100u);
  EXPECT_EQ(v->at("location").as_string().size(), 256u);
  const std::string errors = node->file("errors.log");
  EXPECT_NE(errors.find("配置中的白名单有 60000 条，超过上限 100 条，多出的 59900 条已忽略"), std::string::npos) << errors;
  EXPECT_NE(errors.find("配置项 location 过长（1048576 个字符），已截断为 256 个字符"), std::string::npos) << errors;
  EXPECT_LT(node->dayFile().size(), 64u * 1024) << "the ready line carries the whole location";
  EXPECT_TRUE(serving());
  stopCleanly();
}

}  // namespace
}  // namespace velora
