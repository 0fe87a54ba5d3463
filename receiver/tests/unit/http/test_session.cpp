// The HTTP session and its routes over real loopback sockets: the real listener, sessions,
// routes and a small SQLite store in a temporary folder; raw requests, so that what goes on
// the wire (status, Allow, lengths, whether the connection stays) is what is checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "store_place.h"
#include "commit/commit_queue.h"
#include "http/listener.h"
#include "http/server_state.h"
#include "store/store.h"

using namespace receiver;
using namespace receiver::httpd;
namespace fs = std::filesystem;

namespace {

// A status of 0 means that no complete header arrived before the connection ended or timed out.
struct Response {
    int status = 0;
    std::map<std::string, std::string> fields;   // names in lower case
    std::string body;
    // An absent field reads as empty text, which lets the tests compare with "" for no field.
    std::string field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? "" : it->second;
    }
};

// A blocking loopback client; every read gives up after 5 s.
class Client {
public:
    // A failed connect only leaves connected_ false, so a test that cares has to ask.
    explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    // MSG_NOSIGNAL makes a send to a closed connection return an error; otherwise SIGPIPE could
    // end the whole test program. The ASSERT leaves only this method, not the calling test.
    void write(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // One response; head: its Content-Length describes a body that is not sent.
    Response read(bool head = false) {
        Response r;
        std::size_t end;
        // Bytes come in arbitrary pieces, so in_ is filled until the blank line is there. Whatever
        // follows the response stays in in_ for the next read.
        while ((end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return r;
        const std::string header = in_.substr(0, end);
        in_.erase(0, end + 4);
        r.status = std::stoi(header.substr(9, 3));
        std::size_t at = header.find("\r\n");
        // Here at stands on the line break before the next field. The header was cut before its
        // blank line, so the last field has no break after it and next becomes npos, which ends
        // the loop.
        while (at != std::string::npos) {
            const std::size_t next = header.find("\r\n", at + 2);
            const std::string line =
                header.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            const std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            r.fields[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            at = next;
        }
        const std::string declared = r.field("content-length");
        // For HEAD the declared length is kept in the fields but no bytes are awaited; waiting for
        // them would take the next response as this one's body.
        const std::size_t length = head || declared.empty() ? 0 : std::stoul(declared);
        while (in_.size() < length)
            if (!more()) return r;
        r.body = in_.substr(0, length);
        in_.erase(0, length);
        return r;
    }

    // True when the server closed (or half-closed) the connection with nothing more sent.
    bool closedByServer() { return in_.empty() && !more(); }
    const std::string& unread() const { return in_; }

private:
    int fd_;
    bool connected_ = false;
    std::string in_;
    // Appends what one recv delivers. The result is false alike for the server's close, an error
    // and the 5 s timeout.
    bool more() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
};

// Runs a server on a thread of its own while the test talks to it through blocking sockets.
// Members are destroyed in reverse order, so what state and commits refer to must stay declared
// above them.
class HttpSession : public ::testing::Test {
protected:
    fs::path dir;
    Config config;
    Metrics metrics;
    std::unique_ptr<Store> store;
    std::unique_ptr<CommitQueue> commits;
    std::unique_ptr<net::thread_pool> readers;
    std::unique_ptr<ServerState> state;
    net::io_context io;   // after state: handlers still queued, which hold sessions, go first
    std::shared_ptr<Listener> listener;
    std::thread loop;
    unsigned short port = 0;

    void SetUp() override {
        dir = test::freshStorePlace("corvantis-http-session-");
        config.dataDir = dir.string();
        store = openStore(config.dataDir, "");
        commits = std::make_unique<CommitQueue>(*store, config, metrics);
        readers = std::make_unique<net::thread_pool>(1);
        state = std::make_unique<ServerState>(config, *store, *commits, metrics, *readers, std::vector<Cidr>{},
                                              nullptr);
        // Port 0 lets the system pick a free port, which must be read before the acceptor is moved
        // into the listener.
        tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
        listener = std::make_shared<Listener>(*state, io, std::move(acceptor), false);
        // Accepting is started before the thread, because run returns at once when the context has
        // no work.
        listener->accept();
        loop = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The loop is stopped and joined first, so that no session handler runs on it while the
        // commits, readers and desk shut down. A thread still joinable at destruction would end
        // the program.
        io.stop();
        loop.join();
        commits->stop();
        readers->join();
        state->desk->stop();
        fs::remove_all(dir);
    }
};

// The argument more holds whole field lines, each with its line break. POST and PUT send a
// Content-Length even for an empty body, so the server sees a declared length of 0.
std::string request(const std::string& method, const std::string& target, const std::string& more = "",
                    const std::string& body = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + more;
    if (!body.empty() || method == "POST" || method == "PUT")
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

TEST_F(HttpSession, EachPathAndMethodGoesToItsRoute) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* allow;   // "": no Allow field
    };
    const Case cases[] = {
        {"GET", "/api/quillop", 405, "POST"},
        {"GET", "/api/quillop?name=x", 405, "POST"},     // the query is not part of the path
        {"POST", "/api/quillop", 400, ""},               // an empty body is no report
        {"POST", "/healthz", 405, "GET, HEAD"},
        {"PUT", "/api/reports", 405, "GET, HEAD"},
        {"DELETE", "/api/reports/ABC", 405, "GET, HEAD"},
        {"POST", "/metrics", 405, "GET, HEAD"},
        {"GET", "/healthz", 200, ""},
        {"GET", "/metrics", 200, ""},                     // loopback needs no token
        {"GET", "/api/reports", 401, ""},
        {"GET", "/api/reports/ABC", 401, ""},
        {"GET", "/api/reportsX", 404, ""},
        {"GET", "/nowhere", 404, ""},
        {"POST", "/nowhere", 404, ""},
        {"GET", "/deskx", 404, ""},
    };
    // One client serves all cases: a refusal that closed the connection would make the following
    // reads fail, and the request counter is compared with the number of cases.
    Client c(port);
    ASSERT_TRUE(c.connected());
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + " " + k.target);
        c.write(request(k.method, k.target));
        const Response r = c.read();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.field("allow"), k.allow);
        EXPECT_EQ(r.field("cache-control"), "no-store");
        if (k.status == 401) {
            EXPECT_EQ(r.field("www-authenticate"), "Bearer");
        }
    }
    // Every one of them on the same kept-alive connection.
    EXPECT_EQ(metrics.requests.load(), std::size(cases));
}

TEST_F(HttpSession, TheDeskPathsGoToTheDesk) {
    for (const char* path : {"/", "/desk", "/desk/login"}) {
        SCOPED_TRACE(path);
        Client c(port);
        c.write(request("GET", path));
        const Response r = c.read();
        EXPECT_NE(r.status, 404);
        EXPECT_NE(r.status, 0);
        // Only the start is compared, so a charset may follow.
        EXPECT_EQ(r.field("content-type").rfind("text/html", 0), 0u) << r.field("content-type");
    }
}

TEST_F(HttpSession, AConnectionStaysOpenUnlessTheRequestOrItsRefusalEndsIt) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        bool stays;
    };
    // The oversized upload sends only its header, with a length one byte over the limit, so the
    // 413 has to come from the declared length alone.
    const Case cases[] = {
        {"HTTP/1.1 keeps alive", request("GET", "/healthz"), 200, true},
        {"a refused upload keeps alive", request("POST", "/api/quillop", "", "{}"), 400, true},
        {"a 404 keeps alive", request("GET", "/nowhere"), 404, true},
        {"HTTP/1.0 keeps alive when asked", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, true},
        {"Connection: close", request("GET", "/healthz", "Connection: close\r\n"), 200, false},
        {"HTTP/1.0 closes", "GET /healthz HTTP/1.0\r\n\r\n", 200, false},
        {"no Host in HTTP/1.1", "GET /healthz HTTP/1.1\r\n\r\n", 400, false},
        {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
        {"an upload declared too large",
         "POST /api/quillop HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(config.maxBodyBytes + 1) +
             "\r\n\r\n",
         413, false},
        {"a malformed request line", "GET /healthz HTTP/1.1 x\r\nHost: t\r\n\r\n", 400, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        c.write(k.bytes);
        const Response r = c.read();
        EXPECT_EQ(r.status, k.status);
        if (k.stays) {
            EXPECT_NE(r.field("connection"), "close");
            // A second request on the same socket shows that the connection really stayed open,
            // whatever the header said.
            c.write(request("GET", "/healthz"));
            EXPECT_EQ(c.read().status, 200);
        } else {
            // HTTP/1.0 closes without saying so; HTTP/1.1 says it.
            if (k.bytes.find("HTTP/1.1\r\n") != std::string::npos) {
                // The malformed request line has text after HTTP/1.1, so it does not reach this
                // check, but its connection must still close.
                EXPECT_EQ(r.field("connection"), "close");
            }
            EXPECT_TRUE(c.closedByServer());
        }
    }
}

TEST_F(HttpSession, HeadHasNoBodyButTheFullLength) {
    for (const char* path : {"/healthz", "/metrics", "/nowhere", "/api/reports"}) {
        SCOPED_TRACE(path);
        Client c(port);
        c.write(request("GET", path));
        const Response get = c.read();
        ASSERT_FALSE(get.body.empty());
        // HEAD, then a GET at once: the bytes after HEAD's header must be the GET's reply.
        c.write(request("HEAD", path) + request("GET", path));
        // The HEAD and the GET were sent together. A body sent after the HEAD's header would stay
        // in in_ and be taken for the start of the next response, which would spoil the read of
        // the GET.
        const Response head = c.read(true);
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.field("content-length"), std::to_string(get.body.size()));
        const Response again = c.read();
        EXPECT_EQ(again.status, get.status);
        EXPECT_EQ(again.field("content-length"), std::to_string(get.body.size()));
    }
}

}  // namespace
