// What a route sees of the connection whose request it answers: the request, who sent it,
// and the way back. The connection (session.h) is one; tests may make their own.
#pragma once

#include <memory>
#include <string>

#include "desk/desk.h"
#include "http/beast.h"
#include "http/reply.h"

namespace receiver::httpd {

class Exchange {
public:
    virtual ~Exchange() = default;

    virtual Request& request() = 0;                  // the whole request; a route may take its body
    virtual const std::string& path() const = 0;     // the target without its query
    virtual const std::string& sender() const = 0;   // the sender's address (through trusted proxies)
    virtual const net::ip::address& peer() const = 0;   // the connection's other end
    virtual bool tls() const = 0;
    virtual net::any_io_executor strand() = 0;      // the connection's strand

    // Answers the request; on the strand only, once per request. The connection then reads
    // the next request (keep-alive) or closes.
    virtual void send(Reply r) = 0;
    // Answers with r's header and body, then the rest of the body from stream, piece by
    // piece as each is written; on the strand only.
    virtual void sendStream(Reply r, std::shared_ptr<DeskStream> stream) = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;

// Sends r on the exchange's strand; from any thread.
inline void sendOnStrand(const ExchangePtr& exchange, Reply r) {
    net::post(exchange->strand(), [exchange, r = std::move(r)]() mutable { exchange->send(std::move(r)); });
}

}  // namespace receiver::httpd
