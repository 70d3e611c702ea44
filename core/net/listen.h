// Opening a listening TCP socket the same way for every server of the node
// (the API and the RAW listeners).
//
// On POSIX the address is reused, as other servers there do, so a restart
// is not refused by sockets of the previous run in TIME_WAIT. On Windows
// that flag would let two programs share a port, so it stays off there.
//
// Thread-safety: one call per acceptor, on the thread that owns it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace velora {

// Opens, binds and listens; on failure the acceptor is closed again and the
// error of the step that failed is returned.
[[nodiscard]] boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                                 const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace velora
