/*
 * Runs a real HTTP server on the loopback address that follows a script, one connection per step,
 * on its own thread. The start function opens the listener, publishes the port and starts serve,
 * which accepts, reads the request, plays the step's move and closes. Waits are cut into short
 * ticks so that the stopping flag is noticed soon. A second helper makes a listener whose queue is
 * already full, and the request functions at the end take apart the raw text that was recorded.
 */
#include "support/scripted_http_server.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// SOCKET and int differ in size and sign, so the server structures keep sockets as intptr_t and
// the code casts at each use.
typedef SOCKET SocketHandle;
const SocketHandle kNoSocket = INVALID_SOCKET;
static void closeSocket(SocketHandle s) { closesocket(s); }
const int kSendFlags = 0;
static void startSockets() {
    WSADATA data;
    // Winsock permits repeated startup calls, so each start function can call this without
    // tracking earlier ones.
    WSAStartup(MAKEWORD(2, 2), &data);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int SocketHandle;
const SocketHandle kNoSocket = -1;
static void closeSocket(SocketHandle s) { close(s); }
// A client that stops reading early must not end the test program with SIGPIPE.
const int kSendFlags = MSG_NOSIGNAL;
static void startSockets() {}
#endif

namespace {

// How long one wait looks before checking whether the server is being stopped, and the
// bound of every wait, so that a broken test can never keep the thread alive.
const int kTickMs = 20;
const std::chrono::seconds kLongestWait(60);

// True when `s` becomes readable within one tick.
bool readable(SocketHandle s) {
    // select overwrites the set, and on Linux the time-out as well, so both are built afresh for
    // every call.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tick = {0, kTickMs * 1000};
    // A pending connection on a listener and a close by the peer also count as readable, so accept
    // and recv can follow without blocking for long. An error in select reads as not ready.
    return select((int)s + 1, &set, nullptr, nullptr, &tick) > 0;
}

// One byte at a time, `dripMs` apart; stops early when the server is being stopped.
bool sendDripping(ScriptedHttpServer* server, SocketHandle s, const std::string& bytes, int dripMs) {
    for (char byte : bytes) {
        if (server->stopping) return false;
        if (send(s, &byte, 1, kSendFlags) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
    }
    return true;
}

bool sendAll(SocketHandle s, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        int n = send(s, bytes.data() + sent, (int)(bytes.size() - sent), kSendFlags);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

size_t contentLength(const std::string& head) {
    bool found = false;
    std::string value = requestHeader(head, "Content-Length", &found);
    // Without the header the length is 0, and the request is then complete at its blank line.
    return found ? (size_t)strtoul(value.c_str(), nullptr, 10) : 0;
}

// Reads one request: the head up to the blank line, then its Content-Length body.
// Stops early when the peer closes, on a read error, when stopping, or after the bound.
std::string readRequest(ScriptedHttpServer* server, SocketHandle s) {
    std::string request;
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (!server->stopping && std::chrono::steady_clock::now() < deadline) {
        // The blank line is searched for in everything received so far, because it may arrive
        // split over two chunks.
        size_t headEnd = request.find("\r\n\r\n");
        // headEnd + 4 is where the body starts. With the blank line found at 60 and a
        // Content-Length of 5, the request is complete at 69 bytes. The head is passed with the
        // line break of its last header, but without the blank line.
        if (headEnd != std::string::npos &&
            request.size() >= headEnd + 4 + contentLength(request.substr(0, headEnd + 2)))
            break;
        if (!readable(s)) continue;
        char chunk[4096];
        int n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, (size_t)n);
    }
    return request;
}

// Waits until the peer closes the connection (or stopping, or the bound).
void waitForPeerClose(ScriptedHttpServer* server, SocketHandle s) {
    auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (!server->stopping && std::chrono::steady_clock::now() < deadline) {
        if (!readable(s)) continue;
        char chunk[4096];
        if (recv(s, chunk, sizeof chunk, 0) <= 0) return;
    }
}

const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string responseOf(const ServerStep& step) {
    // A raw text is sent byte for byte and overrides status and body, so a step can play a
    // malformed or cut-off response.
    if (!step.raw.empty()) return step.raw;
    // For status 404 and body "no" this gives "HTTP/1.1 404 Not Found" with Content-Length 2.
    // Connection: close fits the one request served per connection.
    std::string head = "HTTP/1.1 " + std::to_string(step.status) + " " + reasonOf(step.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(step.body.size()) + "\r\nConnection: close\r\n\r\n";
    return head + step.body;
}

void closeListener(ScriptedHttpServer* server) {
    // Marking the listener as gone makes a second call do nothing; both the worker and the stop
    // function come here.
    if (server->listener != (intptr_t)kNoSocket) {
        closeSocket((SocketHandle)server->listener);
        server->listener = (intptr_t)kNoSocket;
    }
}

// The worker thread's body. It ends when the script is used up or the server is being stopped, and
// closes the listener on the way out.
void serve(ScriptedHttpServer* server) {
    for (const ServerStep& step : server->script) {
        SocketHandle s = kNoSocket;
        // accept is called only once the listener is readable, so the thread never sits in it
        // while stopping is set.
        while (!server->stopping && s == kNoSocket) {
            if (!readable((SocketHandle)server->listener)) continue;
            s = accept((SocketHandle)server->listener, nullptr, nullptr);
        }
        if (s == kNoSocket) break;
        server->connections++;
        server->acceptedAtMs.push_back(steadyMs());
        // Closing the listener leaves the accepted connection usable, while new connection
        // attempts no longer find a listening socket.
        if (step.closeListener) closeListener(server);

        // When answering at once the request is not recorded, so requests can hold fewer entries
        // than connections.
        if (!step.answerAtOnce) server->requests.push_back(readRequest(server, s));
        switch (step.move) {
        case serverReply:
            if (step.dripMs > 0) {
                sendDripping(server, s, responseOf(step), step.dripMs);
            } else {
                sendAll(s, responseOf(step));
            }
            // A polite end: no more from us, then let the client close first.
            shutdown(s, 1);
            waitForPeerClose(server, s);
            break;
        case serverHang:
            waitForPeerClose(server, s);
            break;
        // The request has been read unless the step answers at once, and the connection then ends
        // without a single response byte.
        case serverClose:
            break;
        case serverStall:
            // Unlike a reply, the sending side stays open, so a client that was promised more
            // bytes keeps waiting until it gives up.
            sendAll(s, responseOf(step));
            waitForPeerClose(server, s);
            break;
        }
        closeSocket(s);
    }
    closeListener(server);
}

}  // namespace

ServerStep replyStep(int status, const std::string& body) {
    return ServerStep{serverReply, status, body, "", false, false};
}

ServerStep rawStep(const std::string& raw) { return ServerStep{serverReply, 0, "", raw, false, false}; }

ServerStep hangStep(bool closeListener) { return ServerStep{serverHang, 0, "", "", false, closeListener}; }

ServerStep closeStep() { return ServerStep{serverClose, 0, "", "", false, false}; }

ServerStep stallStep(const std::string& raw) { return ServerStep{serverStall, 0, "", raw, false, false}; }

// The same response as replyStep, but a positive dripMs makes serve send it byte by byte: 100
// bytes at 5 ms take at least half a second.
ServerStep dripStep(int status, const std::string& body, int dripMs) {
    ServerStep step = replyStep(status, body);
    step.dripMs = dripMs;
    return step;
}

// A listening socket on 127.0.0.1 at a port the system picks, with the given backlog;
// *address receives where it listens. kNoSocket when it cannot be made.
static SocketHandle openLoopbackListener(int backlog, sockaddr_in* address) {
    SocketHandle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return kNoSocket;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    // The port is still 0 from the memset, which asks the system to choose one; getsockname then
    // replaces it with the real number.
    if (bind(s, (sockaddr*)address, sizeof *address) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, (sockaddr*)address, &length) != 0) {
        closeSocket(s);
        return kNoSocket;
    }
    return s;
}

bool startScriptedHttpServer(ScriptedHttpServer* server, const std::vector<ServerStep>& script) {
    startSockets();
    server->script = script;
    server->stopping = false;
    sockaddr_in address;
    SocketHandle s = openLoopbackListener(8, &address);
    if (s == kNoSocket) return false;
    server->listener = (intptr_t)s;
    server->port = ntohs(address.sin_port);
    // The thread starts last, after script, stopping, listener and port are set. Clients may
    // connect as soon as this function returns, since the system queues them until accept.
    server->worker = std::thread(serve, server);
    return true;
}

void stopScriptedHttpServer(ScriptedHttpServer* server) {
    server->stopping = true;
    // Joining first means the worker no longer uses the listener when it is closed below, and the
    // recorded requests can be read without a race. A server whose thread never started is not
    // joinable and skips this.
    if (server->worker.joinable()) server->worker.join();
    closeListener(server);
}

// The steady clock has no meaningful zero point, so only differences between two values say
// anything.
double steadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool startFullListener(FullListener* full) {
    startSockets();
    sockaddr_in address;
    SocketHandle s = openLoopbackListener(0, &address);
    if (s == kNoSocket) return false;
    full->listener = (intptr_t)s;
    full->port = ntohs(address.sin_port);
    // A backlog of 0 holds one connection: this one fills it.
    SocketHandle filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (filler == kNoSocket || connect(filler, (sockaddr*)&address, sizeof address) != 0) {
        // The filler is not yet stored in full, so it has to be closed here; stopFullListener then
        // takes care of the listener.
        if (filler != kNoSocket) closeSocket(filler);
        stopFullListener(full);
        return false;
    }
    full->filler = (intptr_t)filler;
    return true;
}

void stopFullListener(FullListener* full) {
    if (full->filler != (intptr_t)kNoSocket) closeSocket((SocketHandle)full->filler);
    if (full->listener != (intptr_t)kNoSocket) closeSocket((SocketHandle)full->listener);
    full->filler = full->listener = (intptr_t)kNoSocket;
}

// Finds a header by name, ignoring case, and returns the first match without its leading blanks.
// An empty result is ambiguous on its own: found tells an empty value from a missing header.
std::string requestHeader(const std::string& request, const std::string& name, bool* found) {
    *found = false;
    size_t headEnd = request.find("\r\n\r\n");
    // Cutting after the last header's line break keeps body text from being taken for a header.
    std::string head = request.substr(0, headEnd == std::string::npos ? request.size() : headEnd + 2);
    // The search starts at the end of the request line, which is thereby skipped.
    size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        size_t start = line + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string text = head.substr(start, end - start);
        size_t colon = text.find(':');
        // Comparing lengths first rules out prefixes: in "Content-Length: 12" the colon is at 14,
        // the length of the name, and the value starts at 16.
        if (colon != std::string::npos && colon == name.size()) {
            bool same = true;
            for (size_t i = 0; i < colon; i++)
                if (tolower((unsigned char)text[i]) != tolower((unsigned char)name[i])) same = false;
            if (same) {
                size_t value = colon + 1;
                while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) value++;
                *found = true;
                return text.substr(value);
            }
        }
        line = end;
    }
    return "";
}

// Without a line break, find gives npos and the whole text is returned.
std::string requestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

std::string requestBody(const std::string& request) {
    size_t headEnd = request.find("\r\n\r\n");
    // An unfinished head gives an empty body, just as a request without one does.
    return headEnd == std::string::npos ? "" : request.substr(headEnd + 4);
}
