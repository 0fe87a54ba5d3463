// A reply as the routes word it, and the HTTP response it becomes on the wire.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/beast.h"
#include "util/config.h"

namespace receiver::httpd {

inline constexpr const char* kJson = "application/json; charset=utf-8";

struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::string contentType;   // empty: kJson
    std::string receipt;   // for the log line
    int retryAfter = 0;    // seconds; 0: no Retry-After
    bool close = false;    // close after it (the rest of the request is not read)
    const char* allow = nullptr;   // the Allow field of a 405
    bool challenge = false;        // WWW-Authenticate: Bearer
    std::vector<std::pair<std::string, std::string>> headers;   // more header fields (the desk's)
};

// {"error": text} with status.
Reply errorReply(http::status status, const char* text);
// 401 asking for the administrators' token.
Reply unauthorized();

// The whole response to req: its fields (never cached nor sniffed unless r.headers says
// otherwise; HSTS over TLS when configured), the body with its length, and for HEAD no
// body but the full reply's Content-Length. Its fields are allocated by fields.
Response makeResponse(Reply r, const Request& req, bool keepAlive, bool tls, const Config& config,
                      FieldsAllocator fields = {});

// The header of a reply whose body follows in chunks (a desk export).
http::response<http::empty_body> makeStreamHeader(const Reply& r, const Request& req, bool keepAlive);

}  // namespace receiver::httpd
