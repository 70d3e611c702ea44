#include "platform/sim/sim_tcp_port.h"

#include <boost/asio.hpp>

#include <functional>
#include <vector>

#include "core/util/format.h"

namespace velora::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct TcpPortConnection::State {
  asio::io_context io;
  tcp::socket socket{io};
  std::string target;
  bool open = false;
};

namespace {

std::string limitText(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

// Runs io until *done or the deadline. On the deadline the pending
// operation is cancelled and its handler drained, so nothing runs later
// against a dead frame. Answers whether the operation finished in time.
bool runUntil(asio::io_context& io, const bool& done, Clock::time_point deadline, const std::function<void()>& cancel) {
  io.restart();
  while (!done && !io.stopped() && Clock::now() < deadline) io.run_one_until(deadline);
  if (done) return true;
  cancel();
  io.restart();
  io.run();
  return false;
}

}  // namespace

TcpPortConnection::TcpPortConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

TcpPortConnection::~TcpPortConnection() { abort(); }

Result<std::unique_ptr<TcpPortConnection>> TcpPortConnection::connect(const std::string& host, int port,
                                                                      const std::string& target,
                                                                      std::chrono::milliseconds limit) {
  auto st = std::make_unique<State>();
  st->target = target;
  if (host.empty()) return fail(sprintf("无法连接到 %s：端口没有地址", target));
  const auto deadline = Clock::now() + limit;
  const auto timedOut = [&] { return Error(sprintf("连接 %s 超时（%s）", target, limitText(limit)), ErrorKind::Timeout); };

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(st->io);
    bool done = false;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const boost::system::error_code& e, const tcp::resolver::results_type& results) {
                             done = true;
                             ec = e;
                             for (const auto& r : results) endpoints.push_back(r.endpoint());
                           });
    if (!runUntil(st->io, done, deadline, [&] { resolver.cancel(); })) return fail(timedOut());
    if (ec || endpoints.empty()) {
      return fail(sprintf("无法解析 %s：%v", target, ec ? ec.message() : std::string("没有地址")));
    }
  }

  bool done = false;
  asio::async_connect(st->socket, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    done = true;
    ec = e;
  });
  if (!runUntil(st->io, done, deadline, [&] {
        boost::system::error_code ignored;
        st->socket.close(ignored);
      })) {
    return fail(timedOut());
  }
  if (ec) return fail(Error(sprintf("无法连接到 %s：%v", target, ec.message()), ErrorKind::Other, ec.value()));
  st->open = true;
  return std::unique_ptr<TcpPortConnection>(new TcpPortConnection(std::move(st)));
}

Status TcpPortConnection::send(std::span<const char> data, std::chrono::milliseconds limit) {
  State& st = *state_;
  if (!st.open) return fail(sprintf("发送到 %s 失败：连接已关闭", st.target));
  bool done = false;
  boost::system::error_code ec;
  asio::async_write(st.socket, asio::buffer(data.data(), data.size()),
                    [&](const boost::system::error_code& e, size_t) {
                      done = true;
                      ec = e;
                    });
  if (!runUntil(st.io, done, Clock::now() + limit, [&] {
        boost::system::error_code ignored;
        st.socket.close(ignored);
      })) {
    st.open = false;
    return fail(Error(sprintf("发送到 %s 超时（%s）", st.target, limitText(limit)), ErrorKind::Timeout));
  }
  if (ec) return fail(Error(sprintf("发送到 %s 失败：%v", st.target, ec.message()), ErrorKind::Other, ec.value()));
  return {};
}

Status TcpPortConnection::finish() {
  State& st = *state_;
  if (!st.open) return fail(sprintf("发送到 %s 失败：连接已关闭", st.target));
  st.open = false;
  boost::system::error_code ec;
  st.socket.shutdown(tcp::socket::shutdown_send, ec);
  boost::system::error_code ignored;
  st.socket.close(ignored);
  if (ec) return fail(Error(sprintf("发送到 %s 失败：%v", st.target, ec.message()), ErrorKind::Other, ec.value()));
  return {};
}

void TcpPortConnection::abort() {
  State& st = *state_;
  if (!st.open) return;
  st.open = false;
  boost::system::error_code ignored;
  st.socket.set_option(asio::socket_base::linger(true, 0), ignored);
  st.socket.close(ignored);
}

}  // namespace velora::sim
