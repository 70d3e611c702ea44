#include "core/net/listen.h"

#include <boost/asio/socket_base.hpp>

namespace velora {

boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                   const boost::asio::ip::tcp::endpoint& endpoint) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace velora
