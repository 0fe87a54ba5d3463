// The scripted stand-in of platform/http.h (fake_http.cpp): a stack that plays the
// attempts the test scripts and notes what the core did.
//
// httpCrackUrl fails unless `cracks`; it gives `secure`, its port and `host`, target "/".
// httpOpenSession fails with sessionCode unless `opensSession`, and keeps the time-outs;
// httpConnect fails with connectCode unless `connects`. Each request plays the next
// ScriptedAttempt: httpOpenRequest fails with its openCode unless it `opens`;
// httpSendRequest gives its outcome and code and keeps the body; httpReplyStatus its
// status; httpReadReply its body, cut to the reply room; httpCloseRequest moves on to
// the next attempt. `calls` notes "crack", "session", "connect", "request", "send",
// "status", "read", "close request", "close session"; a request left open, a session
// closed twice or an attempt past the script is a test failure.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/http.h"

struct ScriptedAttempt {
    bool opens;          // httpOpenRequest succeeds
    uint32_t openCode;
    HttpOutcome outcome; // of httpSendRequest
    uint32_t code;
    int status;          // what the status query gives (0: the query failed)
    std::string body;
};

struct ScriptedStack {
    bool cracks = true;
    bool secure = false;
    const char16_t* host = u"example.test";
    bool opensSession = true;
    uint32_t sessionCode = 0;
    bool connects = true;
    uint32_t connectCode = 0;
    std::vector<ScriptedAttempt> attempts;

    // What the core did.
    std::vector<std::string> calls;
    int next = 0;
    char* replyArea = nullptr;
    uint32_t replyRoom = 0;
    bool sessionOpen = false;
    bool requestOpen = false;
    HttpTimeouts timeouts = {0, 0, 0, 0};
    std::string sentBody;
};

extern ScriptedStack fakeHttp;
