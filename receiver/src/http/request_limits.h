// Reading one request within its limits: every byte of the header, the body, chunk lines and
// trailers counted against the configured budgets, and what a failed read is answered.
#pragma once

#include <cstddef>
#include <optional>

#include "http/beast.h"
#include "util/config.h"
#include "util/metrics.h"

namespace receiver::httpd {

// Bytes of a message's fields as sent ("name: value" and CRLF each).
std::size_t fieldBytes(const Fields& fields);

// One request's bytes so far: header (request line and fields), body on the wire, chunk
// extensions, and the header's fields as counted by fieldBytes.
struct RequestBytes {
    std::size_t header = 0, body = 0, extensions = 0, headerFields = 0;
};

struct Parsed {
    bool done = false;         // the header (or, in the body phase, the whole request) is in
    beast::error_code error;   // a limit passed or a malformed request: stop reading
};

// Feeds the parser what is buffered, consuming it, until the header (bodyPhase: the whole
// request) is in or more bytes are needed (neither done nor error). The header's budget
// shrinks as its fields arrive; a chunked body may take maxBodyBytes plus maxHeaderBytes of
// framing. Does not block.
Parsed parseBuffered(RequestParser& parser, beast::flat_buffer& buffer, RequestBytes& bytes, bool bodyPhase,
                     const Config& config);

// After a chunked body: whether its chunk extensions and trailer fields kept within the header's budget.
bool trailerWithinLimit(const Request& req, const RequestBytes& bytes, const Config& config);

// How a read that ended with error is refused (the count, the status, the player's text), or
// nothing when the connection is just closed: gone, reset, or idle (nothing of a request
// arrived before the time-out).
struct ReadRefusal {
    Refusal kind;
    http::status status;
    const char* text;
};
std::optional<ReadRefusal> readRefusal(beast::error_code error, bool idle);

}  // namespace receiver::httpd
