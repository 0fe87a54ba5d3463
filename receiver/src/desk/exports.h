// The list's exports, CSV and JSON lines: answered at once, the rows then made a page at a
// time on the desk's own export threads (DeskStream), never on the readers' pool.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <optional>

#include "util/config.h"
#include "store/store.h"
#include "desk/desk.h"

namespace receiver {

class Exports {
public:
    Exports(const Config& config, DeskQueries& queries);

    // An export of the rows dq selects, in the list's order, up to deskExportMaxRows (a last
    // line says when rows were left). Answers at once, on the calling thread, without asking
    // the store: the headers and first piece (CSV: byte-order mark and header) and a stream
    // for the rest. At most deskExportsAtOnce at a time; one more gets a 503 page with
    // Retry-After. Never throws but a template fault. A store failure during the export ends
    // the stream with a line that says so and failed() true (see DeskStream).
    DeskResponse start(const std::optional<DeskSession>& s, DeskQuery dq, bool csv);

    // Ends the threads after the piece each is making; streams pulled later end empty.
    // Blocks until they have ended; a second call returns at once.
    void stop();

private:
    class Stream;

    const Config& config;
    DeskQueries& queries;
    std::atomic<int> running{0};
    std::atomic<bool> stopping{false};
    boost::asio::thread_pool pool;   // last: joined before the rest is destroyed
};

}  // namespace receiver
