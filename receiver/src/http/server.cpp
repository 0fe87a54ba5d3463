// serve(): the server's pieces wired together, from start-up to the last drained connection.
#include "http/server.h"

#include <algorithm>
#include <thread>

#include "http/lifecycle.h"
#include "http/listener.h"
#include "http/server_state.h"
#include "http/tls.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace receiver {
namespace {

using namespace httpd;

// The trusted proxies' ranges and the TLS context (null without TLS); false, logged, when
// either cannot be read.
bool readSettings(const Config& config, std::vector<Cidr>& trusted, std::shared_ptr<ssl::context>& tls) {
    try {
        for (const std::string& c : config.trustedProxies) trusted.push_back(parseCidr(c));
    } catch (const std::exception& e) {
        logError("cannot start: %s", e.what());
        return false;
    }
    if (config.tlsCert.empty() && config.tlsKey.empty()) return true;
    try {
        tls = loadTls(config);
    } catch (const std::exception& e) {
        logError("cannot start: TLS certificate or key: %s", e.what());
        return false;
    }
    return true;
}

// Binds and listens on config.listen; false, logged, when it cannot.
bool openAcceptor(const Config& config, tcp::acceptor& acceptor, std::string& host) {
    unsigned short port = 0;
    try {
        parseListen(config.listen, host, port);
        tcp::endpoint endpoint(net::ip::make_address(host), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        logError("cannot start: listen on %s: %s", config.listen.c_str(), e.what());
        return false;
    }
    return true;
}

}  // namespace

int serve(const Config& config, Store& store, CommitQueue& commits, Metrics& metrics, Locator* locator) {
    // First made, last ended: the requests' lines are written until after the last of them.
    configureLog(config);
    LogFlusher flusher(config.accessLogFlushMs);
    raiseOpenFileLimit(config.maxConnections);
    std::vector<Cidr> trusted;
    std::shared_ptr<ssl::context> tls;
    if (!readSettings(config, trusted, tls)) return 1;
    const bool tlsOn = tls != nullptr;

    // Declared before the loop so that handlers still queued in it, which hold sessions
    // pointing here, are destroyed first.
    net::thread_pool readers(static_cast<std::size_t>(std::max(1, config.readerThreads)));
    ServerState state(config, store, commits, metrics, readers, std::move(trusted), tls, locator);
    net::io_context io(std::max(1, config.ioThreads));

    std::string host;
    tcp::acceptor acceptor(io);
    if (!openAcceptor(config, acceptor, host)) return 1;
    const unsigned short bound = acceptor.local_endpoint().port();
    if (!config.portFile.empty() && !writePortFile(config.portFile, bound)) return 1;
    auto listener = std::make_shared<Listener>(state, io, std::move(acceptor), tlsOn);
    listener->accept();

    Retention retention(io, config, commits, state.draining);
    retention.start();
    state.board.start();
    TlsReload reload(io, config, state.tls, tlsOn);
    Shutdown shutdown(io, state, [&] {
        reload.cancel();
        listener->close();
        retention.cancel();
    });

    logInfo("listening on %s port %u%s, store %s", host.c_str(), bound, tlsOn ? " (TLS)" : "",
            config.database.empty() ? "SQLite" : "PostgreSQL");

    std::vector<std::thread> threads;
    for (int i = 1; i < std::max(1, config.ioThreads); ++i)
        threads.emplace_back([&io, i] {
            nameThisThread("net-" + std::to_string(i));
            io.run();
        });
    io.run();
    for (auto& t : threads) t.join();
    state.board.stop();
    commits.stop();   // commits whatever is still queued
    readers.join();
    state.desk->stop();   // the exports' threads
    logInfo("stopped");
    return 0;
}

}  // namespace receiver
