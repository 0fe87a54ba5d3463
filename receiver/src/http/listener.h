// Accepting connections: the overall and per-address caps, then one session per connection.
#pragma once

#include <memory>

#include "http/beast.h"
#include "http/server_state.h"

namespace receiver::httpd {

// Accepts on acceptor until close(), each connection on a strand of io. A connection over
// maxConnections open, or over maxConnectionsPerAddress from one address group (except
// from a trusted proxy, which carries many senders), is closed at once and counted as
// refused. tls: each connection is TLS with the context current when it was accepted.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(ServerState& state, net::io_context& io, tcp::acceptor acceptor, bool tls)
        : state_(state), io_(io), acceptor_(std::move(acceptor)), tls_(tls) {}

    void accept();
    void close();

private:
    ServerState& state_;
    net::io_context& io_;
    tcp::acceptor acceptor_;
    bool tls_;

    void onAccept(beast::error_code ec, tcp::socket socket);
    // The slot of the connection's address group ("" for a trusted proxy); false when refused.
    bool admit(const tcp::endpoint& peer, std::string& group);
    void startSession(tcp::socket socket, const net::ip::address& peer, std::string group);
};

}  // namespace receiver::httpd
