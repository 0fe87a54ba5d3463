// What every connection of one running server shares: its settings, the store, the commit
// queue, the readers' pool, the rate limiter, the desk, the open connections and the TLS context.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "commit/commit_queue.h"
#include "desk/desk.h"
#include "http/addresses.h"
#include "http/beast.h"
#include "http/rate_limit.h"
#include "http/tls.h"
#include "status/networks.h"
#include "store/store.h"
#include "status/board.h"
#include "util/config.h"
#include "util/metrics.h"

namespace receiver::httpd {

// Open connections by address group (addressGroup), at most perAddress each (0: no cap).
// Safe from any thread; never blocks beyond a short lock.
class AddressSlots {
public:
    explicit AddressSlots(std::size_t perAddress) : max_(perAddress) {}
    // One of the group's slots; false when it has all of them open already.
    bool take(const std::string& group);
    // Gives back a slot that take() gave.
    void give(const std::string& group);

private:
    std::size_t max_;
    std::mutex mu_;
    std::unordered_map<std::string, std::size_t> open_;
};

// The open sessions' drain hooks, by session. Safe from any thread; a hook only posts to its
// session's strand, so calling it never blocks.
class OpenSessions {
public:
    void add(const void* session, std::function<void()> drain);
    void remove(const void* session);
    std::vector<std::function<void()>> drainers() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<const void*, std::function<void()>> drainers_;
};

struct ServerState {
    // Makes the desk; throws what the desk's construction throws.
    ServerState(const Config& config, Store& store, CommitQueue& commits, Metrics& metrics, net::thread_pool& readers,
                std::vector<Cidr> trusted, std::shared_ptr<ssl::context> tls, Locator* locator = nullptr);

    const Config& config;
    Store& store;
    CommitQueue& commits;
    Metrics& metrics;
    net::thread_pool& readers;   // everything that reads the store runs here, off the network threads
    RateLimiter limiter;         // uploads per sender
    const std::vector<Cidr> trusted;   // proxies whose X-Forwarded-For is believed
    std::atomic<bool> draining{false};   // set on SIGTERM: no keep-alive, no next request
    OpenSessions sessions;
    AddressSlots slots;
    TlsContexts tls;
    Locator* const locator;       // the senders' networks (none: the desk says none is loaded)
    Board board;                  // the status board (the desk's home, /api/status); serve() starts its thread
    std::unique_ptr<Desk> desk;   // the administrators' pages
    Networks networks;            // GET /api/networks

    bool isTrusted(const net::ip::address& a) const;
};

}  // namespace receiver::httpd
