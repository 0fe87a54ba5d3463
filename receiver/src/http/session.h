// One connection, plain or TLS: reads its requests one after the other (keep-alive) within
// their limits and time-outs, hands each whole request to the routes, writes the reply and
// reads the next one or closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <type_traits>

#include "http/beast.h"
#include "http/exchange.h"
#include "http/request_limits.h"
#include "http/routes.h"
#include "http/server_state.h"
#include "util/log.h"

namespace receiver::httpd {

// Everything a session does runs on its strand (the executor of its stream); it lives as
// long as an operation holds it. A request that does not arrive within requestTimeoutMs (the
// next one: idleTimeoutMs) is answered 408, or the idle connection closed; a request over a
// limit is answered and the connection closed after a short linger.
template <class Stream>
class Session final : public Exchange, public std::enable_shared_from_this<Session<Stream>> {
public:
    // group: the address's slot taken for this connection (empty: none), given back when
    // the session ends; tls keeps the context of a TLS stream alive as long as the stream.
    template <class... Args>
    Session(ServerState& state, net::ip::address peer, std::string group, std::shared_ptr<ssl::context> tls,
            Args&&... args);
    ~Session() override;

    // Runs the first steps on the connection's own strand, as everything after them.
    void start() {
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
    }

    Request& request() override { return parser_->get(); }
    const std::string& path() const override { return path_; }
    const std::string& sender() const override { return sender_; }
    const net::ip::address& peer() const override { return peer_; }
    bool tls() const override { return kTls; }
    net::any_io_executor strand() override { return stream_.get_executor(); }
    void send(Reply r) override;
    void sendStream(Reply r, std::shared_ptr<DeskStream> stream) override;

private:
    using Clock = std::chrono::steady_clock;
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    ServerState& state_;
    net::ip::address peer_;
    std::string group_;
    std::shared_ptr<ssl::context> tls_;
    Stream stream_;
    beast::flat_buffer buffer_;   // bounded: a header, a chunk line or a trailer section beyond it is refused
    net::steady_timer timer_;     // the time the request (or the next one) has to arrive
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunkHeader_;
    // The header fields of the request being read and of its reply: in arenaBytes_ (more
    // from the heap), all given back before the next request.
    alignas(std::max_align_t) unsigned char arenaBytes_[kSessionArenaBytes];
    std::pmr::monotonic_buffer_resource arena_{arenaBytes_, sizeof arenaBytes_};
    std::optional<RequestParser> parser_;
    std::optional<Response> response_;   // the reply being written
    Clock::time_point started_;
    std::string method_, path_, sender_;
    std::string peerText_;   // the peer's address as text, for a line without a sender
    bool idle_ = false;       // waiting for the first byte of a next request
    bool first_ = true;
    bool bodyPhase_ = false;  // reading the body (else the header)
    bool reading_ = false;    // a read is outstanding
    bool timedOut_ = false;
    unsigned timerGen_ = 0;
    std::size_t lingered_ = 0;   // bytes dropped after the last reply
    RequestBytes bytes_;         // this request's

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
    void begin();
    void drain() {
        if (idle_) closeNow();
    }
    void arm(int ms);
    void disarm() {
        ++timerGen_;
        timer_.cancel();
    }
    void readHeader();
    void readSome();
    void finishRead(beast::error_code ec);
    void onHeader();
    void notePath();
    void readBody() {
        bodyPhase_ = true;
        readSome();
    }
    void onBody();
    // The request's line in the access log; GET /healthz and /metrics only when configured.
    void logRequest(int status, std::string_view receipt, bool streamed) {
        if (!state_.config.logHealthRequests && (path_ == "/healthz" || path_ == "/metrics")) return;
        AccessLine line;
        line.sender = sender_;
        if (line.sender.empty()) {
            peerText_ = peer_.to_string();
            line.sender = peerText_;
        }
        line.method = method_;
        line.path = path_;
        line.status = status;
        line.receipt = receipt;
        line.ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
        line.streamed = streamed;
        logAccess(line);
    }
    void refuse(http::status status, const char* text) {
        Reply r = errorReply(status, text);
        r.close = true;
        send(std::move(r));
    }
    void writePiece(std::string piece, bool more, std::shared_ptr<DeskStream> stream, bool keepAlive);
    void endStream(bool keepAlive);
    void lingerThenClose();
    void discard();
    void closeNow();
};

template <class Stream>
template <class... Args>
Session<Stream>::Session(ServerState& state, net::ip::address peer, std::string group,
                         std::shared_ptr<ssl::context> tls, Args&&... args)
    : state_(state),
      peer_(peer),
      group_(std::move(group)),
      tls_(std::move(tls)),
      stream_(std::forward<Args>(args)...),
      buffer_(state.config.maxHeaderBytes + kReadSlackBytes),
      timer_(stream_.get_executor()) {
    state_.metrics.openConnections++;
    onChunkHeader_ = [this](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        bytes_.extensions += extensions.size();
        if (bytes_.header + bytes_.extensions > state_.config.maxHeaderBytes) ec = http::error::header_limit;
    };
}

template <class Stream>
Session<Stream>::~Session() {
    state_.metrics.openConnections--;
    if (!group_.empty()) state_.slots.give(group_);
    state_.sessions.remove(this);
}

template <class Stream>
void Session<Stream>::begin() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    state_.sessions.add(this, [weak] {
        if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->drain(); });
    });
    if constexpr (kTls) {
        lowest().expires_after(std::chrono::milliseconds(state_.config.requestTimeoutMs));
        stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->closeNow();
            self->readHeader();
        });
    } else {
        readHeader();
    }
}

// The request's time-out: when it passes, the outstanding read is cancelled (the socket
// stays open) and the request is answered 408.
template <class Stream>
void Session<Stream>::arm(int ms) {
    const unsigned gen = ++timerGen_;
    timedOut_ = false;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = this->shared_from_this(), gen](beast::error_code ec) {
        if (ec || gen != self->timerGen_) return;
        self->timedOut_ = true;
        if (self->reading_) self->lowest().cancel();
    });
}

template <class Stream>
void Session<Stream>::readHeader() {
    if (state_.draining) return closeNow();
    method_.clear();
    path_.clear();
    sender_.clear();
    response_.reset();
    parser_.reset();
    arena_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAllocator(&arena_)));
    parser_->header_limit(static_cast<std::uint32_t>(state_.config.maxHeaderBytes));
    parser_->body_limit(state_.config.maxBodyBytes);
    parser_->on_chunk_header(onChunkHeader_);
    bytes_ = RequestBytes{};
    bodyPhase_ = false;
    idle_ = buffer_.size() == 0;
    arm(first_ ? state_.config.requestTimeoutMs : state_.config.idleTimeoutMs);
    first_ = false;
    readSome();
}

// Parses what is buffered and reads more, until the header (or, in the body phase, the
// whole request) is in.
template <class Stream>
void Session<Stream>::readSome() {
    if (timedOut_) return finishRead(beast::error::timeout);
    const Parsed parsed = parseBuffered(*parser_, buffer_, bytes_, bodyPhase_, state_.config);
    if (parsed.error) return finishRead(parsed.error);
    if (parsed.done) return finishRead({});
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

template <class Stream>
void Session<Stream>::finishRead(beast::error_code ec) {
    if (!ec) return bodyPhase_ ? onBody() : onHeader();
    idle_ = false;
    started_ = Clock::now();
    if (path_.empty()) notePath();
    const bool idle = !bodyPhase_ && bytes_.header == 0 && buffer_.size() == 0;
    const std::optional<ReadRefusal> refusal = readRefusal(ec, idle);
    if (!refusal) return closeNow();
    state_.metrics.refuse(refusal->kind);
    refuse(refusal->status, refusal->text);
}

template <class Stream>
void Session<Stream>::onHeader() {
    started_ = Clock::now();
    auto& req = parser_->get();
    notePath();
    bytes_.headerFields = fieldBytes(req);
    arm(state_.config.requestTimeoutMs);
    std::optional<std::uint64_t> length;
    if (parser_->content_length()) length = *parser_->content_length();
    if (std::optional<Reply> refused = screenHeader(state_, *this, length))
        return send(std::move(*refused));
    if (req.version() >= 11 && !parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        lowest().expires_after(std::chrono::milliseconds(state_.config.requestTimeoutMs));
        return http::async_write(stream_, *cont,
                                 [self = this->shared_from_this(), cont](beast::error_code wrote, std::size_t) {
                                     if (wrote) return self->closeNow();
                                     self->readBody();
                                 });
    }
    readBody();
}

// Method, path (without the query, which may hold a player's name) and sender, for the log.
template <class Stream>
void Session<Stream>::notePath() {
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    const std::string_view target = req.target();
    path_ = std::string(target.substr(0, target.find('?')));
    std::vector<std::string_view> forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) forwarded.push_back(it->value());
    sender_ = senderAddress(peer_, forwarded, state_.trusted).to_string();
}

template <class Stream>
void Session<Stream>::onBody() {
    if (parser_->chunked() && !trailerWithinLimit(parser_->get(), bytes_, state_.config))
        return finishRead(http::error::header_limit);
    disarm();
    route(state_, this->shared_from_this());
}

template <class Stream>
void Session<Stream>::send(Reply r) {
    disarm();
    const auto& req = parser_->get();
    const bool keepAlive = !r.close && req.keep_alive() && !state_.draining && parser_->is_done();
    state_.metrics.requests++;
    logRequest(static_cast<int>(r.status), r.receipt, false);
    response_.emplace(makeResponse(std::move(r), req, keepAlive, kTls, state_.config, FieldsAllocator(&arena_)));
    lowest().expires_after(std::chrono::milliseconds(state_.config.requestTimeoutMs));
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                          if (ec) return self->closeNow();
                          if (!keepAlive) return self->lingerThenClose();
                          self->readHeader();
                      });
}

// The header, then each piece as a chunk once the one before it is written, so that one
// piece at a time is held.
template <class Stream>
void Session<Stream>::sendStream(Reply r, std::shared_ptr<DeskStream> stream) {
    const auto& req = parser_->get();
    const bool keepAlive = req.keep_alive() && !state_.draining && parser_->is_done();
    auto res = std::make_shared<http::response<http::empty_body>>(makeStreamHeader(r, req, keepAlive));
    const bool head = req.method() == http::verb::head;
    state_.metrics.requests++;
    logRequest(static_cast<int>(r.status), {}, true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    lowest().expires_after(std::chrono::milliseconds(state_.config.requestTimeoutMs));
    http::async_write_header(stream_, *serializer,
                             [self = this->shared_from_this(), res, serializer, stream, keepAlive, head,
                              first = std::move(r.body)](beast::error_code ec, std::size_t) mutable {
                                 if (ec) return self->closeNow();
                                 if (head) return self->endStream(keepAlive);
                                 self->writePiece(std::move(first), true, std::move(stream), keepAlive);
                             });
}

template <class Stream>
void Session<Stream>::writePiece(std::string piece, bool more, std::shared_ptr<DeskStream> stream, bool keepAlive) {
    auto buffer = std::make_shared<std::string>(std::move(piece));
    auto written = [self = this->shared_from_this(), buffer, more, stream, keepAlive](beast::error_code ec,
                                                                                     std::size_t) {
        if (ec) return self->closeNow();
        if (!more) return stream->failed() ? self->closeNow() : self->endStream(keepAlive);
        stream->pull([self, stream, keepAlive](std::string next, bool nextMore) {
            net::post(self->stream_.get_executor(),
                      [self, stream, keepAlive, next = std::move(next), nextMore]() mutable {
                          self->writePiece(std::move(next), nextMore, std::move(stream), keepAlive);
                      });
        });
    };
    lowest().expires_after(std::chrono::milliseconds(state_.config.requestTimeoutMs));
    if (buffer->empty()) return net::post(stream_.get_executor(), [written] { written({}, 0); });
    net::async_write(stream_, http::make_chunk(net::buffer(*buffer)), written);
}

template <class Stream>
void Session<Stream>::endStream(bool keepAlive) {
    net::async_write(stream_, http::make_chunk_last(),
                     [self = this->shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                         if (ec || !keepAlive) return self->closeNow();
                         self->readHeader();
                     });
}

// No more sending; what the client still sends is dropped for a moment, then the close.
template <class Stream>
void Session<Stream>::lingerThenClose() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.consume(buffer_.size());
    lingered_ = 0;
    arm(state_.config.closeLingerMs);
    discard();
}

template <class Stream>
void Session<Stream>::discard() {
    lowest().expires_never();
    reading_ = true;
    lowest().socket().async_read_some(
        buffer_.prepare(std::min<std::size_t>(16384, buffer_.max_size())),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
            self->reading_ = false;
            self->lingered_ += n;
            if (ec || self->timedOut_ || self->lingered_ >= self->state_.config.closeLingerBytes)
                return self->closeNow();
            self->discard();
        });
}

template <class Stream>
void Session<Stream>::closeNow() {
    disarm();
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
}

}  // namespace receiver::httpd
