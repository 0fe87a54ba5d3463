// The HTTP stack on WinHTTP. httpCrackUrl is WinHttpCrackUrl; the session allows TLS 1.1
// and 1.2 (TLS 1.0 alone where the system refuses those) and takes the four time-outs
// as WinHttpSetTimeouts does; httpConnect is WinHttpConnect. The stack's codes are
// GetLastError's.
#include "platform/http.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#include <string.h>

#include "build_config.h"
#include "common/text.h"

// WinHTTP, synchronous, with the default proxy configuration. wchar_t is UTF-16 here,
// so the program's char16_t texts are handed over as they are.

struct HttpSession {
    HINTERNET session;
    HINTERNET connection;
    HINTERNET request;
    bool secure;
    wchar_t target[2048];
    char* replyArea;
    uint32_t replyRoom;
};

namespace {

HttpSession theSession;

const DWORD kModernProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
// Where the system has no TLS 1.1 and 1.2: TLS 1.0 alone, never SSL 2.0 or 3.0.
const DWORD kFallbackProtocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1;

HttpOutcome outcomeOf(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE: return httpSecureFailure;
    case ERROR_WINHTTP_TIMEOUT: return httpTimedOut;
    case WSAETIMEDOUT: return httpTimedOut;  // how Wine's WinHTTP reports a receive time-out
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return httpNameNotResolved;
    case ERROR_WINHTTP_CANNOT_CONNECT: return httpCannotConnect;
    default: return httpOtherFailure;
    }
}

}  // namespace

bool httpCrackUrl(const char16_t* url, HttpUrl* parts) {
    memset(parts, 0, sizeof *parts);
    wchar_t host[256];
    wchar_t path[1024];
    wchar_t extra[1024];
    URL_COMPONENTS components;
    memset(&components, 0, sizeof components);
    components.dwStructSize = sizeof components;
    components.lpszHostName = host;
    components.dwHostNameLength = 256;
    components.lpszUrlPath = path;
    components.dwUrlPathLength = 1024;
    // The query reaches the request; the cracker gives it (with any fragment) as the
    // extra information.
    components.lpszExtraInfo = extra;
    components.dwExtraInfoLength = 1024;
    if (!WinHttpCrackUrl((LPCWSTR)url, 0, 0, &components)) return false;
    if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) return false;
    host[components.dwHostNameLength < 256 ? components.dwHostNameLength : 255] = 0;
    path[components.dwUrlPathLength < 1024 ? components.dwUrlPathLength : 1023] = 0;
    extra[components.dwExtraInfoLength < 1024 ? components.dwExtraInfoLength : 1023] = 0;

    parts->secure = components.nScheme == INTERNET_SCHEME_HTTPS;
    parts->port = (uint16_t)components.nPort;
    copyText16(parts->host, 256, (const char16_t*)host);
    formatText16(parts->target, 2048, u"%s%s", path[0] != 0 ? (const char16_t*)path : u"/",
                 (const char16_t*)extra);
    // The fragment is the client's own; it is never sent. Windows gives it in the extra
    // information, Wine leaves it in the path: cut it from the whole target.
    for (char16_t* p = parts->target; *p != 0; p++) {
        if (*p == u'#') {
            *p = 0;
            break;
        }
    }
    return true;
}

HttpSession* httpOpenSession(const HttpTimeouts* timeouts, uint32_t* code) {
    HttpSession* session = &theSession;
    memset(session, 0, sizeof *session);
    session->session = WinHttpOpen(L"Corvantis/" CORVANTIS_VERSION, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session->session == nullptr) {
        *code = GetLastError();
        return nullptr;
    }
    WinHttpSetTimeouts(session->session, (int)timeouts->resolveMs, (int)timeouts->connectMs,
                       (int)timeouts->sendMs, (int)timeouts->receiveMs);
    // The wait for the reply's head gets the receive time-out too. Windows already ends a
    // silent server's wait with it; Wine's WinHTTP waits for ever without this.
    DWORD headWaitMs = timeouts->receiveMs;
    WinHttpSetOption(session->session, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWaitMs, sizeof headWaitMs);
    // A redirect is the server's answer, not a place to send the report again: WinHTTP
    // would follow it (a 301/302/303 as a GET without the body), so it is shown as the
    // status it is, as on the POSIX build.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session->session, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    DWORD protocols = kModernProtocols;
    if (!WinHttpSetOption(session->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = kFallbackProtocols;
        WinHttpSetOption(session->session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return session;
}

bool httpConnect(HttpSession* session, const HttpUrl* parts, uint32_t* code) {
    session->connection = WinHttpConnect(session->session, (LPCWSTR)parts->host, parts->port, 0);
    if (session->connection == nullptr) {
        *code = GetLastError();
        return false;
    }
    session->secure = parts->secure;
    copyText16((char16_t*)session->target, 2048, parts->target);
    return true;
}

bool httpOpenRequest(HttpSession* session, char* replyArea, uint32_t replyRoom, uint32_t* code) {
    session->request = WinHttpOpenRequest(session->connection, L"POST", session->target, nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          session->secure ? WINHTTP_FLAG_SECURE : 0);
    if (session->request == nullptr) {
        *code = GetLastError();
        return false;
    }
    session->replyArea = replyArea;
    session->replyRoom = replyRoom;
    return true;
}

HttpOutcome httpSendRequest(HttpSession* session, const char* body, uint32_t length, uint32_t* code) {
    BOOL ok = WinHttpSendRequest(session->request, L"Content-Type: application/json\r\n", (DWORD)-1L,
                                 (LPVOID)body, length, length, 0);
    if (ok) ok = WinHttpReceiveResponse(session->request, nullptr);
    if (ok) return httpReplied;
    *code = GetLastError();
    return outcomeOf(*code);
}

int httpReplyStatus(HttpSession* session) {
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(session->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return (int)status;
}

uint32_t httpReadReply(HttpSession* session) {
    uint32_t position = 0;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(session->request, &available)) return 0;
    while (available > 0 && position < session->replyRoom) {
        DWORD room = session->replyRoom - position;
        DWORD wanted = available < room ? available : room;
        DWORD read = 0;
        if (!WinHttpReadData(session->request, session->replyArea + position, wanted, &read) || read == 0) break;
        position += read;
        if (!WinHttpQueryDataAvailable(session->request, &available)) break;
    }
    return position;
}

void httpCloseRequest(HttpSession* session) {
    if (session->request != nullptr) WinHttpCloseHandle(session->request);
    session->request = nullptr;
    session->replyArea = nullptr;
    session->replyRoom = 0;
}

void httpCloseSession(HttpSession* session) {
    if (session->connection != nullptr) WinHttpCloseHandle(session->connection);
    if (session->session != nullptr) WinHttpCloseHandle(session->session);
    memset(session, 0, sizeof *session);
}
