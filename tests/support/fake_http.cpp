/*
 * Plays one HTTP exchange after another from fakeHttp.attempts, with next as the index of the
 * current one. A request is opened, sent, queried, read and closed in that order, and all of these
 * calls look at the same attempt until the close moves next on. The buffer handed over on opening
 * is the one filled on reading.
 */
#include "support/fake_http.h"

#include <gtest/gtest.h>
#include <string.h>

ScriptedStack fakeHttp;

// Only the address of theSession matters: each call checks that it gets this pointer back.
struct HttpSession {
    int unused;
};

static HttpSession theSession;

bool httpCrackUrl(const char16_t* url, HttpUrl* parts) {
    (void)url;
    fakeHttp.calls.push_back("crack");
    // Zeroing first also terminates the host and target texts, since the copies below write no
    // zero of their own.
    memset(parts, 0, sizeof *parts);
    if (!fakeHttp.cracks) return false;
    parts->secure = fakeHttp.secure;
    parts->port = fakeHttp.secure ? 443 : 80;
    for (int i = 0; fakeHttp.host[i] != 0 && i < 255; i++) parts->host[i] = fakeHttp.host[i];
    parts->target[0] = u'/';
    return true;
}

HttpSession* httpOpenSession(const HttpTimeouts* timeouts, uint32_t* code) {
    fakeHttp.calls.push_back("session");
    fakeHttp.timeouts = *timeouts;
    if (!fakeHttp.opensSession) {
        *code = fakeHttp.sessionCode;
        return nullptr;
    }
    fakeHttp.sessionOpen = true;
    return &theSession;
}

bool httpConnect(HttpSession* session, const HttpUrl* parts, uint32_t* code) {
    EXPECT_EQ(session, &theSession);
    EXPECT_EQ(parts->secure, fakeHttp.secure);
    fakeHttp.calls.push_back("connect");
    if (!fakeHttp.connects) *code = fakeHttp.connectCode;
    return fakeHttp.connects;
}

bool httpOpenRequest(HttpSession* session, char* replyArea, uint32_t replyRoom, uint32_t* code) {
    EXPECT_EQ(session, &theSession);
    EXPECT_FALSE(fakeHttp.requestOpen) << "a request was left open";
    fakeHttp.calls.push_back("request");
    if (fakeHttp.next >= (int)fakeHttp.attempts.size()) {
        ADD_FAILURE() << "more attempts than scripted";
        *code = 1;
        return false;
    }
    const ScriptedAttempt& a = fakeHttp.attempts[fakeHttp.next];
    if (!a.opens) {
        // A request that failed to open gets no close, so the attempt is used up here. The
        // reference a still names the failed attempt after next has moved.
        fakeHttp.next++;
        *code = a.openCode;
        return false;
    }
    fakeHttp.replyArea = replyArea;
    fakeHttp.replyRoom = replyRoom;
    fakeHttp.requestOpen = true;
    return true;
}

HttpOutcome httpSendRequest(HttpSession* session, const char* body, uint32_t length, uint32_t* code) {
    EXPECT_EQ(session, &theSession);
    EXPECT_TRUE(fakeHttp.requestOpen);
    fakeHttp.calls.push_back("send");
    fakeHttp.sentBody.assign(body, length);
    const ScriptedAttempt& a = fakeHttp.attempts[fakeHttp.next];
    *code = a.code;
    return a.outcome;
}

int httpReplyStatus(HttpSession* session) {
    EXPECT_EQ(session, &theSession);
    fakeHttp.calls.push_back("status");
    return fakeHttp.attempts[fakeHttp.next].status;
}

uint32_t httpReadReply(HttpSession* session) {
    EXPECT_EQ(session, &theSession);
    fakeHttp.calls.push_back("read");
    const std::string& body = fakeHttp.attempts[fakeHttp.next].body;
    // A body of 10 bytes with room for 4 gives the first 4 and returns 4. No terminator is added,
    // and a second read of the same attempt would start from the first byte again.
    uint32_t n = body.size() < fakeHttp.replyRoom ? (uint32_t)body.size() : fakeHttp.replyRoom;
    memcpy(fakeHttp.replyArea, body.data(), n);
    return n;
}

void httpCloseRequest(HttpSession* session) {
    EXPECT_EQ(session, &theSession);
    EXPECT_TRUE(fakeHttp.requestOpen);
    fakeHttp.calls.push_back("close request");
    fakeHttp.requestOpen = false;
    fakeHttp.next++;
}

void httpCloseSession(HttpSession* session) {
    EXPECT_EQ(session, &theSession);
    EXPECT_TRUE(fakeHttp.sessionOpen);
    // The request must be closed before its session.
    EXPECT_FALSE(fakeHttp.requestOpen);
    fakeHttp.calls.push_back("close session");
    fakeHttp.sessionOpen = false;
}
