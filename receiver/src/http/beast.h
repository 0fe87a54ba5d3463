// The networking names the HTTP side uses (Boost.Asio and Boost.Beast), shortened once here.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace receiver::httpd {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A request as read: header and the whole body.
using Request = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

}  // namespace receiver::httpd
