// The HTTP stack on libcurl. httpCrackUrl is curl's URL parser. The session is one curl
// easy handle: http and https only, the TLS library's own versions (TLS 1.2 and later on
// Debian 12), HTTP/1.1, no signals; resolve + connect (+ TLS handshake) is bounded by
// resolveMs + connectMs, a stall of receiveMs (whole seconds, at least 1) while sending
// or receiving ends the attempt, and the whole attempt is bounded by the sum of the four
// time-outs. httpConnect only keeps the URL of the requests. The stack's codes are
// CURLcode values.
#include "platform/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "build_config.h"
#include "common/text.h"

// libcurl, one synchronous easy handle per upload. SIGPIPE is ignored by the network
// start-up; the handle is also told never to use signals of its own.

// The phases of one attempt, each with a bound of its own as WinHTTP has them: name
// resolution and connecting are bounded as a whole, sending (the TLS handshake
// included) and receiving by the longest wait for the next byte.
enum AttemptPhase { phaseResolving, phaseConnecting, phaseSending, phaseReceiving };

const int kTrackedSockets = 4;

struct HttpSession {
    CURL* easy;
    curl_slist* headers;
    char url[4096];
    char* replyArea;
    uint32_t replyRoom;
    uint32_t replyLength;
    bool replyFull;
    HttpTimeouts timeouts;
    // The attempt's watch, in milliseconds of the monotonic clock.
    curl_off_t bodyLength;
    double attemptStartMs;
    AttemptPhase phase;
    double lastActivityMs;  // phase start, or the last byte seen moving
    curl_off_t lastUp;
    curl_off_t lastDown;
    bool headComplete;      // the reply's head has ended (a final status, blank line)
    bool timedOut;          // the watch ended the attempt
    int sockets[kTrackedSockets];  // curl's open sockets, -1 where none
};

namespace {

HttpSession theSession;

// curl's results mapped onto the kinds the upload tells apart; one flat table.
HttpOutcome outcomeOf(CURLcode rc) {
    switch (rc) {
    case CURLE_OK: return httpReplied;
    case CURLE_SSL_CONNECT_ERROR:          // 35: the TLS handshake failed
    case CURLE_SSL_ENGINE_NOTFOUND:        // 53
    case CURLE_SSL_ENGINE_SETFAILED:       // 54
    case CURLE_SSL_CERTPROBLEM:            // 58
    case CURLE_SSL_CIPHER:                 // 59
    case CURLE_PEER_FAILED_VERIFICATION:   // 60: certificate or host name not trusted
    case CURLE_USE_SSL_FAILED:             // 64
    case CURLE_SSL_ENGINE_INITFAILED:      // 66
    case CURLE_SSL_CACERT_BADFILE:         // 77: no trust store
    case CURLE_SSL_SHUTDOWN_FAILED:        // 80
    case CURLE_SSL_CRL_BADFILE:            // 82
    case CURLE_SSL_ISSUER_ERROR:           // 83
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:   // 90
    case CURLE_SSL_INVALIDCERTSTATUS:      // 91
        return httpSecureFailure;
    case CURLE_OPERATION_TIMEDOUT:         // 28: a phase time-out or the stall limit
        return httpTimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:      // 5
    case CURLE_COULDNT_RESOLVE_HOST:       // 6
        return httpNameNotResolved;
    case CURLE_COULDNT_CONNECT:            // 7
        return httpCannotConnect;
    default:
        return httpOtherFailure;
    }
}

// Stores the body into the request's reply area. Once the area is full, the transfer
// is stopped (curl then reports a write error): the rest of the body is not read.
size_t storeReply(char* data, size_t size, size_t count, void* context) {
    HttpSession* session = (HttpSession*)context;
    size_t bytes = size * count;
    uint32_t room = session->replyRoom - session->replyLength;
    size_t stored = bytes < room ? bytes : room;
    if (stored > 0) {
        memcpy(session->replyArea + session->replyLength, data, stored);
        session->replyLength += (uint32_t)stored;
    }
    if (stored < bytes) {
        session->replyFull = true;
        return 0;
    }
    return bytes;
}

double monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

// The sockets curl opens and closes, so that the watch can ask the system when the last
// byte arrived: curl counts only body bytes, and a head that trickles in would look
// silent.
int noteSocket(void* context, curl_socket_t socket, curlsocktype purpose) {
    HttpSession* session = (HttpSession*)context;
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    for (int& slot : session->sockets) {
        if (slot < 0) {
            slot = (int)socket;
            break;
        }
    }
    return CURL_SOCKOPT_OK;
}

int closeNotedSocket(void* context, curl_socket_t socket) {
    HttpSession* session = (HttpSession*)context;
    for (int& slot : session->sockets) {
        if (slot == (int)socket) slot = -1;
    }
    return close((int)socket);
}

// When a byte last arrived on an established connection of the attempt, or -1 when the
// system cannot tell (the watch then goes by the bytes curl reports).
double lastByteReceivedMs(const HttpSession* session, double nowMs) {
    double latest = -1.0;
    for (int socket : session->sockets) {
        if (socket < 0) continue;
        tcp_info info;
        socklen_t size = sizeof info;
        if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) continue;
        if (info.tcpi_state != TCP_ESTABLISHED) continue;
        double at = nowMs - (double)info.tcpi_last_data_recv;
        if (at > latest) latest = at;
    }
    return latest;
}

// curl's transfer-progress callback: places the attempt in its phase by the phase times
// curl reports, and ends it (by a non-zero result) once the phase's bound has passed.
// curl calls it often while bytes move and about once a second while nothing does.
int watchAttempt(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    HttpSession* session = (HttpSession*)context;
    double now = monotonicMs();
    curl_off_t resolved = 0, connected = 0, ready = 0;
    curl_easy_getinfo(session->easy, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
    curl_easy_getinfo(session->easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(session->easy, CURLINFO_PRETRANSFER_TIME_T, &ready);

    AttemptPhase phase = phaseResolving;
    double phaseStart = session->attemptStartMs;
    if (resolved > 0) {
        phase = phaseConnecting;
        phaseStart = session->attemptStartMs + (double)resolved / 1000.0;
    }
    if (connected > 0) {
        phase = phaseSending;
        phaseStart = session->attemptStartMs + (double)connected / 1000.0;
    }
    if (ready > 0 && uploaded >= session->bodyLength) {
        phase = phaseReceiving;
        phaseStart = now;  // the body's last byte left since the call before this one
    }
    if (phase != session->phase) {
        session->phase = phase;
        session->lastActivityMs = phaseStart;
    }
    if (uploaded != session->lastUp || downloaded != session->lastDown) {
        session->lastUp = uploaded;
        session->lastDown = downloaded;
        session->lastActivityMs = now;
    }
    if (phase >= phaseSending) {
        double received = lastByteReceivedMs(session, now);
        if (received > session->lastActivityMs) session->lastActivityMs = received;
    }

    uint32_t bound = session->timeouts.resolveMs;
    if (phase == phaseConnecting) bound = session->timeouts.connectMs;
    if (phase == phaseSending) bound = session->timeouts.sendMs;
    if (phase == phaseReceiving) bound = session->timeouts.receiveMs;
    if (now - session->lastActivityMs > (double)bound) {
        session->timedOut = true;
        return 1;
    }
    return 0;
}

// curl's header callback: every line of the head is a sign of life, and the blank line
// after a final status (not a 1xx) ends the head. Until then there is no reply.
size_t watchHead(char* data, size_t size, size_t count, void* context) {
    HttpSession* session = (HttpSession*)context;
    size_t bytes = size * count;
    session->lastActivityMs = monotonicMs();
    if (bytes > 0 && bytes <= 2 && (data[0] == '\r' || data[0] == '\n')) {
        long status = 0;
        curl_easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) session->headComplete = true;
    }
    return bytes;
}

bool getPart(CURLU* handle, CURLUPart what, unsigned flags, char16_t* out, size_t capacity) {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(handle, what, &text, flags);
    if (rc != CURLUE_OK) {
        out[0] = 0;
        return rc == CURLUE_NO_QUERY;  // an absent query is fine, anything else is not
    }
    int units = utf8ToUtf16(text, out, capacity);
    curl_free(text);
    return units != 0;
}

bool sameText(const char* a, const char* b) { return strcmp(a, b) == 0; }

}  // namespace

bool httpCrackUrl(const char16_t* url, HttpUrl* parts) {
    memset(parts, 0, sizeof *parts);
    char text[4096];
    if (utf16ToUtf8(url, text, sizeof text) == 0 || text[0] == 0) return false;

    // curl's parser forgives "http:/host" and "http:///host"; only "scheme://host" is
    // an upload address here.
    const char* colon = strchr(text, ':');
    if (colon == nullptr || colon[1] != '/' || colon[2] != '/' || colon[3] == 0 || colon[3] == '/' ||
        colon[3] == '\\')
        return false;

    CURLU* handle = curl_url();
    if (handle == nullptr) return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, text, 0) == CURLUE_OK;

    char* scheme = nullptr;
    if (ok) ok = curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    if (ok) ok = sameText(scheme, "http") || sameText(scheme, "https");
    if (ok) parts->secure = sameText(scheme, "https");
    curl_free(scheme);

    char16_t path[1024];
    char16_t query[1024];
    if (ok) ok = getPart(handle, CURLUPART_HOST, 0, parts->host, 256) && parts->host[0] != 0;
    if (ok) ok = getPart(handle, CURLUPART_PATH, 0, path, 1024);
    if (ok) ok = getPart(handle, CURLUPART_QUERY, 0, query, 1024);
    char* port = nullptr;
    if (ok) ok = curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    if (ok) {
        long number = 0;
        for (const char* p = port; *p >= '0' && *p <= '9' && number <= 65535; p++)
            number = number * 10 + (*p - '0');
        ok = number > 0 && number <= 65535;
        parts->port = (uint16_t)number;
    }
    curl_free(port);
    curl_url_cleanup(handle);
    if (!ok) {
        memset(parts, 0, sizeof *parts);
        return false;
    }

    if (path[0] == 0) copyText16(path, 1024, u"/");
    if (query[0] != 0) {
        formatText16(parts->target, 2048, u"%s?%s", path, query);
    } else {
        copyText16(parts->target, 2048, path);
    }
    return true;
}

HttpSession* httpOpenSession(const HttpTimeouts* timeouts, uint32_t* code) {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        *code = (uint32_t)rc;
        return nullptr;
    }
    HttpSession* session = &theSession;
    memset(session, 0, sizeof *session);
    session->easy = curl_easy_init();
    if (session->easy == nullptr) {
        *code = (uint32_t)CURLE_FAILED_INIT;
        return nullptr;
    }
    // Accept and Expect would be added by curl itself; an empty value removes them.
    const char* const lines[] = {"Content-Type: application/json", "Accept:", "Expect:"};
    for (const char* line : lines) {
        curl_slist* grown = curl_slist_append(session->headers, line);
        if (grown == nullptr) {
            *code = (uint32_t)CURLE_OUT_OF_MEMORY;
            httpCloseSession(session);
            return nullptr;
        }
        session->headers = grown;
    }

    session->timeouts = *timeouts;
    for (int& slot : session->sockets) slot = -1;

    CURL* easy = session->easy;
    rc = CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_USERAGENT, "Corvantis/" CORVANTIS_VERSION);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, session->headers);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The phase bounds are all kept by the watch; curl's own time-outs stay unset.
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watchAttempt);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, (void*)session);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, watchHead);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HEADERDATA, (void*)session);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, noteSocket);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, (void*)session);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeNotedSocket);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, (void*)session);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A lookup that has run out of time is left to its thread instead of waited for.
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, storeReply);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_WRITEDATA, (void*)session);
    if (rc != CURLE_OK) {
        *code = (uint32_t)rc;
        httpCloseSession(session);
        return nullptr;
    }
    return session;
}

bool httpConnect(HttpSession* session, const HttpUrl* parts, uint32_t* code) {
    // The URL is put together again from the cracked parts only, so a user name or
    // password in the setting never reaches the request.
    char host[1024];
    char target[8192];
    if (utf16ToUtf8(parts->host, host, sizeof host) == 0 ||
        utf16ToUtf8(parts->target, target, sizeof target) == 0) {
        *code = (uint32_t)CURLE_URL_MALFORMAT;
        return false;
    }
    int n = formatText8(session->url, sizeof session->url, "%s://%s:%u%s",
                        parts->secure ? "https" : "http", host, (unsigned)parts->port, target);
    if (n < 0 || (size_t)n >= sizeof session->url) {
        *code = (uint32_t)CURLE_URL_MALFORMAT;
        return false;
    }
    CURLcode rc = curl_easy_setopt(session->easy, CURLOPT_URL, session->url);
    if (rc != CURLE_OK) {
        *code = (uint32_t)rc;
        return false;
    }
    return true;
}

bool httpOpenRequest(HttpSession* session, char* replyArea, uint32_t replyRoom, uint32_t* code) {
    (void)code;  // nothing to open: the easy handle makes the request when it is sent
    session->replyArea = replyArea;
    session->replyRoom = replyRoom;
    session->replyLength = 0;
    session->replyFull = false;
    return true;
}

HttpOutcome httpSendRequest(HttpSession* session, const char* body, uint32_t length, uint32_t* code) {
    CURL* easy = session->easy;
    session->bodyLength = (curl_off_t)length;
    session->attemptStartMs = monotonicMs();
    session->phase = phaseResolving;
    session->lastActivityMs = session->attemptStartMs;
    session->lastUp = 0;
    session->lastDown = 0;
    session->headComplete = false;
    session->timedOut = false;
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, (long)length);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    if (rc == CURLE_OK) rc = curl_easy_perform(easy);
    *code = (uint32_t)rc;
    // As with WinHTTP, a reply whose head has ended counts as received, whatever then
    // happens to its body (a silence, a cut, or our own stop once the reply area is
    // full). A head that never ends is a failed receive.
    if (rc == CURLE_OK || session->headComplete) return httpReplied;
    if (session->timedOut) {
        *code = (uint32_t)CURLE_OPERATION_TIMEDOUT;
        return httpTimedOut;
    }
    return outcomeOf(rc);
}

int httpReplyStatus(HttpSession* session) {
    long status = 0;
    if (curl_easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    return (int)status;
}

uint32_t httpReadReply(HttpSession* session) {
    // The body was stored while the request ran.
    return session->replyLength;
}

void httpCloseRequest(HttpSession* session) {
    session->replyArea = nullptr;
    session->replyRoom = 0;
    session->replyLength = 0;
}

void httpCloseSession(HttpSession* session) {
    if (session->easy != nullptr) curl_easy_cleanup(session->easy);
    if (session->headers != nullptr) curl_slist_free_all(session->headers);
    memset(session, 0, sizeof *session);
}
