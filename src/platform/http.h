// The HTTP stack of the upload: one synchronous POST exchange at a time, in steps.
//
// httpCrackUrl: splits a terminated UTF-16 URL into `parts` without any traffic: secure
// (scheme https), host (at most 255 units), port (the URL's own, else 443 / 80) and the
// request target: the path (at most 1023 units, "/" when the URL has none), then the
// query with its '?' (at most 1023 units more); never a fragment, user name or password.
// False for anything but an http or https URL with a host, or a part too long for its
// area.
//
// httpOpenSession: the one session (at most one is open at a time). User agent
// "Corvantis/<version>", the stack's default proxy, no redirects followed (a 3xx is
// the reply), the server certificate and host name always verified, TLS 1.2 wherever
// the system offers it. Null and the stack's code in *code when it cannot be opened.
// The time-outs bound the phases of each attempt, each on its own: name resolution
// (resolveMs) and connecting (connectMs), each as a whole; sending (sendMs) and
// receiving (receiveMs), each as the longest wait for the next byte, so a slow but live
// reply is never cut and an attempt has no bound as a whole. A reply whose head never
// ends is a failed receive. The POSIX backend checks the bounds about once a second, so
// there an attempt may end up to a second after its bound (how each backend keeps them
// is told in its file).
// httpConnect: the connection to parts' host and port. False and the stack's code when
// it cannot be made.
// httpOpenRequest: a fresh POST request for the target (secure for https). The reply
// body of this request goes into `replyArea`, at most `replyRoom` bytes; nothing past
// them is ever read. False and the stack's code when it cannot be opened.
// httpSendRequest: sends the request (Host, User-Agent, "Content-Type: application/json",
// Content-Length, the `length` body bytes; no Accept, Expect, Referer, cookie or
// authorization header) and waits for the reply's head. httpReplied once the head has
// ended (a final status and its blank line), whatever then happens to the body; else
// the failure's kind with the stack's own code in *code (WinHTTP's GetLastError, curl's
// CURLcode; a bound that ran out is httpTimedOut, POSIX code 28), a head that never
// ends included.
// httpReplyStatus: the reply's status code, 0 when it cannot be read.
// httpReadReply: reads the body into the request's reply area and returns the bytes
// there (at most replyRoom); the area is not terminated by this call.
// httpCloseRequest: ends the request. httpCloseSession: closes the connection (when
// made), then the session.
#pragma once
#include <stdint.h>

struct HttpSession;

struct HttpUrl {
    bool secure;
    uint16_t port;
    char16_t host[256];
    char16_t target[2048];
};

struct HttpTimeouts {
    uint32_t resolveMs;
    uint32_t connectMs;
    uint32_t sendMs;
    uint32_t receiveMs;
};

enum HttpOutcome {
    httpReplied,
    httpSecureFailure,
    httpTimedOut,
    httpNameNotResolved,
    httpCannotConnect,
    httpOtherFailure,
};

bool httpCrackUrl(const char16_t* url, HttpUrl* parts);
HttpSession* httpOpenSession(const HttpTimeouts* timeouts, uint32_t* code);
bool httpConnect(HttpSession* session, const HttpUrl* parts, uint32_t* code);
bool httpOpenRequest(HttpSession* session, char* replyArea, uint32_t replyRoom, uint32_t* code);
HttpOutcome httpSendRequest(HttpSession* session, const char* body, uint32_t length, uint32_t* code);
int httpReplyStatus(HttpSession* session);
uint32_t httpReadReply(HttpSession* session);
void httpCloseRequest(HttpSession* session);
void httpCloseSession(HttpSession* session);
