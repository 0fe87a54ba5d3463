// The parts of a desk request the pages read (cookies, a form's or a query's fields, the page
// to return to after sign-in) and the cookies they set.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace receiver {

constexpr std::size_t kMaxFieldBytes = 512;   // a filter field or a sign-in field

using Fields = std::map<std::string, std::string>;

// The value of the cookie called name in a Cookie header; empty when there is none.
std::string cookieValue(const std::string& header, const std::string& name);

// The fields of a form or a query, the first of each name kept; false on a malformed escape
// (out then holds what came before it: callers clear it).
bool decodeFields(const std::string& encoded, Fields& out);

// A posted form's fields, each cut to kMaxFieldBytes; none when the form is malformed.
Fields fields(const std::string& encoded);

// The field's value; empty when it is absent.
std::string valueOf(const Fields& f, const std::string& key);

// A cookie's name as sent over HTTPS (with the __Host- prefix: Secure, Path=/, no Domain, so
// that no other host or plain-HTTP page can set or shadow it) or over plain HTTP (as it is).
std::string cookieName(const char* name, bool https);

// A Set-Cookie value: HttpOnly, SameSite=Strict; path only over plain HTTP; maxAgeSec < 0 for
// a cookie that ends with the browser, 0 to remove one.
std::string cookie(const char* name, const std::string& value, const std::string& path, int maxAgeSec, bool https);

// A page of the desk to return to after sign-in: a path under /desk/ (with its query), never
// another host ("//host", "/\\host"), never the sign-in itself; empty when it is none.
std::string returnPath(const std::string& asked);

// Text as a query value: unreserved characters (and '/' when keepSlash) kept, the rest %XX.
std::string percentEncoded(const std::string& s, bool keepSlash);

}  // namespace receiver
