// The request's byte budgets while it is parsed, and the refusals of a read that failed.
#include "http/request_limits.h"

#include "http/replies.h"

namespace receiver::httpd {

// Counts what a request has used of its budgets and ends the read when one is spent. parseBuffered
// adds to the same RequestBytes over repeated calls, first for the header, then for the body.
// trailerWithinLimit judges the end of a chunked body from those counts, and readRefusal maps the
// error that ended a read to a status and a text.
std::size_t fieldBytes(const Fields& fields) {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.name_string().size() + f.value().size() + 4;
    return n;
}

Parsed parseBuffered(RequestParser& parser, beast::flat_buffer& buffer, RequestBytes& bytes, bool bodyPhase,
                     const Config& cfg) {
    auto done = [&] { return bodyPhase ? parser.is_done() : parser.is_header_done(); };
    while (buffer.size() > 0 && !done()) {
        // Taken before put(), which may complete the header: the bytes of that call still count as
        // header.
        const bool inHeader = !parser.is_header_done();
        if (inHeader) {
            // Also keeps the subtraction below from wrapping. With a budget of 8192 and 3000 bytes
            // counted, the parser may take 5192 more.
            if (bytes.header >= cfg.maxHeaderBytes) return {false, http::error::header_limit};
            parser.header_limit(static_cast<std::uint32_t>(cfg.maxHeaderBytes - bytes.header));
        }
        beast::error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        (inHeader ? bytes.header : bytes.body) += used;
        if (!inHeader && parser.chunked() && bytes.body > cfg.maxBodyBytes + cfg.maxHeaderBytes)
            return {false, http::error::body_limit};
        if (ec == http::error::need_more) {
            // Nothing was consumed, so another round would see the same bytes and never end; the
            // caller has to read more first.
            if (used == 0) break;
            continue;
        }
        if (ec) return {false, ec};
    }
    return {done(), {}};
}

bool trailerWithinLimit(const Request& req, const RequestBytes& bytes, const Config& config) {
    const std::size_t all = fieldBytes(req);
    // Beast adds trailer fields to the header's own, so the growth since the header is the
    // trailer: 700 bytes now against 500 then makes 200.
    const std::size_t trailer = all > bytes.headerFields ? all - bytes.headerFields : 0;
    return bytes.header + bytes.extensions + trailer <= config.maxHeaderBytes;
}

std::optional<ReadRefusal> readRefusal(beast::error_code ec, bool idle) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return ReadRefusal{Refusal::HeadersTooLarge, http::status::request_header_fields_too_large,
                           replies::kHeadersTooLarge};
    if (ec == http::error::body_limit)   // a Content-Length over the limit: nothing more is read
        return ReadRefusal{Refusal::TooLarge, http::status::payload_too_large, replies::kTooLarge};
    if (ec == beast::error::timeout) {
        if (idle) return std::nullopt;
        return ReadRefusal{Refusal::Timeout, http::status::request_timeout, replies::kTooSlow};
    }
    // Has to follow the limit checks, since those errors share this category and would otherwise
    // be answered 400. Errors of other categories, such as a reset, get no reply.
    if (ec.category() == http::make_error_code(http::error::bad_method).category())
        return ReadRefusal{Refusal::Malformed, http::status::bad_request, replies::kMalformed};
    return std::nullopt;
}

}  // namespace receiver::httpd
