// The networking names the HTTP side uses (Boost.Asio and Boost.Beast), shortened once here.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdint>
#include <memory_resource>
#include <string>

#include "intake/validation.h"

namespace receiver::httpd {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A request's body in a std::string that keeps kBodyPadding bytes allocated after it (for
// a declared length; a chunked body grows as a string does), so that the validator reads
// it in place. Written out as a string_body.
struct PaddedStringBody {
    using value_type = std::string;
    static std::uint64_t size(const value_type& body) { return body.size(); }
    using writer = http::string_body::writer;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size() - kBodyPadding) {
                ec = http::error::buffer_overflow;
                return;
            }
            body_.reserve(static_cast<std::size_t>(*length) + kBodyPadding);
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            const std::size_t extra = net::buffer_size(buffers);
            const std::size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            ec = {};
            body_.resize(size + extra);
            return net::buffer_copy(net::buffer(&body_[size], extra), buffers);
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

// Header fields allocated where the connection says (its arena for a request and its
// reply; anything else: the heap).
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Fields = http::basic_fields<FieldsAllocator>;

// A request as read: header and the whole body.
using Request = http::request<PaddedStringBody, Fields>;
using RequestParser = http::request_parser<PaddedStringBody, FieldsAllocator>;
// A whole reply.
using Response = http::response<http::string_body, Fields>;

}  // namespace receiver::httpd
