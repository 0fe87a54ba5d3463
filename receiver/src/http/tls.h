// The TLS side of the listener: the server context from the configured files, the one new
// connections get, and its reload on SIGHUP.
#pragma once

#include <memory>
#include <mutex>

#include "http/beast.h"
#include "util/config.h"

namespace receiver::httpd {

// A server context from config.tlsCert (the chain) and config.tlsKey; throws
// std::exception with the reason (a file missing or unreadable, a key of another certificate).
std::shared_ptr<ssl::context> loadTls(const Config& config);

// The context for new connections (null without TLS). Safe from any thread; a connection
// keeps the context it started with for as long as it lives.
class TlsContexts {
public:
    explicit TlsContexts(std::shared_ptr<ssl::context> first) : current_(std::move(first)) {}
    std::shared_ptr<ssl::context> current() const;
    void replace(std::shared_ptr<ssl::context> fresh);

private:
    mutable std::mutex mu_;
    std::shared_ptr<ssl::context> current_;
};

// SIGHUP on io: the certificate and key are read again into contexts (a renewed certificate
// without a restart); a failed read keeps the previous ones. Each outcome is one log line.
// Waits until cancel() or the loop ends.
class TlsReload {
public:
    TlsReload(net::io_context& io, const Config& config, TlsContexts& contexts, bool tlsOn);
    void cancel();

private:
    const Config& config_;
    TlsContexts& contexts_;
    bool tlsOn_;
    net::signal_set hangup_;
    void wait();
    void reload();
};

}  // namespace receiver::httpd
