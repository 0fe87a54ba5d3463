// The administrators' desk: server-rendered pages under /desk/, behind a sign-in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/config.h"
#include "network/location.h"
#include "store/store.h"
#include "status/board.h"
#include "desk/login_guard.h"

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

// A body too large to build at once (an export): made in pieces of a page of rows each, on
// the desk's own export threads, never on the readers' pool. pull() asks for the next piece
// and returns at once; got(piece, more) is then called once, on an export thread: more false
// with the last piece (possibly empty). A store failure ends the body early with a line that
// says so and failed() true: the reply is then cut off without its end, so that the download
// shows as broken. pull() is called again only after got(); dropping the stream (the client
// went away) ends it.
class DeskStream {
public:
    virtual ~DeskStream() = default;
    virtual void pull(std::function<void(std::string piece, bool more)> got) = 0;
    virtual bool failed() const = 0;
};

struct DeskResponse {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;                         // the whole body, or its first piece with stream
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<DeskStream> stream;       // set: the rest of the body comes from here
};

// "/", "/desk" and everything under "/desk/".
bool isDeskPath(std::string_view path);

class Desk {
public:
    // locator: the location database in use, which the list names at its foot (none: the
    // list says none is loaded); it outlives the desk.
    // board: the status board of the home page (none: the home page is the search alone); it
    // outlives the desk.
    Desk(const Config& config, Store& store, const Locator* locator = nullptr, Board* board = nullptr);
    ~Desk();

    // Runs on a reader thread; never throws (store trouble gives a 503 page). An export
    // answers at once with a stream (at most deskExportsAtOnce at a time; more get a 503 page).
    DeskResponse handle(const DeskRequest& request);

    // Ends the export threads after the piece each is making; streams pulled later end empty.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace receiver
