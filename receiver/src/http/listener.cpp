// The listener: accepts, applies the connection caps and starts a session per connection.
#include "http/listener.h"

#include <chrono>
#include <thread>

#include "http/session.h"

namespace receiver::httpd {

// Runs a loop of one pending accept at a time: each completion admits or refuses its socket, then
// asks for the next. The handler holds a shared pointer to the listener, which therefore must be
// owned by one and lives until the loop ends. Each socket gets a strand of its own, on which its
// session's handlers are serialised.
void Listener::accept() {
    acceptor_.async_accept(net::make_strand(io_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                               self->onAccept(ec, std::move(socket));
                           });
}

void Listener::close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
    // Returning without a new accept ends the loop and releases the listener's hold on itself.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
        beast::error_code peerEc;
        const tcp::endpoint peer = socket.remote_endpoint(peerEc);
        std::string group;
        // A peer that has already gone has no remote endpoint and is counted as refused.
        if (peerEc || !admit(peer, group)) {
            state_.metrics.connectionsRefused++;
            socket.close(peerEc);
        } else {
            // An error here is ignored; the connection is served anyway.
            socket.set_option(tcp::no_delay(true), peerEc);
            startSession(std::move(socket), peer.address(), std::move(group));
        }
    } else {
        // Out of descriptors and the like: pause a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    accept();
}

bool Listener::admit(const tcp::endpoint& peer, std::string& group) {
    // A trusted proxy carries many senders: only the overall cap holds for it.
    if (!state_.isTrusted(peer.address())) group = addressGroup(peer.address());
    // Tested before the slot is taken, so a connection refused here leaves no slot to give back.
    if (state_.metrics.openConnections.load() >= static_cast<std::int64_t>(state_.config.maxConnections))
        return false;
    return group.empty() || state_.slots.take(group);
}

void Listener::startSession(tcp::socket socket, const net::ip::address& peer, std::string group) {
    if (tls_) {
        std::shared_ptr<ssl::context> tls = state_.tls.current();
        // Bound before tls is moved away. The session receives the shared pointer too, so this
        // context outlives a later change of the current one.
        ssl::context& context = *tls;
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(state_, peer, std::move(group), std::move(tls),
                                                                        std::move(socket), context)
            ->start();
    } else {
        std::make_shared<Session<beast::tcp_stream>>(state_, peer, std::move(group), nullptr, std::move(socket))
            ->start();
    }
}

}  // namespace receiver::httpd
