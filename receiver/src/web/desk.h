// The administrators' desk: server-rendered pages under /desk/, behind a sign-in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "store.h"
#include "web/login_guard.h"

namespace receiver {

struct DeskRequest {
    std::string method;        // GET, HEAD or POST; others are refused
    std::string target;        // path and query as received
    std::string path;
    std::string cookie;        // the Cookie header
    std::string contentType;
    std::string body;
    std::string sender;        // the address the sign-in slow-down counts by
    bool https = false;        // over TLS, or a trusted proxy says so
};

struct DeskResponse {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// "/", "/desk" and everything under "/desk/".
bool isDeskPath(std::string_view path);

class Desk {
public:
    Desk(const Config& config, Store& store);
    ~Desk();

    // Runs on a reader thread; never throws (store trouble gives a 503 page).
    DeskResponse handle(const DeskRequest& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace receiver
