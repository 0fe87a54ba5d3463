#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <unordered_map>

#include "http/read_api.h"
#include "http/addresses.h"
#include "http/rate_limit.h"
#include "intake/receipts.h"
#include "http/replies.h"
#include "util/tokens.h"
#include "intake/validation.h"
#include "desk/desk.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/crypto.h"
#include "util/query.h"

namespace receiver {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json; charset=utf-8";

struct Shared {
    const Config& config;
    Store& store;
    CommitQueue& commits;
    Metrics& metrics;
    net::io_context* io;
    net::thread_pool& readers;
    RateLimiter limiter;
    std::vector<Cidr> trusted;
    std::atomic<bool> draining{false};
    std::mutex sessionsMu;
    std::unordered_map<void*, std::function<void()>> drainers;   // one per open session
    std::unique_ptr<Desk> desk;                                  // the administrators' pages
    std::mutex addressesMu;
    std::unordered_map<std::string, std::size_t> perAddress;     // open connections by addressGroup
    std::mutex tlsMu;
    std::shared_ptr<ssl::context> tls;                           // for new connections; SIGHUP replaces it
};

bool isTrusted(const Shared& shared, const net::ip::address& a) {
    for (const Cidr& c : shared.trusted)
        if (c.contains(a)) return true;
    return false;
}

// One of an address's connection slots; false when it has all of them open already.
bool takeAddressSlot(Shared& shared, const std::string& group) {
    if (shared.config.maxConnectionsPerAddress == 0) return true;
    std::lock_guard<std::mutex> lock(shared.addressesMu);
    std::size_t& open = shared.perAddress[group];
    if (open >= shared.config.maxConnectionsPerAddress) return false;
    ++open;
    return true;
}

void giveAddressSlot(Shared& shared, const std::string& group) {
    if (shared.config.maxConnectionsPerAddress == 0) return;
    std::lock_guard<std::mutex> lock(shared.addressesMu);
    auto it = shared.perAddress.find(group);
    if (it != shared.perAddress.end() && --it->second == 0) shared.perAddress.erase(it);
}

// A server context from the configured certificate chain and key; throws with the reason.
std::shared_ptr<ssl::context> loadTls(const Config& config) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::single_dh_use);
    tls->use_certificate_chain_file(config.tlsCert);
    tls->use_private_key_file(config.tlsKey, ssl::context::pem);
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1)
        throw std::runtime_error("the key does not belong to the certificate");
    return tls;
}

// Bytes of a message's fields as sent ("name: value" and CRLF each).
std::size_t fieldBytes(const http::fields& fields) {
    std::size_t n = 0;
    for (const auto& f : fields) n += f.name_string().size() + f.value().size() + 4;
    return n;
}

struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::string contentType = kJson;
    std::string receipt;              // for the log line
    int retryAfter = 0;
    bool close = false;
    const char* allow = nullptr;
    bool challenge = false;
    std::vector<std::pair<std::string, std::string>> headers;   // more header fields (the desk's)
};

Reply errorReply(http::status status, const char* text) {
    Reply r;
    r.status = status;
    r.body = replies::error(text);
    return r;
}

// One connection, plain or TLS; requests are read one after the other (keep-alive).
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    // group: the address's slot taken for this connection (empty: none); tls keeps the
    // context of a TLS stream alive as long as the stream.
    template <class... Args>
    Session(Shared& shared, net::ip::address peer, std::string group, std::shared_ptr<ssl::context> tls,
            Args&&... args)
        : shared_(shared),
          peer_(peer),
          group_(std::move(group)),
          tls_(std::move(tls)),
          stream_(std::forward<Args>(args)...),
          buffer_(shared.config.maxHeaderBytes + kReadSlackBytes),
          timer_(stream_.get_executor()) {
        shared_.metrics.openConnections++;
        onChunkHeader_ = [this](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
            extensionBytes_ += extensions.size();
            if (headerBytes_ + extensionBytes_ > shared_.config.maxHeaderBytes) ec = http::error::header_limit;
        };
    }
    ~Session() {
        shared_.metrics.openConnections--;
        if (!group_.empty()) giveAddressSlot(shared_, group_);
        std::lock_guard<std::mutex> lock(shared_.sessionsMu);
        shared_.drainers.erase(this);
    }

    // Runs the first steps on the connection's own strand, as everything after them.
    void start() {
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

private:
    void begin() {
        {
            std::weak_ptr<Session> weak = this->shared_from_this();
            std::lock_guard<std::mutex> lock(shared_.sessionsMu);
            shared_.drainers[this] = [weak] {
                if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->drain(); });
            };
        }
        if constexpr (kTls) {
            lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->closeNow();
                                        self->readHeader();
                                    });
        } else {
            readHeader();
        }
    }

    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Shared& shared_;
    net::ip::address peer_;
    std::string group_;
    std::shared_ptr<ssl::context> tls_;
    Stream stream_;
    beast::flat_buffer buffer_;   // bounded: a header, a chunk line or a trailer section beyond it is refused
    net::steady_timer timer_;     // the time the request (or the next one) has to arrive
    std::optional<http::request_parser<http::string_body>> parser_;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunkHeader_;
    std::shared_ptr<http::response<http::string_body>> response_;
    Clock::time_point started_;
    std::string method_, path_, sender_;
    bool idle_ = false;      // waiting for the first byte of a next request
    bool first_ = true;
    bool bodyPhase_ = false;  // reading the body (else the header)
    bool reading_ = false;    // a read is outstanding
    bool timedOut_ = false;
    unsigned timerGen_ = 0;
    std::size_t lingered_ = 0;   // bytes dropped after the last reply
    // This request's bytes: header (request line and fields), body on the wire, chunk
    // extensions, and the header's fields as counted by fieldBytes.
    std::size_t headerBytes_ = 0, bodyBytes_ = 0, extensionBytes_ = 0, headerFieldBytes_ = 0;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void drain() {
        if (idle_) closeNow();
    }

    // The request's time-out: when it passes, the outstanding read is cancelled (the socket
    // stays open) and the request is answered 408.
    void arm(int ms) {
        const unsigned gen = ++timerGen_;
        timedOut_ = false;
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
            if (ec || gen != self->timerGen_) return;
            self->timedOut_ = true;
            if (self->reading_) self->lowest().cancel();
        });
    }
    void disarm() {
        ++timerGen_;
        timer_.cancel();
    }

    void readHeader() {
        if (shared_.draining) return closeNow();
        method_.clear();
        path_.clear();
        sender_.clear();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.config.maxHeaderBytes));
        parser_->body_limit(shared_.config.maxBodyBytes);
        parser_->on_chunk_header(onChunkHeader_);
        headerBytes_ = bodyBytes_ = extensionBytes_ = headerFieldBytes_ = 0;
        bodyPhase_ = false;
        idle_ = buffer_.size() == 0;
        arm(first_ ? shared_.config.requestTimeoutMs : shared_.config.idleTimeoutMs);
        first_ = false;
        readSome();
    }

    // Parses what is buffered and reads more, until the header (or, in the body phase, the
    // whole request) is in. Every byte is counted against this request's limits here, not
    // per read: the header's budget shrinks as its fields arrive.
    void readSome() {
        const auto& cfg = shared_.config;
        if (timedOut_) return finishRead(beast::error::timeout);
        while (buffer_.size() > 0 && !(bodyPhase_ ? parser_->is_done() : parser_->is_header_done())) {
            const bool inHeader = !parser_->is_header_done();
            if (inHeader) {
                if (headerBytes_ >= cfg.maxHeaderBytes) return finishRead(http::error::header_limit);
                parser_->header_limit(static_cast<std::uint32_t>(cfg.maxHeaderBytes - headerBytes_));
            }
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            (inHeader ? headerBytes_ : bodyBytes_) += used;
            if (!inHeader && parser_->chunked() && bodyBytes_ > cfg.maxBodyBytes + cfg.maxHeaderBytes)
                return finishRead(http::error::body_limit);
            if (ec == http::error::need_more) {
                if (used == 0) break;
                continue;
            }
            if (ec) return finishRead(ec);
        }
        if (bodyPhase_ ? parser_->is_done() : parser_->is_header_done()) return finishRead({});
        const std::size_t room = std::min<std::size_t>(65536, buffer_.max_size() - buffer_.size());
        if (room == 0) return finishRead(http::error::buffer_overflow);
        lowest().expires_never();   // the request's own timer bounds the read
        reading_ = true;
        stream_.async_read_some(buffer_.prepare(room),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->reading_ = false;
                                    self->buffer_.commit(n);
                                    if (n > 0) self->idle_ = false;
                                    if (self->timedOut_) return self->finishRead(beast::error::timeout);
                                    if (ec) return self->closeNow();   // gone, reset, TLS ended
                                    self->readSome();
                                });
    }

    void finishRead(beast::error_code ec) {
        if (!ec) return bodyPhase_ ? onBody() : onHeader();
        idle_ = false;
        started_ = Clock::now();
        if (path_.empty()) notePath();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            shared_.metrics.refuse(Refusal::HeadersTooLarge);
            return refuse(http::status::request_header_fields_too_large, replies::kHeadersTooLarge);
        }
        if (ec == http::error::body_limit) {   // a Content-Length over the limit: nothing more is read
            shared_.metrics.refuse(Refusal::TooLarge);
            return refuse(http::status::payload_too_large, replies::kTooLarge);
        }
        if (ec == beast::error::timeout) {
            if (!bodyPhase_ && headerBytes_ == 0 && buffer_.size() == 0) return closeNow();   // idle
            shared_.metrics.refuse(Refusal::Timeout);
            return refuse(http::status::request_timeout, replies::kTooSlow);
        }
        if (ec.category() == beast::http::make_error_code(http::error::bad_method).category()) {
            shared_.metrics.refuse(Refusal::Malformed);
            return refuse(http::status::bad_request, replies::kMalformed);
        }
        closeNow();
    }

    void onHeader() {
        started_ = Clock::now();
        auto& req = parser_->get();
        notePath();
        headerFieldBytes_ = fieldBytes(req);
        arm(shared_.config.requestTimeoutMs);

        const std::size_t hosts = req.count(http::field::host);
        if (hosts > 1 || (req.version() >= 11 && hosts == 0)) {
            shared_.metrics.refuse(Refusal::Malformed);
            return refuse(http::status::bad_request, replies::kMalformed);
        }
        if (path_ == shared_.config.uploadPath && req.method() == http::verb::post) {
            if (parser_->content_length() && *parser_->content_length() > shared_.config.maxBodyBytes) {
                shared_.metrics.refuse(Refusal::TooLarge);
                return refuse(http::status::payload_too_large, replies::kTooLarge);
            }
            int retryAfter = 0;
            if (!shared_.limiter.allow(sender_, retryAfter)) {
                shared_.metrics.refuse(Refusal::RateLimited);
                Reply r = errorReply(http::status::too_many_requests, replies::kTooOften);
                r.retryAfter = retryAfter;
                r.close = true;   // the body is not read
                return send(std::move(r));
            }
        }
        if (req.version() >= 11 && !parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
            return http::async_write(stream_, *cont,
                                     [self = this->shared_from_this(), cont](beast::error_code wrote, std::size_t) {
                                         if (wrote) return self->closeNow();
                                         self->readBody();
                                     });
        }
        readBody();
    }

    // Method, path (without the query, which may hold a player's name) and sender, for the log.
    void notePath() {
        auto& req = parser_->get();
        method_ = std::string(req.method_string());
        const std::string_view target = req.target();
        path_ = std::string(target.substr(0, target.find('?')));
        std::vector<std::string_view> forwarded;
        for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) forwarded.push_back(it->value());
        sender_ = senderAddress(peer_, forwarded, shared_.trusted).to_string();
    }

    void readBody() {
        bodyPhase_ = true;
        readSome();
    }

    void onBody() {
        if (parser_->chunked()) {   // trailer fields count against the header's budget
            const std::size_t all = fieldBytes(parser_->get());
            const std::size_t trailer = all > headerFieldBytes_ ? all - headerFieldBytes_ : 0;
            if (headerBytes_ + extensionBytes_ + trailer > shared_.config.maxHeaderBytes)
                return finishRead(http::error::header_limit);
        }
        disarm();
        route();
    }

    void refuse(http::status status, const char* text) {
        Reply r = errorReply(status, text);
        r.close = true;
        send(std::move(r));
    }

    void route() {
        auto& req = parser_->get();
        const auto& cfg = shared_.config;
        if (path_ == cfg.uploadPath) {
            if (req.method() != http::verb::post) {
                Reply r = errorReply(http::status::method_not_allowed, replies::kWrongMethod);
                r.allow = "POST";
                return send(std::move(r));
            }
            return upload();
        }
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
        if (path_ == "/healthz" && get) return health();
        if (path_ == "/healthz" || path_ == "/metrics" || path_ == "/api/reports" ||
            path_.rfind("/api/reports/", 0) == 0) {
            if (!get) {
                Reply r = errorReply(http::status::method_not_allowed, replies::kWrongMethod);
                r.allow = "GET, HEAD";
                return send(std::move(r));
            }
            return readSide();
        }
        if (isDeskPath(path_)) return deskSide();
        send(errorReply(http::status::not_found, replies::kNoSuchPath));
    }

    // The administrators' pages: read and answered on the readers' pool, like the API.
    void deskSide() {
        auto& req = parser_->get();
        DeskRequest d;
        d.method = std::string(req.method_string());
        d.target = std::string(req.target());
        d.path = path_;
        d.cookie = std::string(req[http::field::cookie]);
        d.contentType = std::string(req[http::field::content_type]);
        d.body = std::move(req.body());
        d.sender = sender_;
        bool viaProxy = false;
        for (const Cidr& c : shared_.trusted) viaProxy = viaProxy || c.contains(peer_);
        d.https = kTls || (viaProxy && beast::iequals(req["X-Forwarded-Proto"], "https"));
        auto self = this->shared_from_this();
        net::post(shared_.readers, [self, d = std::move(d)] {
            DeskResponse page = self->shared_.desk->handle(d);
            Reply r;
            r.status = static_cast<http::status>(page.status);
            r.contentType = std::move(page.contentType);
            r.body = std::move(page.body);
            r.headers = std::move(page.headers);
            net::post(self->stream_.get_executor(), [self, r = std::move(r), stream = std::move(page.stream)]() mutable {
                if (stream) return self->sendStream(std::move(r), std::move(stream));
                self->send(std::move(r));
            });
        });
    }

    // A desk reply whose body comes in pieces (an export): the header, then each piece as a
    // chunk once the one before it is written, so that one piece at a time is held.
    void sendStream(Reply r, std::shared_ptr<DeskStream> stream) {
        const auto& req = parser_->get();
        const bool keepAlive = req.keep_alive() && !shared_.draining && parser_->is_done();
        auto res = std::make_shared<http::response<http::empty_body>>(r.status, req.version() ? req.version() : 11);
        res->set(http::field::server, "corvantis-receiver");
        res->set(http::field::content_type, r.contentType);
        for (const auto& [field, value] : r.headers) res->insert(field, value);
        res->keep_alive(keepAlive);
        res->chunked(true);
        const bool head = req.method() == http::verb::head;
        shared_.metrics.requests++;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        logEvent("%s %s %s %d - %.1fms (streamed)", sender_.c_str(), method_.c_str(), path_.c_str(),
                 static_cast<int>(r.status), ms);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
        lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
        http::async_write_header(stream_, *serializer,
                                 [self = this->shared_from_this(), res, serializer, stream, keepAlive, head,
                                  first = std::move(r.body)](beast::error_code ec, std::size_t) mutable {
                                     if (ec) return self->closeNow();
                                     if (head) return self->endStream(keepAlive);
                                     self->writePiece(std::move(first), true, std::move(stream), keepAlive);
                                 });
    }

    void writePiece(std::string piece, bool more, std::shared_ptr<DeskStream> stream, bool keepAlive) {
        auto buffer = std::make_shared<std::string>(std::move(piece));
        auto written = [self = this->shared_from_this(), buffer, more, stream, keepAlive](beast::error_code ec,
                                                                                         std::size_t) {
            if (ec) return self->closeNow();
            if (!more) return stream->failed() ? self->closeNow() : self->endStream(keepAlive);
            stream->pull([self, stream, keepAlive](std::string next, bool nextMore) {
                net::post(self->stream_.get_executor(), [self, stream, keepAlive, next = std::move(next),
                                                         nextMore]() mutable {
                    self->writePiece(std::move(next), nextMore, std::move(stream), keepAlive);
                });
            });
        };
        lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
        if (buffer->empty()) return net::post(stream_.get_executor(), [written] { written({}, 0); });
        net::async_write(stream_, http::make_chunk(net::buffer(*buffer)), written);
    }

    void endStream(bool keepAlive) {
        net::async_write(stream_, http::make_chunk_last(),
                         [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                             if (ec || !keepAlive) return self->closeNow();
                             self->readHeader();
                         });
    }

    void upload() {
        auto& req = parser_->get();
        std::string& body = req.body();
        Validation v = validateReport(body);
        if (!v.ok) {
            shared_.metrics.refuse(Refusal::Invalid);
            return send(errorReply(http::status::bad_request, replies::kNotAReport));
        }
        auto in = std::make_unique<Incoming>(makeIncoming(std::move(body), std::move(v.report), sender_,
                                                          std::string(req[http::field::user_agent].substr(0, 200)),
                                                          nowMs()));
        auto self = this->shared_from_this();
        bool queued = shared_.commits.submit(std::move(in), [self](Outcome outcome, const std::string& receipt) {
            net::post(self->stream_.get_executor(), [self, outcome, receipt] { self->stored(outcome, receipt); });
        });
        if (!queued) {
            shared_.metrics.refuse(Refusal::Unavailable);
            send(errorReply(http::status::service_unavailable, replies::kCannotStore));
        }
    }

    void stored(Outcome outcome, const std::string& receipt) {
        if (outcome == Outcome::Unavailable) {
            shared_.metrics.refuse(Refusal::Unavailable);
            Reply r = errorReply(http::status::service_unavailable, replies::kCannotStore);
            r.retryAfter = shared_.config.unavailableRetryAfterSec;
            return send(std::move(r));
        }
        (outcome == Outcome::Duplicate ? shared_.metrics.duplicates : shared_.metrics.accepted)++;
        Reply r;
        r.body = replies::receipt(receipt);
        r.receipt = receipt;
        send(std::move(r));
    }

    // Answered from the commit threads' last outcome and the commit queue's probe, never waiting on
    // the readers' pool nor longer than healthProbeTimeoutMs on the store.
    void health() {
        auto self = this->shared_from_this();
        auto answered = std::make_shared<bool>(false);
        auto timer = std::make_shared<net::steady_timer>(stream_.get_executor());
        auto answer = [self, answered, timer](bool ok, const char* reason) {
            if (*answered) return;
            *answered = true;
            timer->cancel();
            if (ok) {
                Reply r;
                r.body = "{\"status\":\"ok\"}";
                return self->send(std::move(r));
            }
            Reply r = errorReply(http::status::service_unavailable, reason);
            r.retryAfter = self->shared_.config.unavailableRetryAfterSec;
            self->send(std::move(r));
        };
        timer->expires_after(std::chrono::milliseconds(shared_.config.healthProbeTimeoutMs));
        timer->async_wait([answer](beast::error_code ec) {
            if (!ec) answer(false, replies::kHealthSlow);
        });
        shared_.commits.health([self, answer](CommitQueue::Health health) {
            const char* reason = health == CommitQueue::Health::CommitFailing ? replies::kHealthCommitFailing
                                 : health == CommitQueue::Health::Unreadable  ? replies::kHealthUnreadable
                                 : health == CommitQueue::Health::Slow        ? replies::kHealthSlow
                                                                          : nullptr;
            net::post(self->stream_.get_executor(), [answer, reason] { answer(reason == nullptr, reason); });
        });
    }

    // Everything that reads the store runs on the readers' pool, off the network threads.
    void readSide() {
        auto& req = parser_->get();
        const std::string target(req.target());
        const std::string token(bearerToken(req[http::field::authorization]));
        const bool loopback = isLoopback(net::ip::make_address(sender_));
        const std::string path = path_;
        auto self = this->shared_from_this();
        net::post(shared_.readers, [self, target, token, loopback, path] {
            Reply r = self->answerRead(target, token, loopback, path);
            net::post(self->stream_.get_executor(), [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
        });
    }

    Reply answerRead(const std::string& target, const std::string& token, bool loopback, const std::string& path) {
        Store& store = shared_.store;
        try {
            const bool tokenOk = !token.empty() && tokenMatches(token, store.tokenHashes());
            if (path == "/metrics") {
                if (!loopback && !tokenOk) return unauthorized();
                Reply r;
                r.body = shared_.metrics.render();
                r.contentType = "text/plain; version=0.0.4; charset=utf-8";
                return r;
            }
            if (!tokenOk) return unauthorized();
            if (path == "/api/reports") {
                const auto q = target.find('?');
                std::vector<QueryParam> params;
                ListQuery query;
                if ((q != std::string::npos && !decodeQuery(target.substr(q + 1), params)) ||
                    !listQueryFrom(params, shared_.config.listDefaultLimit, shared_.config.listMaxLimit, query))
                    return errorReply(http::status::bad_request, replies::kBadQuery);
                const int wanted = query.limit;
                query.limit = wanted + 1;
                auto page = store.list(query);
                const bool more = static_cast<int>(page.size()) > wanted;
                if (more) page.resize(static_cast<std::size_t>(wanted));
                Reply r;
                r.body = listJson(page, more);
                return r;
            }
            const std::string receipt = normalizeReceipt(path.substr(std::string("/api/reports/").size()));
            auto found = receipt.empty() ? std::nullopt : store.get(receipt);
            if (!found) return errorReply(http::status::not_found, replies::kNoSuchReceipt);
            Reply r;
            r.body = reportJson(*found);
            r.receipt = found->receipt;
            return r;
        } catch (const StoreUnavailable&) {
            return errorReply(http::status::service_unavailable, replies::kBusy);
        } catch (const std::exception& e) {
            logEvent("read failed: %s", e.what());
            return errorReply(http::status::internal_server_error, replies::kBusy);
        }
    }

    static Reply unauthorized() {
        Reply r = errorReply(http::status::unauthorized, replies::kNeedToken);
        r.challenge = true;
        return r;
    }

    void send(Reply r) {
        disarm();
        const auto& req = parser_->get();
        const bool keepAlive = !r.close && req.keep_alive() && !shared_.draining && parser_->is_done();
        response_ = std::make_shared<http::response<http::string_body>>(r.status, req.version() ? req.version() : 11);
        auto& res = *response_;
        res.set(http::field::server, "corvantis-receiver");
        res.set(http::field::content_type, r.contentType);
        if (r.retryAfter > 0) res.set(http::field::retry_after, std::to_string(r.retryAfter));
        if (r.allow) res.set(http::field::allow, r.allow);
        if (r.challenge) res.set(http::field::www_authenticate, "Bearer");
        auto given = [&](const char* field) {
            for (const auto& h : r.headers)
                if (beast::iequals(h.first, field)) return true;
            return false;
        };
        // Replies carry the player's or an administrator's data: never cached, never sniffed.
        if (!given("Cache-Control")) res.set(http::field::cache_control, "no-store");
        if (!given("X-Content-Type-Options")) res.set("X-Content-Type-Options", "nosniff");
        if (kTls && shared_.config.hstsMaxAgeSec > 0 && !given("Strict-Transport-Security"))
            res.set(http::field::strict_transport_security, "max-age=" + std::to_string(shared_.config.hstsMaxAgeSec));
        for (const auto& [field, value] : r.headers) res.insert(field, value);
        const bool head = req.method() == http::verb::head;
        res.body() = std::move(r.body);
        res.keep_alive(keepAlive);
        res.prepare_payload();
        if (head) res.body().clear();   // the length stays that of the full reply
        shared_.metrics.requests++;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        logEvent("%s %s %s %d %s %.1fms", sender_.empty() ? peer_.to_string().c_str() : sender_.c_str(),
                 method_.empty() ? "-" : method_.c_str(), path_.empty() ? "-" : path_.c_str(),
                 static_cast<int>(r.status), r.receipt.empty() ? "-" : r.receipt.c_str(), ms);
        lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
        http::async_write(stream_, res, [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            if (ec) return self->closeNow();
            if (!keepAlive) return self->lingerThenClose();
            self->readHeader();
        });
    }

    // No more sending; what the client still sends is dropped for a moment, then the close.
    void lingerThenClose() {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.consume(buffer_.size());
        lingered_ = 0;
        arm(shared_.config.closeLingerMs);
        discard();
    }
    void discard() {
        lowest().expires_never();
        reading_ = true;
        lowest().socket().async_read_some(
            buffer_.prepare(std::min<std::size_t>(16384, buffer_.max_size())),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                self->reading_ = false;
                self->lingered_ += n;
                if (ec || self->timedOut_ || self->lingered_ >= self->shared_.config.closeLingerBytes)
                    return self->closeNow();
                self->discard();
            });
    }

    void closeNow() {
        disarm();
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Shared& shared, tcp::acceptor acceptor, bool tls)
        : shared_(shared), acceptor_(std::move(acceptor)), tls_(tls) {}

    void accept() {
        acceptor_.async_accept(net::make_strand(*shared_.io),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                                   self->onAccept(ec, std::move(socket));
                               });
    }
    void close() {
        beast::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    Shared& shared_;
    tcp::acceptor acceptor_;
    bool tls_;

    void onAccept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            beast::error_code peerEc;
            auto peer = socket.remote_endpoint(peerEc);
            // A trusted proxy carries many senders: only the overall cap holds for it.
            std::string group;
            if (!peerEc && !isTrusted(shared_, peer.address())) group = addressGroup(peer.address());
            if (peerEc ||
                shared_.metrics.openConnections.load() >= static_cast<std::int64_t>(shared_.config.maxConnections)) {
                shared_.metrics.connectionsRefused++;
                socket.close(peerEc);
            } else if (!group.empty() && !takeAddressSlot(shared_, group)) {
                shared_.metrics.connectionsRefused++;
                socket.close(peerEc);
            } else {
                socket.set_option(tcp::no_delay(true), peerEc);
                if (tls_) {
                    std::shared_ptr<ssl::context> tls;
                    {
                        std::lock_guard<std::mutex> lock(shared_.tlsMu);
                        tls = shared_.tls;
                    }
                    ssl::context& context = *tls;
                    std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                        shared_, peer.address(), std::move(group), std::move(tls), std::move(socket), context)
                        ->start();
                } else {
                    std::make_shared<Session<beast::tcp_stream>>(shared_, peer.address(), std::move(group), nullptr,
                                                                 std::move(socket))
                        ->start();
                }
            }
        } else {
            // Out of descriptors and the like: pause a moment rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        accept();
    }
};

}  // namespace

namespace {
// Room for the connection cap and the store's own files: the soft limit of open files is
// raised towards the hard one when it is lower.
void raiseOpenFileLimit(std::size_t connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t want = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 256);
    if (limit.rlim_cur < want) {
        limit.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
}  // namespace

int serve(const Config& config, Store& store, CommitQueue& commits, Metrics& metrics) {
    raiseOpenFileLimit(config.maxConnections);
    std::vector<Cidr> trusted;
    try {
        for (const std::string& c : config.trustedProxies) trusted.push_back(parseCidr(c));
    } catch (const std::exception& e) {
        logEvent("cannot start: %s", e.what());
        return 1;
    }

    std::shared_ptr<ssl::context> tls;
    const bool tlsOn = !config.tlsCert.empty() || !config.tlsKey.empty();
    if (tlsOn) {
        try {
            tls = loadTls(config);
        } catch (const std::exception& e) {
            logEvent("cannot start: TLS certificate or key: %s", e.what());
            return 1;
        }
    }

    // Declared before the loop so that handlers still queued in it, which hold sessions
    // pointing here, are destroyed first.
    net::thread_pool readers(static_cast<std::size_t>(std::max(1, config.readerThreads)));
    Shared shared{config, store, commits, metrics, nullptr, readers,
                  RateLimiter(config.ratePerMinute, config.rateBurst, config.rateTableMax), trusted, {}, {}, {}, {},
                  {}, {}, {}, tls};
    net::io_context io(std::max(1, config.ioThreads));
    shared.io = &io;
    shared.desk = std::make_unique<Desk>(config, store);

    std::string host;
    unsigned short port = 0;
    tcp::acceptor acceptor(io);
    try {
        parseListen(config.listen, host, port);
        tcp::endpoint endpoint(net::ip::make_address(host), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        logEvent("cannot start: listen on %s: %s", config.listen.c_str(), e.what());
        return 1;
    }
    const unsigned short bound = acceptor.local_endpoint().port();
    if (!config.portFile.empty()) {
        const std::string tmp = config.portFile + ".tmp";
        errno = 0;
        std::ofstream out(tmp);
        out << bound << "\n";
        out.close();
        if (!out || std::rename(tmp.c_str(), config.portFile.c_str()) != 0) {
            logEvent("cannot start: cannot write the port file %s: %s", config.portFile.c_str(),
                     errno ? std::strerror(errno) : "write failed");
            std::remove(tmp.c_str());
            return 1;
        }
    }
    auto listener = std::make_shared<Listener>(shared, std::move(acceptor), tlsOn);
    listener->accept();

    // Retention: at start, then at every interval.
    net::steady_timer retention(io);
    std::function<void()> prune = [&] {
        const std::int64_t before = nowMs() - static_cast<std::int64_t>(config.keepDays) * 86400000LL;
        commits.post([before](Store& s) {
            const std::int64_t n = s.prune(before);
            if (n > 0) logEvent("retention removed %lld reports", static_cast<long long>(n));
        });
        retention.expires_after(std::chrono::seconds(config.retentionIntervalSec));
        retention.async_wait([&](beast::error_code ec) {
            if (!ec && !shared.draining) prune();
        });
    };
    prune();

    // SIGHUP: the certificate and key are read again for new connections (a renewed
    // certificate without a restart); a failed reload keeps the previous ones.
    net::signal_set hangup(io, SIGHUP);
    std::function<void()> onHangup = [&] {
        hangup.async_wait([&](beast::error_code ec, int) {
            if (ec) return;
            if (!tlsOn) {
                logEvent("SIGHUP: nothing to reload (no TLS)");
            } else {
                try {
                    auto fresh = loadTls(config);
                    {
                        std::lock_guard<std::mutex> lock(shared.tlsMu);
                        shared.tls = std::move(fresh);
                    }
                    logEvent("SIGHUP: TLS certificate and key reloaded from %s", config.tlsCert.c_str());
                } catch (const std::exception& e) {
                    logEvent("SIGHUP: TLS reload failed, keeping the previous certificate: %s", e.what());
                }
            }
            onHangup();
        });
    };
    onHangup();

    net::steady_timer deadline(io);
    net::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](beast::error_code ec, int) {
        if (ec) return;
        logEvent("stopping: no new connections, finishing what is in flight");
        shared.draining = true;
        hangup.cancel();
        listener->close();
        retention.cancel();
        std::vector<std::function<void()>> drainers;
        {
            std::lock_guard<std::mutex> lock(shared.sessionsMu);
            for (auto& [_, d] : shared.drainers) drainers.push_back(d);
        }
        for (auto& d : drainers) d();
        deadline.expires_after(std::chrono::milliseconds(config.drainTimeoutMs));
        deadline.async_wait([&](beast::error_code e) {
            if (!e) {
                logEvent("stopping: drain time-out, closing the rest");
                io.stop();
            }
        });
    });

    logEvent("listening on %s port %u%s, store %s", host.c_str(), bound, tlsOn ? " (TLS)" : "",
             config.database.empty() ? "SQLite" : "PostgreSQL");

    // The deadline timer keeps the loop alive during the drain; it is cancelled once
    // every session has ended (checked below).
    net::steady_timer idleCheck(io);
    std::function<void()> watch = [&] {
        idleCheck.expires_after(std::chrono::milliseconds(50));
        idleCheck.async_wait([&](beast::error_code ec) {
            if (ec) return;
            if (shared.draining && metrics.openConnections.load() == 0) {
                deadline.cancel();
                return;
            }
            watch();
        });
    };
    watch();

    std::vector<std::thread> threads;
    for (int i = 1; i < std::max(1, config.ioThreads); ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    commits.stop();   // commits whatever is still queued
    readers.join();
    shared.desk->stop();   // the exports' threads
    logEvent("stopped");
    return 0;
}

}  // namespace receiver
