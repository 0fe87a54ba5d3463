// The shared state of a running server: address slots, the open sessions' drain hooks.
#include "http/server_state.h"

namespace receiver::httpd {

// Keeps what connections on different threads share, with a mutex in each of the two small
// classes. Each successful take() needs exactly one give() with the same group, or the group's
// count drifts. A session's drain hook stays registered under its pointer from add() to remove(),
// and drainers() hands out the hooks for a shutdown.
bool AddressSlots::take(const std::string& group) {
    if (max_ == 0) return true;
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t& open = open_[group];
    if (open >= max_) return false;
    ++open;
    return true;
}

void AddressSlots::give(const std::string& group) {
    if (max_ == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(group);
    // The entry goes with its last connection, so the map does not grow with every address seen. A
    // group without an entry is ignored.
    if (it != open_.end() && --it->second == 0) open_.erase(it);
}

void OpenSessions::add(const void* session, std::function<void()> drain) {
    std::lock_guard<std::mutex> lock(mu_);
    drainers_[session] = std::move(drain);
}

void OpenSessions::remove(const void* session) {
    std::lock_guard<std::mutex> lock(mu_);
    drainers_.erase(session);
}

// Returns copies so that the hooks are called without mu_ held; one that reached remove() under
// the lock would deadlock.
std::vector<std::function<void()>> OpenSessions::drainers() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::function<void()>> all;
    for (const auto& [_, d] : drainers_) all.push_back(d);
    return all;
}

// Members are built in the order the header declares them. board must stay declared before desk,
// which receives its address and is destroyed first.
ServerState::ServerState(const Config& c, Store& s, CommitQueue& q, Metrics& m, net::thread_pool& r,
                         std::vector<Cidr> proxies, std::shared_ptr<ssl::context> context, Locator* l)
    : config(c),
      store(s),
      commits(q),
      metrics(m),
      readers(r),
      limiter(c.ratePerMinute, c.rateBurst, c.rateTableMax),
      trusted(std::move(proxies)),
      slots(c.maxConnectionsPerAddress),
      tls(std::move(context)),
      locator(l),
      board(c.status, s),
      desk(std::make_unique<Desk>(c, s, l, &board)),
      networks(c.status, s) {}

bool ServerState::isTrusted(const net::ip::address& a) const { return inAnyRange(a, trusted); }

}  // namespace receiver::httpd
