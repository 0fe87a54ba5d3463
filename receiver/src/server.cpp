/*
 * Runs the receiver's HTTP server, plain or over TLS, from start-up to an orderly stop. An accept
 * loop makes a session for each connection, which reads one request at a time on its own strand
 * and refuses what is too large, too slow or too frequent. Uploads go to the writer, and store
 * reads and desk pages to a thread pool; both post their result back to the strand, where the
 * reply is written. Sessions share one state object, which must outlive the event loop. On a
 * signal the server stops accepting, closes idle connections and gives the others a limited time
 * to finish.
 */
#include "server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <unordered_map>

#include "api.h"
#include "log.h"
#include "net.h"
#include "rate_limit.h"
#include "receipts.h"
#include "replies.h"
#include "tokens.h"
#include "validation.h"
#include "web/desk.h"

namespace receiver {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json; charset=utf-8";

// Lives in the frame of serve() and is reached by reference from the listener and each session.
// The references in it belong to the caller of serve(), which must keep them alive until that
// returns.
struct Shared {
    const Config& config;
    Store& store;
    Writer& writer;
    Metrics& metrics;
    net::io_context* io;
    net::thread_pool& readers;
    RateLimiter limiter;
    std::vector<Cidr> trusted;
    // Atomic because sessions on different strands read it while the signal handler sets it.
    std::atomic<bool> draining{false};
    // Guards drainers. The map is keyed by the session's bare address and holds plain functions,
    // so that TLS and plain sessions, which are different types, fit in one map.
    std::mutex sessionsMu;
    std::unordered_map<void*, std::function<void()>> drainers;   // one per open session
    std::unique_ptr<Desk> desk;                                  // the administrators' pages
};

// What a handler wants answered, before it becomes an HTTP message in send() or sendStream(). The
// defaults give a 200 with JSON; in send(), a zero retryAfter, a null allow or a false challenge
// leaves that header out.
struct Reply {
    http::status status = http::status::ok;
    std::string body;
    std::string contentType = kJson;
    std::string receipt;              // for the log line
    int retryAfter = 0;
    bool close = false;
    // A borrowed pointer, set here from string literals, so nothing frees it.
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
    // The trailing arguments build the stream: a socket for plain TCP, a socket and the TLS
    // context otherwise. The connection is counted here, before the listener accepts the next one,
    // which keeps the check against maxConnections exact.
    template <class... Args>
    Session(Shared& shared, net::ip::address peer, Args&&... args)
        : shared_(shared), peer_(peer), stream_(std::forward<Args>(args)...) {
        shared_.metrics.openConnections++;
    }
    // Runs when the last pending handler lets go of its shared pointer. It takes sessionsMu, so no
    // code may drop what could be the last reference to a session while holding that lock.
    ~Session() {
        shared_.metrics.openConnections--;
        std::lock_guard<std::mutex> lock(shared_.sessionsMu);
        shared_.drainers.erase(this);
    }

    // Runs the first steps on the connection's own strand, as everything after them.
    void start() {
        // The socket was accepted on a strand, which is the stream's executor. Handlers of one
        // session therefore do not overlap, and its members need no lock.
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

private:
    void begin() {
        {
            // Registered here and not in the constructor, where shared_from_this() does not work
            // yet. The pointer is weak so that the map does not keep a finished session alive.
            std::weak_ptr<Session> weak = this->shared_from_this();
            std::lock_guard<std::mutex> lock(shared_.sessionsMu);
            shared_.drainers[this] = [weak] {
                // Called from the signal handler's thread, so the work is posted to the strand,
                // where idle_ may be read.
                if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->drain(); });
            };
        }
        if constexpr (kTls) {
            // The handshake has a deadline too, so a client that connects and stays silent does
            // not hold its place. During it idle_ is false and drain() does nothing; readHeader()
            // then notices the stop by itself.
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
    Stream stream_;
    beast::flat_buffer buffer_;
    // A parser serves a single message, so readHeader() makes a new one for each request. Until
    // then it stays in place, because send() and sendStream() still read the request's method,
    // version and keep-alive wish from it.
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<http::response<http::string_body>> response_;
    Clock::time_point started_;
    std::string method_, path_, sender_;
    bool idle_ = false;      // waiting for the first byte of a next request
    bool first_ = true;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

    void drain() {
        // A session busy with a request is left to finish; its reply then goes out without
        // keep-alive because draining is set.
        if (idle_) closeNow();
    }

    void readHeader() {
        // Closes the gap around the stop signal. A session registered too late for its drainer to
        // be called registered after draining was set, and so sees it here.
        if (shared_.draining) return closeNow();
        method_.clear();
        path_.clear();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shared_.config.maxHeaderBytes));
        parser_->body_limit(shared_.config.maxBodyBytes);
        // Bytes left over from the previous read mean that the client has already begun its next
        // request, so the connection does not count as idle.
        idle_ = buffer_.size() == 0;
        // A new connection has requestTimeoutMs to send its first header; between requests
        // idleTimeoutMs applies instead.
        lowest().expires_after(std::chrono::milliseconds(first_ ? shared_.config.requestTimeoutMs
                                                                : shared_.config.idleTimeoutMs));
        first_ = false;
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec) {
        const bool wasIdle = idle_;
        idle_ = false;
        // The logged duration starts when the header is in, so it leaves out the idle wait before
        // it but includes the time taken to read the body.
        started_ = Clock::now();
        if (ec == http::error::header_limit) {
            shared_.metrics.refuse(Refusal::HeadersTooLarge);
            return refuse(http::status::request_header_fields_too_large, replies::kHeadersTooLarge);
        }
        if (ec == http::error::body_limit) {   // a Content-Length over the limit: nothing more is read
            shared_.metrics.refuse(Refusal::TooLarge);
            notePath();
            return refuse(http::status::payload_too_large, replies::kTooLarge);
        }
        if (ec == beast::error::timeout) {
            // A connection that ran out without sending a byte had no request to refuse, so it is
            // closed without a count or a log line.
            if (wasIdle && buffer_.size() == 0) return closeNow();
            shared_.metrics.refuse(Refusal::Timeout);
            return refuse(http::status::request_timeout, replies::kTooSlow);
        }
        if (ec) return closeNow();

        auto& req = parser_->get();
        notePath();
        // Starts a new window for the body, in place of what remained of the header's. It also
        // covers the 100 Continue below, as readBody() sets no deadline of its own.
        lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));

        if (path_ == shared_.config.uploadPath && req.method() == http::verb::post) {
            if (parser_->content_length() && *parser_->content_length() > shared_.config.maxBodyBytes) {
                shared_.metrics.refuse(Refusal::TooLarge);
                return refuse(http::status::payload_too_large, replies::kTooLarge);
            }
            int retryAfter = 0;
            // Asked before the body is read and before any 100 Continue, so that a sender over its
            // rate costs no body transfer. Only uploads are counted against the limiter.
            if (!shared_.limiter.allow(sender_, retryAfter)) {
                shared_.metrics.refuse(Refusal::RateLimited);
                Reply r = errorReply(http::status::too_many_requests, replies::kTooOften);
                r.retryAfter = retryAfter;
                r.close = true;   // the body is not read
                return send(std::move(r));
            }
        }
        // Such a client holds its body back until it is told to go on. The interim response is
        // captured by the handler because async_write keeps only a reference to it.
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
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
        // "/api/reports?name=x" becomes "/api/reports"; without a question mark find() gives npos
        // and the whole target is kept.
        path_ = std::string(target.substr(0, target.find('?')));
        // The address behind the trusted proxies, not necessarily the peer's. The rate limit, the
        // stored report, the loopback test and the log all go by this value.
        sender_ = senderAddress(peer_, req["X-Forwarded-For"], shared_.trusted).to_string();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        // Reached by a chunked body, which announces no length: the excess shows only while
        // reading. A Content-Length over the limit has already been refused in onHeader().
        if (ec == http::error::body_limit) {
            shared_.metrics.refuse(Refusal::TooLarge);
            return refuse(http::status::payload_too_large, replies::kTooLarge);
        }
        if (ec == beast::error::timeout) {
            shared_.metrics.refuse(Refusal::Timeout);
            return refuse(http::status::request_timeout, replies::kTooSlow);
        }
        if (ec) return closeNow();
        route();
    }

    // For requests that were not read to their end. The connection closes after the reply, since
    // what is left of the request would otherwise be taken for the next one.
    void refuse(http::status status, const char* text) {
        Reply r = errorReply(status, text);
        r.close = true;
        send(std::move(r));
    }

    void route() {
        auto& req = parser_->get();
        const auto& cfg = shared_.config;
        // Tested first, so the configured upload path wins over the built-in paths and the desk's.
        if (path_ == cfg.uploadPath) {
            if (req.method() != http::verb::post) {
                Reply r = errorReply(http::status::method_not_allowed, replies::kWrongMethod);
                r.allow = "POST";
                return send(std::move(r));
            }
            return upload();
        }
        // HEAD takes the same way as GET; send() drops the body at the end.
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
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
        // The body is moved out and not copied. That is fine for the reply, which needs only the
        // request's header fields from the parser.
        d.body = std::move(req.body());
        d.sender = sender_;
        bool viaProxy = false;
        // X-Forwarded-Proto counts only when the direct peer is one of the trusted proxies,
        // because any client can write that header.
        for (const Cidr& c : shared_.trusted) viaProxy = viaProxy || c.contains(peer_);
        d.https = kTls || (viaProxy && beast::iequals(req["X-Forwarded-Proto"], "https"));
        auto self = this->shared_from_this();
        // The pool thread works on its own copy of the request and leaves the parser and the
        // stream alone. With more than one reader thread, handle() is called concurrently.
        net::post(shared_.readers, [self, d = std::move(d)] {
            DeskResponse page = self->shared_.desk->handle(d);
            Reply r;
            r.status = static_cast<http::status>(page.status);
            r.contentType = std::move(page.contentType);
            r.body = std::move(page.body);
            r.headers = std::move(page.headers);
            // Back to the strand before the stream is touched. A page with a stream goes out in
            // pieces, any other as one message.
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
        // Worked out once and handed along the chain of writes, so a stop signal during a long
        // export does not change what the header told the client.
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
        // The serializer refers to *res and the write refers to the serializer, so the handler
        // holds both until the header is out.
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

    // Writes one piece and then, while more is true, asks the stream for the next. The first call
    // carries the page's own body with more set, so the stream is pulled at least once: "a"
    // (more), "b" (more), "" (no more) gives two chunks and then the end mark.
    void writePiece(std::string piece, bool more, std::shared_ptr<DeskStream> stream, bool keepAlive) {
        auto buffer = std::make_shared<std::string>(std::move(piece));
        auto written = [self = this->shared_from_this(), buffer, more, stream, keepAlive](beast::error_code ec,
                                                                                         std::size_t) {
            if (ec) return self->closeNow();
            // After a failure the connection is cut without the closing chunk, so the client can
            // tell a broken export from a complete one.
            if (!more) return stream->failed() ? self->closeNow() : self->endStream(keepAlive);
            // The answer may arrive on another thread, so it is posted to the strand before the
            // next write.
            stream->pull([self, stream, keepAlive](std::string next, bool nextMore) {
                net::post(self->stream_.get_executor(), [self, stream, keepAlive, next = std::move(next),
                                                         nextMore]() mutable {
                    self->writePiece(std::move(next), nextMore, std::move(stream), keepAlive);
                });
            });
        };
        lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
        // A chunk of length zero would mark the end of the body, so an empty piece is not written.
        // The handler is posted and not called directly, which keeps a run of empty pieces from
        // nesting ever deeper.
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
        auto in = std::make_unique<Incoming>();
        // The hash has to be taken before the next line moves the body away.
        in->bodyHash = sha256Hex(body);
        in->body = std::move(body);
        in->sender = sender_;
        // At most 200 bytes are kept; a shorter value is taken whole.
        in->userAgent = std::string(req[http::field::user_agent].substr(0, 200));
        in->receivedMs = nowMs();
        in->report = std::move(v.report);
        auto self = this->shared_from_this();
        // The reply waits for the writer's outcome, so a receipt is not sent for a report that is
        // merely queued. The callback holds the session alive and returns to the strand to answer.
        bool queued = shared_.writer.submit(std::move(in), [self](Outcome outcome, const std::string& receipt) {
            net::post(self->stream_.get_executor(), [self, outcome, receipt] { self->stored(outcome, receipt); });
        });
        // This branch replies at once, so it relies on submit() not calling back after it has
        // returned false; otherwise two replies would go out for one request.
        if (!queued) {
            shared_.metrics.refuse(Refusal::Unavailable);
            send(errorReply(http::status::service_unavailable, replies::kCannotStore));
        }
    }

    void stored(Outcome outcome, const std::string& receipt) {
        // A duplicate is answered just like a new report, with 200 and a receipt, and differs only
        // in the counter. A client that sends its report again after a lost reply thus still
        // succeeds.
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

    // Everything that reads the store runs on the readers' pool, off the network threads.
    void readSide() {
        auto& req = parser_->get();
        // Copies, because the pool thread must not read the parser or the session's strings, which
        // belong to the strand.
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

    // Runs on a pool thread and uses only its arguments and the shared state. Access narrows step
    // by step: /healthz is open, /metrics needs a loopback sender or a token, and the report paths
    // need a token.
    Reply answerRead(const std::string& target, const std::string& token, bool loopback, const std::string& path) {
        Store& store = shared_.store;
        try {
            if (path == "/healthz") {
                if (!store.healthy()) return errorReply(http::status::service_unavailable, replies::kCannotStore);
                Reply r;
                r.body = "{\"status\":\"ok\"}";
                return r;
            }
            // A request without a token skips the store here, so /metrics over loopback still
            // answers while the store is unavailable.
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
                // Asks for one row more than wanted, to learn whether another page exists. With a
                // limit of 50, 51 rows mean more is true and the last is cut off; 50 or fewer mean
                // the list ends here.
                query.limit = wanted + 1;
                auto page = store.list(query);
                const bool more = static_cast<int>(page.size()) > wanted;
                if (more) page.resize(static_cast<std::size_t>(wanted));
                Reply r;
                r.body = listJson(page, more);
                return r;
            }
            const std::string receipt = normalizeReceipt(path.substr(std::string("/api/reports/").size()));
            // Text that is no receipt normalizes to empty and gets the same 404 as an unknown one,
            // without a query.
            auto found = receipt.empty() ? std::nullopt : store.get(receipt);
            if (!found) return errorReply(http::status::not_found, replies::kNoSuchReceipt);
            Reply r;
            r.body = reportJson(*found);
            r.receipt = found->receipt;
            return r;
        } catch (const StoreUnavailable&) {
            return errorReply(http::status::service_unavailable, replies::kBusy);
        } catch (const std::exception& e) {
            // The detail goes to the log only; the client gets a general text.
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
        const auto& req = parser_->get();
        // is_done() matters when a reply goes out before the body was read: the unread bytes would
        // otherwise be parsed as the next request.
        const bool keepAlive = !r.close && req.keep_alive() && !shared_.draining && parser_->is_done();
        // Kept in a member because async_write holds only a reference; the next reply replaces it
        // after this write has ended.
        response_ = std::make_shared<http::response<http::string_body>>(r.status, req.version() ? req.version() : 11);
        auto& res = *response_;
        res.set(http::field::server, "corvantis-receiver");
        res.set(http::field::content_type, r.contentType);
        if (r.retryAfter > 0) res.set(http::field::retry_after, std::to_string(r.retryAfter));
        if (r.allow) res.set(http::field::allow, r.allow);
        if (r.challenge) res.set(http::field::www_authenticate, "Bearer");
        // insert() adds where set() would replace, so a field that occurs twice, such as
        // Set-Cookie, keeps both lines.
        for (const auto& [field, value] : r.headers) res.insert(field, value);
        const bool head = req.method() == http::verb::head;
        res.body() = std::move(r.body);
        res.keep_alive(keepAlive);
        // Derives Content-Length from the body, so it must come after the body is set and before
        // HEAD clears it.
        res.prepare_payload();
        if (head) res.body().clear();   // the length stays that of the full reply
        shared_.metrics.requests++;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        // The sender is still empty when a first request fails before notePath(), and the peer's
        // address stands in for it.
        logEvent("%s %s %s %d %s %.1fms", sender_.empty() ? peer_.to_string().c_str() : sender_.c_str(),
                 method_.empty() ? "-" : method_.c_str(), path_.empty() ? "-" : path_.c_str(),
                 static_cast<int>(r.status), r.receipt.empty() ? "-" : r.receipt.c_str(), ms);
        lowest().expires_after(std::chrono::milliseconds(shared_.config.requestTimeoutMs));
        http::async_write(stream_, res, [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            if (ec || !keepAlive) return self->closeNow();
            self->readHeader();
        });
    }

    // Closing makes a pending read or write end with an error, whose handler calls this again; a
    // second call does no harm, as errors are ignored. The session goes away once those handlers
    // have run.
    void closeNow() {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Shared& shared, tcp::acceptor acceptor, ssl::context* tls)
        : shared_(shared), acceptor_(std::move(acceptor)), tls_(tls) {}

    void accept() {
        // Gives each new socket its own strand. Only one accept is pending at a time, the next
        // being asked for at the end of onAccept().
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
    ssl::context* tls_;

    void onAccept(beast::error_code ec, tcp::socket socket) {
        // Returning without a new accept() ends the loop and releases the handler's hold on the
        // listener.
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            beast::error_code peerEc;
            auto peer = socket.remote_endpoint(peerEc);
            // Over the cap, or when the peer has already gone, the socket is closed without a
            // reply. No session is made, so the count stays as it was.
            if (peerEc || shared_.metrics.openConnections.load() >= static_cast<std::int64_t>(shared_.config.maxConnections)) {
                socket.close(peerEc);
            } else {
                socket.set_option(tcp::no_delay(true), peerEc);
                if (tls_)
                    std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(shared_, peer.address(),
                                                                                    std::move(socket), *tls_)
                        ->start();
                else
                    std::make_shared<Session<beast::tcp_stream>>(shared_, peer.address(), std::move(socket))->start();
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
    // With 1000 connections the aim is 1256 files: a soft limit of 1024 is raised to that, unless
    // the hard limit is lower and caps it. If raising fails, the server runs on with the limit it
    // has.
    const rlim_t want = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 256);
    if (limit.rlim_cur < want) {
        limit.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
}  // namespace

// Blocks until the server has stopped. Returns 1 when it cannot start, with the reason in the log,
// and 0 after a stop.
int serve(const Config& config, Store& store, Writer& writer, Metrics& metrics) {
    raiseOpenFileLimit(config.maxConnections);
    std::vector<Cidr> trusted;
    try {
        for (const std::string& c : config.trustedProxies) trusted.push_back(parseCidr(c));
    } catch (const std::exception& e) {
        logEvent("cannot start: %s", e.what());
        return 1;
    }

    std::optional<ssl::context> tls;
    // Either setting alone turns TLS on, so a forgotten half ends in a start error and not in a
    // server that quietly speaks plain HTTP.
    if (!config.tlsCert.empty() || !config.tlsKey.empty()) {
        try {
            tls.emplace(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::single_dh_use);
            tls->use_certificate_chain_file(config.tlsCert);
            tls->use_private_key_file(config.tlsKey, ssl::context::pem);
        } catch (const std::exception& e) {
            logEvent("cannot start: TLS certificate or key: %s", e.what());
            return 1;
        }
    }

    // Declared before the loop so that handlers still queued in it, which hold sessions
    // pointing here, are destroyed first.
    net::thread_pool readers(static_cast<std::size_t>(std::max(1, config.readerThreads)));
    Shared shared{config, store, writer, metrics, nullptr, readers,
                  RateLimiter(config.ratePerMinute, config.rateBurst, config.rateTableMax), trusted, {}, {}, {}, {}};
    net::io_context io(std::max(1, config.ioThreads));
    // The loop is declared after shared, so its address is filled in here, before the first accept
    // uses it.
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
    // Asked from the socket, since a configured port of 0 lets the system choose one.
    const unsigned short bound = acceptor.local_endpoint().port();
    if (!config.portFile.empty()) {
        // Written under another name and then renamed, so that a program waiting for the file does
        // not read it half written. The temporary stream closes at the end of this statement,
        // before the rename.
        std::ofstream(config.portFile + ".tmp") << bound << "\n";
        std::rename((config.portFile + ".tmp").c_str(), config.portFile.c_str());
    }
    auto listener = std::make_shared<Listener>(shared, std::move(acceptor), tls ? &*tls : nullptr);
    listener->accept();

    // Retention: at start, then at every interval.
    net::steady_timer retention(io);
    std::function<void()> prune = [&] {
        // The cast keeps the product in 64 bits: 30 days are 2592000000 ms, more than a 32-bit int
        // holds.
        const std::int64_t before = nowMs() - static_cast<std::int64_t>(config.keepDays) * 86400000LL;
        writer.post([before](Store& s) {
            const std::int64_t n = s.prune(before);
            if (n > 0) logEvent("retention removed %lld reports", static_cast<long long>(n));
        });
        retention.expires_after(std::chrono::seconds(config.retentionIntervalSec));
        retention.async_wait([&](beast::error_code ec) {
            // The flag is checked as well because a timer that had already expired when it was
            // cancelled still arrives without an error.
            if (!ec && !shared.draining) prune();
        });
    };
    prune();

    net::steady_timer deadline(io);
    net::signal_set signals(io, SIGTERM, SIGINT);
    // Waits for one signal only; a second one during the drain neither restarts nor shortens it.
    signals.async_wait([&](beast::error_code ec, int) {
        if (ec) return;
        logEvent("stopping: no new connections, finishing what is in flight");
        // Set before the drainers are copied, so that a session registering in between finds the
        // flag in readHeader().
        shared.draining = true;
        listener->close();
        retention.cancel();
        // Copied so that they run without the lock: a drainer may release the last reference to a
        // session, whose destructor takes sessionsMu itself.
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
                // Gives up on the sessions still open; run() returns in each thread and the
                // shutdown below goes on.
                io.stop();
            }
        });
    });

    logEvent("listening on %s port %u%s, store %s", host.c_str(), bound, tls ? " (TLS)" : "",
             config.database.empty() ? "SQLite" : "PostgreSQL");

    // The deadline timer keeps the loop alive during the drain; it is cancelled once
    // every session has ended (checked below).
    net::steady_timer idleCheck(io);
    // Looks every 50 ms whether the drain is complete. Until then its timer also keeps the loop
    // running while a session merely waits for the writer or a reader. When the last session is
    // gone it does not re-arm, and with the deadline cancelled the loop runs out of work.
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
    // Starts at 1 because the calling thread runs the loop too: four I/O threads mean three
    // started here.
    for (int i = 1; i < std::max(1, config.ioThreads); ++i) threads.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : threads) t.join();
    // The loop has ended but still exists, so results the writer and the readers post from here on
    // are queued and later destroyed with it, not run.
    writer.stop();   // commits whatever is still queued
    readers.join();
    shared.desk->stop();   // the exports' threads
    logEvent("stopped");
    return 0;
}

}  // namespace receiver
