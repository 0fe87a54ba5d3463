// Loading the TLS context, handing it to new connections, and reloading it on SIGHUP.
#include "http/tls.h"

#include <openssl/ssl.h>

#include <stdexcept>

#include "util/log.h"

namespace receiver::httpd {

// Builds a server context from the configured files and swaps it in while the process runs. On
// SIGHUP a complete new context is loaded first and only then put in place of the shared pointer,
// which a mutex guards against connections fetching it at the same time. The former context lives
// on for as long as a connection holds it.
std::shared_ptr<ssl::context> loadTls(const Config& config) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::single_dh_use);
    tls->use_certificate_chain_file(config.tlsCert);
    tls->use_private_key_file(config.tlsKey, ssl::context::pem);
    // Compares the loaded key with the loaded certificate, so it has to come after both.
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1)
        throw std::runtime_error("the key does not belong to the certificate");
    return tls;
}

std::shared_ptr<ssl::context> TlsContexts::current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
}

void TlsContexts::replace(std::shared_ptr<ssl::context> fresh) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(fresh);
}

TlsReload::TlsReload(net::io_context& io, const Config& config, TlsContexts& contexts, bool tlsOn)
    : config_(config), contexts_(contexts), tlsOn_(tlsOn), hangup_(io, SIGHUP) {
    wait();
}

void TlsReload::cancel() { hangup_.cancel(); }

void TlsReload::wait() {
    hangup_.async_wait([this](beast::error_code ec, int) {
        // cancel() ends the wait with an error; returning without a new wait leaves no work on the
        // loop.
        if (ec) return;
        reload();
        // One async_wait delivers one signal, so it is set up again after each reload.
        wait();
    });
}

void TlsReload::reload() {
    if (!tlsOn_) {
        logInfo("SIGHUP: nothing to reload (no TLS)");
        return;
    }
    try {
        // loadTls finishes before replace is entered, so when it throws the current context is
        // untouched.
        contexts_.replace(loadTls(config_));
        logInfo("SIGHUP: TLS certificate and key reloaded from %s", config_.tlsCert.c_str());
    } catch (const std::exception& e) {
        logError("SIGHUP: TLS reload failed, keeping the previous certificate: %s", e.what());
    }
}

}  // namespace receiver::httpd
